#include "login.h"

#include <cstdio>
#include <cstdlib>

#include "assets.h"
#include "desk/system/models.h"
#include "fonts_install.h"
#include "gui/image.h"
#include "gui/text_field.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

const Id LOGIN = Id::of("login");
const Id KEY_FIELD = LOGIN.with("key_field");
const Id PRIMARY = LOGIN.with("primary");

constexpr float STATUS_WRAP = 346;  // design units, less the two insets
constexpr float OPTION_ICON = 14, OPTION_GAP = 9;
constexpr double POLL_REPAINT = 0.4;  // seconds

FontId medium(float size) { return FontId::named(size, "Brinvel Medium"); }

// The toolkit's dark-theme feedback on a filled button: a hovered or pressed
// button grows by a point and gains a thin outline.
void paint_button(const gui::Painter& p, const gui::Response& r, const Rect& rect, Color32 fill, float radius) {
  if (r.pointer_down_on) p.rect(rect.expand(1), radius, fill, {1, Color32::white()});
  else if (r.hovered) p.rect(rect.expand(1), radius, fill, {1, Color32::grey(150)});
  else p.rect_filled(rect, radius, fill);
}

std::optional<size_t> model_row(std::string_view id) {
  for (size_t i = 0; i < MODELS.size(); ++i)
    if (MODELS[i].id == id) return i;
  return std::nullopt;
}

}  // namespace

Rect login_place(const Rect& screen, const Rect& design) {
  return {login_place(screen, design.min), login_place(screen, design.max)};
}

Vec2 login_place(const Rect& screen, Vec2 design) {
  const float sx = screen.width() / LOGIN_CANVAS.x, sy = screen.height() / LOGIN_CANVAS.y;
  return {screen.left() + design.x * sx, screen.top() + design.y * sy};
}

Rect login_key_field_rect(const Rect& box) {
  return {box.left() + LOGIN_STATUS_INSET, box.top() + LOGIN_KEY_INSET_Y, box.right() - LOGIN_STATUS_INSET,
          box.bottom() - LOGIN_KEY_INSET_Y};
}

gui::TextureHandle load_bundled_texture(gui::Context& ctx, std::string name, std::span<const unsigned char> png) {
  auto image = gui::decode_png(std::string(reinterpret_cast<const char*>(png.data()), png.size()));
  if (!image || image->width <= 0 || image->height <= 0) {
    std::fprintf(stderr, "Bundled login artwork: %s\n", image ? name.c_str() : image.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  for (size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
    uint8_t* px = &image->pixels[i];
    const Color32 c = Color32::from_unmultiplied(px[0], px[1], px[2], px[3]);
    px[0] = c.r, px[1] = c.g, px[2] = c.b;
  }
  return ctx.load_texture(std::move(name), *image, {.linear = true});
}

LoginState install_fonts(gui::Context& ctx) {
  ctx.set_fonts(program_font_definitions());
  ctx.set_theme(program_theme());
  LoginState s;  // both sign-ins Idle, the key entry closed
  auto load = [&ctx](const char* name) {
    return load_bundled_texture(ctx, name, embedded_asset(std::string("login/") + name + ".png"));
  };
  s.mark_texture = load("brinvel-mark");
  s.showcase_texture = load("login-showcase");
  s.google_texture = load("google");
  s.chatgpt_texture = load("chatgpt");
  s.claude_texture = load("claude");
  return s;
}

std::optional<LoginStatus> login_status(const LinkSignIn& link, const ChatgptSignIn& chatgpt) {
  switch (chatgpt.state) {
    case ChatgptSignIn::State::InProgress:
      return LoginStatus{"Finish signing in with ChatGPT in your browser.", LOGIN_LIGHT};
    case ChatgptSignIn::State::Failed:
      return LoginStatus{chatgpt.message, LOGIN_ERROR};
    case ChatgptSignIn::State::Done:
      return std::nullopt;
    case ChatgptSignIn::State::Idle:
      break;
  }
  switch (link.state) {
    case LinkSignIn::State::Waiting:
      return LoginStatus{"Approve code " + link.code + " in your browser", LOGIN_LIGHT};
    case LinkSignIn::State::SignedIn:
      return LoginStatus{"Signed in", LOGIN_LIGHT};
    case LinkSignIn::State::Failed:
      return LoginStatus{link.message, LOGIN_ERROR};
    case LinkSignIn::State::Idle:
      break;
  }
  return LoginStatus{"Sign in with your Brinvel account, or use your ChatGPT plan or a Claude key.", LOGIN_NEUTRAL};
}

std::string_view sign_in_option_label(int index) {
  static constexpr std::array<std::string_view, 3> LABELS = {"Continue with Google", "Sign in with ChatGPT",
                                                             "Use a Claude API key"};
  return LABELS[static_cast<size_t>(std::clamp(index, 0, 2))];
}

bool sign_in_option_button(LoginState& state, const gui::Ui& ui, const Rect& rect, int index, std::string_view label) {
  const gui::Response r = ui.interact(rect, LOGIN.with("option").with(index), gui::Sense::click());
  ui.describe(r, gui::Role::Button, sign_in_option_label(index));
  const gui::Painter p = ui.painter();
  paint_button(p, r, rect, LOGIN_OPTION_FILL, 6);
  const gui::TextureHandle* icons[] = {&state.google_texture, &state.chatgpt_texture, &state.claude_texture};
  const FontId font = medium(13);
  const float label_w = p.text_size(label, font).x;
  const float left = rect.center().x - (label_w + OPTION_ICON + OPTION_GAP) / 2;
  const gui::TextureHandle& icon = *icons[std::clamp(index, 0, 2)];
  if (icon) {
    p.image(icon->id(), Rect::from_min_size(Vec2(left, rect.center().y - OPTION_ICON / 2), Vec2::splat(OPTION_ICON)));
  }
  p.text(Vec2(left + OPTION_ICON + OPTION_GAP, rect.center().y), Align2::LEFT_CENTER, label, font, LOGIN_OPTION_TEXT);
  return r.clicked;
}

bool login_page(LoginState& state, const gui::Ui& ui, const Rect& screen, float opacity, bool interactive) {
  const gui::Ui page = ui.child(screen).with_opacity(opacity).with_enabled(interactive);
  const gui::Painter p = page.painter();
  auto at = [&screen](const Rect& design) { return login_place(screen, design); };
  const float sx = screen.width() / LOGIN_CANVAS.x;

  // 1. The picture, the mark, the name and the headline.
  if (state.showcase_texture) p.image(state.showcase_texture->id(), at(LOGIN_PICTURE));
  if (state.mark_texture) p.image(state.mark_texture->id(), at(LOGIN_MARK));
  p.text(login_place(screen, LOGIN_NAME), Align2::LEFT_CENTER, "Brinvel", medium(23), LOGIN_LIGHT);
  static constexpr std::array<std::string_view, 3> HEADLINE = {"An agent that learns.", "Evolves.",
                                                               "And gets better."};
  for (size_t i = 0; i < HEADLINE.size(); ++i)
    p.text(login_place(screen, LOGIN_HEADLINE[i]), Align2::LEFT_TOP, HEADLINE[i], medium(33), LOGIN_LIGHT);

  // 2. Snapshots of the two sign-ins.
  const LinkSignIn link = state.link->get();
  const ChatgptSignIn chatgpt = state.chatgpt->get();

  // 3. The status line; a finished ChatGPT sign-in closes the page at once.
  const std::optional<LoginStatus> status = login_status(link, chatgpt);
  if (!status) {
    state.chosen_model = model_row("gpt-6.2-astra").value_or(0);
    return true;
  }

  // 4. The status box, with 5. the status text or 6. the key field in it.
  const Rect box = at(LOGIN_STATUS_BOX);
  p.rect_filled(box, 7, LOGIN_STATUS_FILL);
  bool submit_key = false;
  if (!state.key_entry) {
    const float wrap = STATUS_WRAP * sx - 2 * LOGIN_STATUS_INSET;
    const float h = p.text_size(status->text, medium(13), wrap).y;
    p.text_wrapped(Vec2(box.left() + LOGIN_STATUS_INSET, box.center().y - h / 2), status->text, medium(13),
                   status->color, wrap);
  } else {
    gui::TextFieldOptions o{.font = medium(13), .text_color = LOGIN_LIGHT, .hint = std::string(LOGIN_KEY_HINT),
                            .hint_color = LOGIN_HINT};
    // The key is a secret: it is never drawn, so screenshots cannot record it.
    o.password = true;
    // Asked before the field is drawn, so it has the keyboard in the frame it appears.
    if (!page.has_focus(KEY_FIELD) && state.key_entry->empty() && interactive) page.request_focus(KEY_FIELD);
    auto r = gui::text_field(page, login_key_field_rect(box), KEY_FIELD, *state.key_entry, o);
    if (r.lost_focus && page.input().key_pressed(gui::Key::Enter)) submit_key = true;
  }

  // 7. The primary button.
  const char* primary_label = state.key_entry                              ? "Save Claude key"
                              : link.state == LinkSignIn::State::Waiting ? "Open the browser again"
                                                                         : "Continue";
  bool start_link = false;
  {
    const Rect rect = at(LOGIN_PRIMARY);
    const gui::Response r = page.interact(rect, PRIMARY, gui::Sense::click());
    page.describe(r, gui::Role::Button, primary_label);
    paint_button(p, r, rect, LOGIN_PRIMARY_FILL, 6);
    p.text(rect.center(), Align2::CENTER_CENTER, primary_label, medium(14), LOGIN_PRIMARY_TEXT);
    if (r.clicked) (state.key_entry ? submit_key : start_link) = true;
  }

  // 8. The three ways in.
  static constexpr std::array<std::string_view, 3> OPTION_LABELS = {"Continue with Google", "ChatGPT", "Claude"};
  for (int i = 0; i < 3; ++i) {
    if (!sign_in_option_button(state, page, at(LOGIN_OPTIONS[i]), i, OPTION_LABELS[i])) continue;
    if (i == 0) {
      start_link = true;
    } else if (i == 1) {
      state.key_entry.reset();
      start_chatgpt_sign_in(state.chatgpt);
    } else {
      state.key_entry = state.key_entry ? std::nullopt : std::optional<std::string>(std::string());
    }
  }

  // 9. A submitted key.
  if (submit_key && state.key_entry) {
    const std::string key = std::move(*state.key_entry);
    state.key_entry.reset();
    if (auto saved = set_api_key(2, key); saved) {
      state.chosen_model = model_row("claude-sonnet-5-5").value_or(0);
      return true;
    } else {
      state.link->set({.state = LinkSignIn::State::Failed, .code = {}, .message = saved.error()});
    }
  }

  // 10. The link sign-in.
  if (start_link) {
    state.key_entry.reset();
    auto url = start_link_sign_in(state.link);
    if (url) page.open_url(*url, true);
    else state.link->set({.state = LinkSignIn::State::Failed, .code = {}, .message = url.error()});
  }

  // 11. Results of the background threads show without input.
  if (link.state == LinkSignIn::State::Waiting || chatgpt.state == ChatgptSignIn::State::InProgress)
    ui.request_repaint_after(POLL_REPAINT);

  // 12. A finished link sign-in closes the page; it implies no model.
  return link.state == LinkSignIn::State::SignedIn;
}

void login_reset(LoginState& state) {
  state.chosen_model.reset();
  state.key_entry.reset();
  // A link poll still running sees its code gone and ends without touching
  // the state; a ChatGPT sign-in under way is left to finish.
  state.link->set({});
  state.chatgpt->with([](ChatgptSignIn& s) {
    if (s.state != ChatgptSignIn::State::InProgress) s = {};
  });
}

}  // namespace brinvel
