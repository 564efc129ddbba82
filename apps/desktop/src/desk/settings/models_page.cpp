// The Models page: the ChatGPT plan and the six API keys, the model catalogue
// with the default marked, and the thinking effort.
#include <fmt/format.h>

#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/popup.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"
#include "desk/system/chatgpt.h"
#include "desk/system/models.h"

namespace brinvel {

using namespace setting_control;

namespace {

// While the browser sign-in runs, a frame now and then shows its end.
constexpr double SIGN_IN_REPAINT_SECONDS = 0.4;
// The key popup's anchor: a 150-wide band at the card's right, over the row.
constexpr float KEY_ANCHOR_INSET = 160, KEY_ANCHOR_WIDTH = 150;

// Draws the Models page as three stacked cards and applies their clicks: accounts and keys, the
// model catalogue, then thinking effort. models_page reads the plan's readiness once per call and
// gives it to both the account rows and their callback, so button and action agree.
// own_account_rows puts the ChatGPT plan at row 0 and API_PROVIDERS from row 1, an order the
// callback relies on. Signing out removes the auth file first and resets the shared sign-in state
// only if that raised no error; a file already missing counts as success.
void sign_out_of_chatgpt(Desk& desk) {
  std::error_code ec;
  std::filesystem::remove(chatgpt_auth_path(), ec);
  if (ec) {
    show_notice_owned(desk, fmt::format("Couldn't sign out of ChatGPT: {}", ec.message()));
    return;
  }
  desk.chatgpt_sign_in_state->set(ChatgptSignIn{});
  show_notice(desk, "Signed out of ChatGPT");
}

}  // namespace

std::vector<SettingRow> own_account_rows(const ChatgptSignIn& sign_in, bool ready,
                                         const std::optional<std::string>& label) {
  std::vector<SettingRow> rows;
  const bool waiting = sign_in.state == ChatgptSignIn::State::InProgress;
  std::string description;
  if (waiting) description = "Finish signing in, in your browser";
  else if (sign_in.state == ChatgptSignIn::State::Failed) description = sign_in.message;
  else if (!label) description = "Use your ChatGPT Plus or Pro plan";
  else description = fmt::format("Signed in as {}", *label);
  // Chosen apart from the description, and `ready` wins: a plan that is ready offers "Sign out"
  // even while another sign-in is waiting.
  SettingControl control = ready ? SettingControl(Button{"Sign out"})
                           : waiting ? SettingControl(Choice{"Waiting..."})
                                     : SettingControl(Button{"Sign in"});
  rows.push_back(settings_row("ChatGPT plan", description, std::move(control)));
  for (const ApiProvider& p : API_PROVIDERS) {
    // A saved key is checked first, so "Using ..." appears only for a provider that is ready
    // without one.
    if (key_saved(p.code)) rows.push_back(settings_row(p.name, "Key saved on this computer", Button{"Remove"}));
    else if (provider_ready(p.code))
      rows.push_back(settings_row(p.name, fmt::format("Using {}", p.env_var), Button{"Add key"}));
    else rows.push_back(settings_row(p.name, "Not set", Button{"Add key"}));
  }
  return rows;
}

// Row i is catalogue index i, which lets the click handler store the row number as the model. A
// `chosen` past the end marks no row as default.
std::vector<SettingRow> model_rows(uint64_t chosen) {
  std::vector<SettingRow> rows;
  for (size_t i = 0; i < MODELS.size(); ++i) {
    const ModelInfo& m = MODELS[i];
    std::string_view description = m.note;
    // Only the description changes when the provider isn't ready; the row keeps its "Use" button.
    if (!provider_ready(m.provider))
      description = m.provider == 0 ? "Sign in to Brinvel to use"
                    : m.provider == 1 ? "Sign in with ChatGPT above"
                                      : "Add a key above";
    rows.push_back(settings_row(m.label, description,
                                i == chosen ? SettingControl(Choice{"Default"}) : SettingControl(Button{"Use"})));
  }
  return rows;
}

float models_page(Desk& desk, const PageColumn& c) {
  const ChatgptSignIn sign_in = desk.chatgpt_sign_in_state->get();
  const bool ready = provider_ready(1);
  const float own_y = c.top;
  const float x = c.x, width = c.width;
  float y = settings_card(
      desk, c.ui, c.p, c.x, own_y, c.width, "Use your own account",
      own_account_rows(sign_in, ready, chatgpt_account_label()), "own", c.opacity,
      [ready, own_y, x, width](Desk& d, size_t row) {
        if (row == 0) {
          if (ready) sign_out_of_chatgpt(d);
          else start_chatgpt_sign_in(d.chatgpt_sign_in_state);
          return;
        }
        // Row 1 is provider 0. The cap keeps a row past the end on the last provider.
        const ApiProvider& p = API_PROVIDERS[std::min(row - 1, API_PROVIDERS.size() - 1)];
        if (key_saved(p.code)) {
          if (auto removed = set_api_key(p.code, std::nullopt); !removed)
            show_notice_owned(d, fmt::format("Couldn't remove the key: {}", removed.error()));
          else show_notice(d, "Key removed");
          return;
        }
        // Emptied first, so text left from another provider isn't carried over to this one.
        d.api_key_input.clear();
        // Works out the clicked row's place from the card's layout, so it holds only while the
        // rows are ROW_HEIGHT tall. With x = 300 and width = 600 the anchor runs from 740 to 890,
        // 10 short of the card's right edge.
        const float top = own_y + CARD_TITLE_BAND + ROW_HEIGHT * static_cast<float>(row);
        const float left = x + width - KEY_ANCHOR_INSET;
        toggle_popup(d, PopupRequest{.kind = PopupKind::ApiKey, .arg = row - 1},
                     gui::Rect(left, top, left + KEY_ANCHOR_WIDTH, top + ROW_HEIGHT));
      });
  if (sign_in.state == ChatgptSignIn::State::InProgress) c.ui.request_repaint_after(SIGN_IN_REPAINT_SECONDS);

  // One click sets both settings.model and settings.code_model, while the "Default" mark follows
  // settings.model alone.
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Available models", model_rows(desk.settings.model), "models",
                    c.opacity, [](Desk& d, size_t row) { d.settings.model = d.settings.code_model = row; });

  std::vector<SettingRow> effort;
  // A stored effort above 3 is shown as entry 3. A click adds one and wraps at the end of
  // EFFORT_NAMES.
  effort.push_back(settings_row("Effort", "How long the model thinks before answering",
                                Choice{std::string(EFFORT_NAMES[std::min<uint64_t>(desk.settings.effort, 3)])}));
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Thinking", std::move(effort), "effort", c.opacity,
                       [](Desk& d, size_t) { d.settings.effort = (d.settings.effort + 1) % EFFORT_NAMES.size(); });
}

}  // namespace brinvel
