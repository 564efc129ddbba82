// The General page: the account header, then Preferences, Notifications and
// Dictation.
#include <cmath>

#include <fmt/format.h>

#include "account.h"
#include "base/text.h"
#include "desk/dictation/models.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/widgets.h"
#include "desk/remote/memory_sync.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Rect;
using namespace setting_control;

namespace {

// Draws the General page from top to bottom: the account header first, then three settings cards,
// each starting at the y the one before returned. Rows are rebuilt from desk.settings on each
// call, and clicks arrive in callbacks that change those settings by row index, so row order and
// callback must agree. The Dictation card varies: dictation_rows reports which optional rows it
// added, and dictation_action gets that same record. Deleting a voice model takes two clicks,
// linked by desk.voice_delete_armed_at.
constexpr float HEADER_HEIGHT = 62, HEADER_GAP = 26, AVATAR_RADIUS = 17;
// A second click on Delete within this many seconds removes the model.
constexpr double CONFIRM_SECONDS = 4;

// Returns the y where the next card starts, gap included. Without a usage snapshot the name falls
// back to desk.user_name and the email stays empty, which selects the generic second line.
float account_header(Desk& desk, const PageColumn& c) {
  const float y0 = c.top, v = c.opacity;
  const std::optional<UsageCard> card = usage_snapshot(desk);
  const std::string name = card && !card->user_name.empty() ? card->user_name : desk.user_name;
  const std::string email = card ? card->email : std::string();

  paint_card(c.p, Rect(c.x, y0, c.x + c.width, y0 + HEADER_HEIGHT), 14, v);
  const float m = y0 + HEADER_HEIGHT / 2;
  const FontId strong = FontId::named(14, INTERFACE_FONT_STRONG);
  c.p.circle_filled({c.x + 30, m}, AVATAR_RADIUS, Color32::rgb(43, 89, 255) * v);
  if (!name.empty())
    c.p.text({c.x + 30, m}, Align2::CENTER_CENTER, to_upper(take_chars(name, 1)), strong, Color32::white() * v);
  // The pill is 82 by 30, centred on the header's middle. Text starts 58 in and stops 12 before
  // the pill, so a 600-wide card leaves 600 - 96 - 12 - 58 = 434 for it.
  const Rect out(c.x + c.width - 96, m - 15, c.x + c.width - 14, m + 15);
  // A long name or address is elided short of "Sign out".
  const float room = out.left() - 12 - (c.x + 58);
  c.p.text({c.x + 58, m - 9}, Align2::LEFT_CENTER, elide_to_width(c.p, name, strong, room), strong, TEXT_BRIGHT * v);
  // A non-empty email implies that card is set, since email is filled only from it, so card->title
  // needs no check of its own.
  const std::string second =
      email.empty() ? std::string("Signed in with your Brinvel account")
                    : fmt::format("{}  \u00b7  {}", email, card->title);
  const FontId small = FontId::named(12.5f, INTERFACE_FONT);
  c.p.text({c.x + 58, m + 10}, Align2::LEFT_CENTER, elide_to_width(c.p, second, small, room), small, TEXT_MUTED * v);

  if (pill_button(c.ui, c.p, out, std::nullopt, "Sign out", pill_id("acct_card_out"), false, Color32::grey(46))
          .clicked) {
    // Forgets the token and the memory sync base at once; the service hears of
    // it on a task thread.
    sign_out_and_forget_memory_sync();
    desk.signed_out = true;
  }
  return y0 + HEADER_HEIGHT + HEADER_GAP;
}

std::string voice_model_status(const Desk& desk) {
  const DictationStatus status = desk.dictation.status->get();
  // A running download takes precedence over what is on disk. Progress is clamped before rounding:
  // 0.426 reads 43% and 1.2 reads 100%.
  if (const auto* d = std::get_if<dictation_status::Downloading>(&status))
    return fmt::format("Downloading {}%", static_cast<int>(std::lround(std::clamp(d->progress, 0.0f, 1.0f) * 100)));
  const VoiceModel& model = voice_model(desk.settings.voice_model);
  if (voice_model_ready(desk.settings.voice_model)) return fmt::format("Downloaded \u00b7 {}", model.size);
  return fmt::format("{} download on first use", model.size);
}

bool recording(const Desk& desk) {
  return dictation_capturing(desk.dictation) ||
         std::holds_alternative<dictation_status::Listening>(desk.dictation.status->get());
}


// The files go first. If that fails, the notice gives the reason and a loaded recogniser stays in
// place.
void delete_model(Desk& desk) {
  const uint64_t index = desk.settings.voice_model;
  if (auto done = delete_voice_model(index); !done) {
    show_notice_owned(desk, done.error());
    return;
  }
  // A recogniser already loaded from the files is dropped with them.
  desk.dictation.recognizer->with([index](std::optional<LoadedRecognizer>& r) {
    // Any index other than 0 counts as model 1, so a stored 5 still drops a recogniser loaded as
    // 1. One loaded for the other model is kept.
    if (r && r->model == (index == 0 ? 0 : 1)) r.reset();
  });
  show_notice_owned(desk, fmt::format("{} voice model deleted", voice_model(index).caption));
}

// Does nothing while recording or busy, so the model can't be switched or deleted under a running
// dictation. `shown` must describe the rows that were clicked: with the model rows hidden, row 1
// is "Hold to talk" and has no action.
void dictation_action(Desk& desk, size_t row, DictationShown shown) {
  if (recording(desk) || dictation_busy(desk.dictation)) return;
  Settings& s = desk.settings;
  if (row == 0) {
    s.voice_on_device = !s.voice_on_device;
  } else if (row == 1 && shown.model) {
    s.voice_model = s.voice_model == 0 ? 1 : 0;
    // Switching models disarms Delete, so a first click made for one model can't confirm deleting
    // the other.
    desk.voice_delete_armed_at.reset();
  } else if (row == 2 && shown.delete_model) {
    // Armed at 100 s, a click at 103.9 deletes; one at 104 is too late and arms again.
    const bool armed = desk.voice_delete_armed_at && desk.now - *desk.voice_delete_armed_at < CONFIRM_SECONDS;
    if (!armed) {
      desk.voice_delete_armed_at = desk.now;
      return;
    }
    // Disarmed before the attempt, so a failed delete needs two clicks again.
    desk.voice_delete_armed_at.reset();
    delete_model(desk);
  }
}

}  // namespace

// Overwrites `shown` to match the rows it adds. dictation_action relies on the positions:
// Transcribe is 0, the model 1 and Delete 2, with "Hold to talk" after whichever are present.
std::vector<SettingRow> dictation_rows(const Desk& desk, DictationShown& shown) {
  const Settings& s = desk.settings;
  shown = {.model = s.voice_on_device};
  std::vector<SettingRow> dict;
  dict.push_back(settings_row(
      "Transcribe",
      s.voice_on_device ? "On this computer: private, works offline, slower to start"
                        : "In the cloud: instant and accurate. Audio is sent for transcription and not kept",
      Choice{s.voice_on_device ? "On this computer" : "Cloud"}));
  if (shown.model) {
    dict.push_back(settings_row("Voice model", voice_model_status(desk),
                                Choice{std::string(voice_model(s.voice_model).caption)}));
    // A damaged download can only be fixed by removing it, so a model on disk
    // can be deleted; it downloads again on first use.
    const bool downloading = std::holds_alternative<dictation_status::Downloading>(desk.dictation.status->get());
    shown.delete_model = !downloading && voice_model_ready(s.voice_model);
    if (shown.delete_model) {
      // The same test as in dictation_action, so the label tells what a click would do.
      const bool armed = desk.voice_delete_armed_at && desk.now - *desk.voice_delete_armed_at < CONFIRM_SECONDS;
      dict.push_back(settings_row("Downloaded voice model",
                                  fmt::format("Frees {}; it downloads again on first use",
                                              voice_model(s.voice_model).size),
                                  DangerButton{armed ? "Confirm delete" : "Delete"}));
    }
  }
  dict.push_back(settings_row("Hold to talk", "Or click the mic in the prompt box. Esc cancels", Text{"Ctrl+Space"}));
  return dict;
}

float general_page(Desk& desk, const PageColumn& c) {
  float y = account_header(desk, c);
  Settings& s = desk.settings;

  std::vector<SettingRow> prefs;
  prefs.push_back(settings_row("Send with Enter", "Shift+Enter adds a new line", Switch{s.send_enter}));
  prefs.push_back(settings_row("New tab mode", "Open new tabs in Chat or Code",
                               Choice{s.new_tab_code ? "Code" : "Chat"}));
  // Capped so that a stored engine of 7 shows entry 2 instead of reading past it.
  prefs.push_back(settings_row("Default search engine", "Used by the browser's address bar",
                               Choice{std::string(SEARCH_ENGINES[std::min<uint64_t>(s.engine, 2)].name)}));
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Preferences", std::move(prefs), "gen", c.opacity,
                    [](Desk& d, size_t row) {
                      Settings& t = d.settings;
                      if (row == 0) t.send_enter = !t.send_enter;
                      else if (row == 1) t.new_tab_code = !t.new_tab_code;
                      else t.engine = (t.engine + 1) % SEARCH_ENGINES.size();
                    });

  std::vector<SettingRow> notif;
  notif.push_back(settings_row("Flash the taskbar when work finishes",
                               "When a reply or session finishes while Brinvel is in the background",
                               Switch{s.notify}));
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Notifications", std::move(notif), "notif", c.opacity,
                    [](Desk& d, size_t) { d.settings.notify = !d.settings.notify; });

  DictationShown shown;
  std::vector<SettingRow> dict = dictation_rows(desk, shown);
  // `shown` is captured by value, so the callback keeps the layout of the rows built here.
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Dictation", std::move(dict), "dictation", c.opacity,
                       [shown](Desk& d, size_t row) { dictation_action(d, row, shown); });
}

}  // namespace brinvel
