// The login screen, shown when no way to reach a model is set up: a picture,
// the mark and name, a three-line headline, a status line, one primary button
// and three ways in (the Brinvel account in the browser, a ChatGPT plan, a
// pasted Claude key). `login_page` returns true once one of them succeeds;
// the application then applies the chosen model and opens the desk.
//
//   LoginState login = install_fonts(ctx);  // once, before the first frame
//   if (login_page(login, ui, ui.screen_rect(), 1, true)) open_desk(login.chosen_model);
//   login_reset(login);                     // after a sign-out, before it shows again
//
// `install_fonts` also installs the program's font families and theme.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account.h"
#include "desk/system/chatgpt.h"
#include "gui/context.h"

namespace brinvel {

struct LoginState {
  std::optional<size_t> chosen_model;  // a row of MODELS, set by a sign-in that implies one
  gui::TextureHandle mark_texture, showcase_texture, google_texture, chatgpt_texture, claude_texture;
  std::optional<std::string> key_entry;  // open: the key typed so far
  LinkSignInHandle link = std::make_shared<Shared<LinkSignIn>>();
  ChatgptSignInHandle chatgpt = std::make_shared<Shared<ChatgptSignIn>>();
};

// The page is laid out on this canvas, stretched to the screen rectangle;
// design rectangles below are in its units.
inline constexpr gui::Vec2 LOGIN_CANVAS{884, 552};
inline constexpr gui::Rect LOGIN_PICTURE{402, 8, 876, 544};
inline constexpr gui::Rect LOGIN_MARK{28, 28, 50, 50};
inline constexpr gui::Vec2 LOGIN_NAME{55, 39};  // left-centre
inline constexpr std::array<gui::Vec2, 3> LOGIN_HEADLINE{{{28, 78}, {28, 117}, {28, 156}}};  // left-top
inline constexpr gui::Rect LOGIN_STATUS_BOX{28, 326, 374, 366};
inline constexpr gui::Rect LOGIN_PRIMARY{28, 375, 374, 413};
inline constexpr std::array<gui::Rect, 3> LOGIN_OPTIONS{{{28, 449, 374, 489}, {28, 497, 197, 529}, {205, 497, 374, 529}}};
// Insets of the status text and the key field in the status box, in points
// whatever the stretch.
inline constexpr float LOGIN_STATUS_INSET = 11;
inline constexpr float LOGIN_KEY_INSET_Y = 8;

inline constexpr gui::Color32 LOGIN_LIGHT = gui::Color32::grey(242);
inline constexpr gui::Color32 LOGIN_HINT = gui::Color32::grey(130);
inline constexpr gui::Color32 LOGIN_NEUTRAL = gui::Color32::grey(160);
inline constexpr gui::Color32 LOGIN_ERROR = gui::Color32::rgb(240, 140, 140);
inline constexpr gui::Color32 LOGIN_STATUS_FILL = gui::Color32::grey(37);
inline constexpr gui::Color32 LOGIN_PRIMARY_FILL = gui::Color32::grey(237);
inline constexpr gui::Color32 LOGIN_PRIMARY_TEXT = gui::Color32::grey(24);
inline constexpr gui::Color32 LOGIN_OPTION_FILL = gui::Color32::grey(48);
inline constexpr gui::Color32 LOGIN_OPTION_TEXT = gui::Color32::grey(219);

inline constexpr std::string_view LOGIN_KEY_HINT = "Paste your Anthropic API key (sk-ant-...)";

// A design rectangle placed on the screen rectangle.
gui::Rect login_place(const gui::Rect& screen, const gui::Rect& design);
gui::Vec2 login_place(const gui::Rect& screen, gui::Vec2 design);
// The key field over the status box: inset 11 points left and right, 8 top
// and bottom.
gui::Rect login_key_field_rect(const gui::Rect& status_box);

// Registers the fonts, sets the theme, creates the two sign-in states (Idle)
// and loads the five textures; the key entry starts closed.
LoginState install_fonts(gui::Context& ctx);

// Decodes an embedded PNG into a premultiplied texture (linear, clamped, no
// mipmaps). The images are part of the program: a decoding failure stops it.
gui::TextureHandle load_bundled_texture(gui::Context& ctx, std::string name, std::span<const unsigned char> png);

// The status line for the two sign-ins' states, the ChatGPT sign-in first;
// none when the ChatGPT sign-in is done (the page closes).
struct LoginStatus {
  std::string text;
  gui::Color32 color;
  bool operator==(const LoginStatus&) const = default;
};
std::optional<LoginStatus> login_status(const LinkSignIn& link, const ChatgptSignIn& chatgpt);

// One frame of the page over `screen`, everything faded by `opacity`; a page
// that is not interactive takes no input. True when signed in (with
// `chosen_model` set when the sign-in implies a model).
bool login_page(LoginState& state, const gui::Ui& ui, const gui::Rect& screen, float opacity, bool interactive);

// The option's accessible name, by index: "Continue with Google", "Sign in
// with ChatGPT", "Use a Claude API key".
std::string_view sign_in_option_label(int index);
// An option button: its icon and label centred as one group. True on a click.
bool sign_in_option_button(LoginState& state, const gui::Ui& ui, const gui::Rect& rect, int index,
                           std::string_view label);

// Before the page shows again after a sign-out: the finished sign-ins would
// close it on its first frame. The link state goes back to Idle, the ChatGPT
// state too unless a sign-in is under way, and the key entry closes.
void login_reset(LoginState& state);

}  // namespace brinvel
