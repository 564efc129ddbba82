// The composer footer and the microphone button, headless: chip order and
// widths, the amber permission label, the folder and branch chips over the
// branch-info cache, the context ring's colours, and the dictation pill.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "desk/chat/entry_cards.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/footer.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"
#include "support/program_fonts.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;
using brinvel::testing::GitRepo;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;

namespace {

// Stands for an open microphone stream.
struct OpenStream : InputStream {
  // Succeeds without touching a device, so a test can fill the capture slot and have dictation
  // count as recording.
  Result<void> start() override { return {}; }
};


// The numbers are left, top, right and bottom, so the right edge is 800 and the bottom 400.
constexpr Rect COMPOSER{200, 300, 800, 400};
// The ring's centre, 14 in from the composer's right edge and 16 below its bottom.
constexpr Vec2 RING{786, 416};

// Gives each test a fresh Desk in a temporary home, while the driver is shared by them all. Tests
// set fields on the desk, draw through frame or settle, then look up widgets by label or read
// pixels. The driver's clock runs on from test to test, so times must be taken relative to
// h->time().
class FooterTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    desk = std::make_unique<Desk>();
    desk->tabs.push_back({});
    // Tests start without the sky, which changes the chips' colours; the amber test turns it on
    // itself.
    desk->settings.sky = false;
    // One driver for the whole program, so its fonts and icons are made once.
    static std::unique_ptr<Headless> shared = [] {
      auto created = brinvel::testing::headless_with_program_fonts({.size = {1000, 600}});
      // ASSERT_TRUE cannot be used in a lambda that returns a value, so a failure is recorded here
      // and the null pointer stops each test at the check below.
      EXPECT_TRUE(created) << created.error();
      return created ? std::move(*created) : nullptr;
    }();
    ASSERT_TRUE(shared);
    h = shared.get();
    // The driver outlives the test, so a pointer left over a chip by the test before must not
    // carry over.
    h->leave();
  }
  void TearDown() override {
    // The desk goes first, while the temporary home it was made in still exists.
    desk.reset();
    TempHomeTest::TearDown();
  }
  // Draws one frame 0.02 s after the last. The desk's time is set before anything is drawn, so the
  // microphone button and the footer work from the same moment.
  void frame(bool code, const std::function<void(Ui&)>& also = {}) {
    h->advance(0.02);
    h->frame([&](Ui& ui) {
      desk->now = ui.time();
      mic_button(*desk, ui, ui.painter(), {COMPOSER.right() - 60, COMPOSER.bottom() - 22}, COMPOSER, code);
      composer_footer(*desk, ui, ui.painter(), COMPOSER, code, code ? "code" : "chat");
      if (also) also(ui);
    });
  }
  // A label's width in the chips' face, measured inside a frame of its own
  // (a frame's Ui is gone once the frame ends); the footer stays as drawn.
  float width_of(bool code, std::string_view label) {
    float width = 0;
    frame(code, [&](Ui& ui) { width = text_width(ui.painter(), label, FontId::named(12.5f, INTERFACE_FONT)); });
    return width;
  }
  // Draws three frames, so checks read a settled footer rather than the first frame after a
  // change.
  void settle(bool code) {
    for (int i = 0; i < 3; ++i) frame(code);
  }
  // A missing chip is recorded as a failure and gives an empty rectangle, so the caller goes on
  // without reading an empty optional.
  Rect chip(std::string_view label) const {
    auto w = h->find(label);
    EXPECT_TRUE(w) << label;
    return w ? w->rect : Rect();
  }
  // Any pixel of the chip's label in amber.
  bool amber_in(const Rect& r) const {
    for (float x = r.left(); x < r.right(); x += 1)
      for (float y = r.top() + 4; y < r.bottom() - 4; y += 1) {
        const Color32 px = h->pixel({x, y});
        // Grey text fails because its green and blue are equal, and pure red fails for the same
        // reason. An amber such as (251, 191, 36) passes: 251 > 150, 36 < 80 and 191 > 96.
        if (px.r > 150 && px.b < 80 && px.g > px.b + 60) return true;
      }
    return false;
  }
  std::unique_ptr<Desk> desk;
  // Not owned: it points at the shared driver, which TearDown leaves alone.
  Headless* h = nullptr;
};

}  // namespace

TEST_F(FooterTest, ChipOrderAndWidths) {
  struct Case {
    bool code;
    std::vector<std::string_view> right_to_left;  // after the ring
  };
  desk->settings.model = 7;       // Claude Opus 5.5
  desk->settings.code_model = 1;  // GPT-6.2 Astra
  desk->settings.effort = 9;      // counts as Max
  desk->settings.perm = 1;
  const Case cases[] = {
      {false, {"Max", "Claude Opus 5.5"}},
      {true, {"Accept edits", "Max", "GPT-6.2 Astra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    settle(c.code);
    EXPECT_EQ(chip("Context"), Rect::from_center_size(RING, {26, 26}));
    // Chips are laid out from the right: the first ends at 800 - 32 = 768, and each further one
    // ends 6 before the left edge of the one drawn before it.
    float right = COMPOSER.right() - 32;
    for (std::string_view label : c.right_to_left) {
      const Rect r = chip(label);
      EXPECT_FLOAT_EQ(r.right(), right) << label;
      // width_of draws another frame, but r is a copy and stays as it was.
      EXPECT_FLOAT_EQ(r.width(), width_of(c.code, label) + 12) << label;
      EXPECT_EQ(r.center().y, COMPOSER.bottom() + 16);
      EXPECT_EQ(r.height(), 24);
      right = r.left() - 6;
    }
    // Only code has the folder chip, from the composer's left edge.
    if (c.code) {
      const Rect folder = chip("Choose a folder");
      EXPECT_EQ(folder.left(), COMPOSER.left());
      EXPECT_FLOAT_EQ(folder.width(), width_of(c.code, "Choose a folder") + 30);
    } else {
      EXPECT_FALSE(h->find("Choose a folder"));
      EXPECT_FALSE(h->find("Manual"));
    }
  }
  // Each chip toggles its popup with itself as the anchor.
  ASSERT_TRUE(h->click_label("Accept edits", [&](Ui& ui) {
    desk->now = ui.time();
    composer_footer(*desk, ui, ui.painter(), COMPOSER, true, "code");
  }));
  EXPECT_EQ(desk->popup.kind, PopupKind::Permission);
  EXPECT_EQ(desk->popup.anchor, chip("Accept edits"));
  // The permission popup is still set from the click before, so this also shows that another
  // chip's click replaces it.
  ASSERT_TRUE(h->click_label("GPT-6.2 Astra", [&](Ui& ui) {
    desk->now = ui.time();
    composer_footer(*desk, ui, ui.painter(), COMPOSER, true, "code");
  }));
  EXPECT_EQ(desk->popup.kind, PopupKind::CodeModel);
}

TEST_F(FooterTest, AmberPermissionExceptOverTheSky) {
  desk->settings.perm = 3;
  struct Case {
    const char* name;
    uint64_t view;
    bool sky;
    bool amber;
  };
  // The setting alone does not remove the amber: with the sky on, a code session keeps it and only
  // the code home loses it.
  const Case cases[] = {
      {"code home, sky off", view_kind::CODE_HOME, false, true},
      {"code home, sky on", view_kind::CODE_HOME, true, false},
      {"code session, sky on", view_kind::CODE, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk->view = {c.view, 0};
    desk->settings.sky = c.sky;
    settle(true);
    const Rect r = chip("Bypass permissions");
    EXPECT_EQ(amber_in(r), c.amber);
    // Over the sky every chip has its grey ground.
    if (c.sky && c.view == view_kind::CODE_HOME) expect_color(h->pixel({r.left() + 3, r.center().y}), Color32::grey(38));
  }
}

TEST_F(FooterTest, FolderAndBranchChips) {
  desk->view = {view_kind::CODE_HOME, 0};
  // A folder outside any repository reads "no git" and is cached.
  TempDir plain;
  // Only the path is filled in; the footer has to find the branch state itself.
  desk->code_folder = RepoInfo{.path = plain.path()};
  settle(true);
  EXPECT_TRUE(h->find(plain.path().filename().string()));
  EXPECT_TRUE(h->find("no git"));
  ASSERT_TRUE(desk->branch_info_cache.contains(plain.path()));

  // A cached entry is used as it is: git is not asked again.
  desk->branch_info_cache[plain.path()] = RepoInfo{.branch = "from-cache", .is_repo = true};
  settle(true);
  EXPECT_TRUE(h->find("from-cache"));
  const Rect folder = chip(plain.path().filename().string());
  const Rect branch = chip("from-cache");
  // The branch chip follows the folder chip with the same gap of 6 as the chips on the right.
  EXPECT_FLOAT_EQ(branch.left(), folder.right() + 6);

  // A code session's folder wins over the code folder; a click on its chip
  // first makes it the code folder.
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  DeskSession s;
  s.code = true;
  s.folder = repo.path();
  desk->code_sessions.push_back(std::move(s));
  desk->view = {view_kind::CODE, 0};
  settle(true);
  // The name of a first branch depends on git's configuration, so it is asked for instead of
  // written out.
  const std::string branch_name = git_branch_info(repo.path()).branch;
  ASSERT_TRUE(h->click_label(branch_name, [&](Ui& ui) {
    desk->now = ui.time();
    composer_footer(*desk, ui, ui.painter(), COMPOSER, true, "code");
  }));
  EXPECT_EQ(desk->popup.kind, PopupKind::Branches);
  ASSERT_TRUE(desk->code_folder);
  // Until the click, the code folder was still the plain one set above.
  EXPECT_EQ(desk->code_folder->path, repo.path());
  EXPECT_EQ(desk->code_folder->branch, branch_name);
  // repo is a local and is gone before TearDown drops the desk, so the session that refers to its
  // folder is removed here.
  desk->code_sessions.clear();
}

TEST_F(FooterTest, ContextRing) {
  desk->chats.resize(1);
  desk->view = {view_kind::CHAT, 0};
  // Splits the ring's radius of 7 into equal x and y parts, about 4.95 each, for the point halfway
  // between nine and twelve.
  const float d = 7 / std::sqrt(2.0f);
  const Vec2 three_oclock(RING.x + 7, RING.y), half_past_ten(RING.x - d, RING.y - d);
  struct Case {
    uint64_t tokens;
    Color32 at_three, at_half_past_ten;
  };
  // The ring fills clockwise from the top, so the two points lie at 25 % and 87.5 %. 150,000
  // tokens are 75 % of 200,000 and cover only the first; 250,000 would be 125 % and are held at a
  // full ring.
  const Case cases[] = {
      {150'000, usage_color(0.75f), Color32::white_alpha(30)},
      {250'000, usage_color(1), usage_color(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    desk->chats[0].context_tokens = c.tokens;
    settle(false);
    // The ring is a thin curve with blended edges, hence the wide tolerance of 24.
    expect_color(h->pixel(three_oclock), c.at_three, 24);
    expect_color(h->pixel(half_past_ten), c.at_half_past_ten, 24);
  }
  // 0.75 is five sixths of the way from 0.5 to 0.8, so red is 150 + 84 = 234 and blue 255 - 182.5,
  // rounded to 73.
  EXPECT_EQ(usage_color(0.75f), Color32::rgb(234, 188, 73)) << "amber range";
  // The ring opens the context popup.
  ASSERT_TRUE(h->click_label("Context", [&](Ui& ui) {
    desk->now = ui.time();
    composer_footer(*desk, ui, ui.painter(), COMPOSER, false, "chat");
  }));
  EXPECT_EQ(desk->popup.kind, PopupKind::ContextUsage);
  // The ring stops at full, but the count itself is not capped.
  EXPECT_EQ(shown_context_tokens(*desk), 250'000u);
  desk->view = {view_kind::CHAT, 5};
  EXPECT_EQ(shown_context_tokens(*desk), 0u) << "an index past the list";
}

TEST(FooterDictation, TimerAndMeter) {
  // Part seconds are dropped, a negative time reads as zero, and minutes run past 59 without an
  // hours field: 3600 s is "60:00".
  const std::pair<double, const char*> timers[] = {{0, "0:00"}, {0.99, "0:00"}, {65, "1:05"},
                                                   {-2, "0:00"}, {3599.5, "59:59"}, {3600, "60:00"}};
  for (const auto& [elapsed, want] : timers) EXPECT_EQ(dictation_timer_text(elapsed), want) << elapsed;
  // Levels fill the meter from the right, so two of them take the last two bars in their order.
  const std::array<float, METER_BARS> few = meter_levels({0.5f, 1.0f});
  for (size_t i = 0; i < METER_BARS - 2; ++i) EXPECT_EQ(few[i], 0) << "missing levels sit at the floor";
  EXPECT_EQ(few[METER_BARS - 2], 0.5f);
  EXPECT_EQ(few[METER_BARS - 1], 1.0f);
  std::deque<float> many;
  for (int i = 0; i < 30; ++i) many.push_back(static_cast<float>(i) / 30);
  // Of 30 levels the oldest 6 are left out, so the first bar holds number 6, which was stored as 6
  // / 30.
  EXPECT_EQ(meter_levels(many)[0], 6.0f / 30) << "the newest 24";
}

TEST_F(FooterTest, DictationPillOnlyUnderTheRecordingComposer) {
  desk->dictation.status->set(dictation_status::Listening{});
  desk->dictation.capture = std::make_unique<OpenStream>();
  desk->dictation.target_code = false;
  // x is 500 - 98 + 4 = 406, four units inside the pill's left edge, and y is 378, level with the
  // microphone button.
  const Vec2 pill_edge(COMPOSER.center().x - 98 + 4, COMPOSER.bottom() - 22);
  settle(true);
  EXPECT_TRUE(h->find("Dictate")) << "the code composer's button stays a plain mic";
  expect_color(h->pixel(pill_edge), Color32::transparent());
  h->advance(0.5);
  // frame adds 0.02 before it draws, so the recording starts exactly at the time of the next frame
  // and has lasted 0 s there.
  desk->dictation.started_at = h->time() + 0.02;
  frame(false);
  EXPECT_TRUE(h->find("Stop dictation"));
  expect_color(h->pixel(pill_edge), Color32::black_alpha(90));
  desk->dictation.status->set(dictation_status::Downloading{0.42f});
  // The target is still the chat composer, yet the code composer shows the pill: a download is not
  // tied to the composer that records.
  frame(true);
  expect_color(h->pixel(pill_edge), Color32::black_alpha(90));
}

TEST_F(FooterTest, FooterPicture) {
  desk->view = {view_kind::CODE_HOME, 0};
  desk->settings.perm = 3;
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  desk->code_folder = git_branch_info(repo.path());
  desk->dictation.status->set(dictation_status::Listening{});
  desk->dictation.capture = std::make_unique<OpenStream>();
  desk->dictation.target_code = true;
  // The ten frames below add 0.2 s, so the timer still reads 1:05 in the picture.
  desk->dictation.started_at = h->time() - 65;
  // % and / are applied from left to right, so the levels repeat 0, 1/3, 2/3, 1. With 16 levels
  // for 24 bars, the first 8 stay at the floor.
  for (int i = 0; i < 16; ++i) desk->dictation.levels->with([i](std::deque<float>& l) { l.push_back(i % 4 / 3.0f); });
  auto picture = [&](Ui& ui) {
    desk->now = ui.time();
    // The ground and the composer's box are painted first, as the button and the footer draw on
    // top of them.
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::grey(28));
    ui.painter().rect(COMPOSER, 14, Color32::grey(34), {1, Color32::grey(52)});
    mic_button(*desk, ui, ui.painter(), {COMPOSER.right() - 60, COMPOSER.bottom() - 22}, COMPOSER, true);
    composer_footer(*desk, ui, ui.painter(), COMPOSER, true, "code");
  };
  for (int i = 0; i < 10; ++i) {
    h->advance(0.02);
    h->frame(picture);
  }
  ASSERT_TRUE(write_png("footer-code.png", h->screenshot()));
  EXPECT_TRUE(h->find(repo.path().filename().string()));
  EXPECT_TRUE(amber_in(chip("Bypass permissions")));
}
