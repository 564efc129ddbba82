// The code session's side pane on the headless driver with a Desk: the
// Changes tab over real git repositories (summary, buttons, Discard's arming,
// Commit, the diff's scrolling), the pull-request task with a fake gh,
// opening a folder, the Terminal tab running real commands, the Preview tab,
// and the pictures of the three tabs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "desk/code/code.h"
#include "desk/code/code_panes.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/run.h"
#include "desk/mod/widgets.h"
#include "desk/system/git.h"
#include "desk/system/terminal.h"
#include "desk/system/work_folder.h"
#include "desk/system/wake.h"
#include "gui/image.h"
#include "support/pixels.h"
#include "support/program_fonts.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;
using brinvel::testing::GitRepo;
using brinvel::testing::run_command;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;

namespace {

const Vec2 SCREEN{560, 640};
// The pane fills the whole screen, so pane coordinates and screen pixels are the same in these
// tests.
const Rect PANE(0, 0, 560, 640);
constexpr Color32 ACCENT = Color32::rgb(150, 172, 255);

// Without a newline, find gives npos and the whole string is returned.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The most that a pixel of `area` is covered by accent-coloured ink over the
// flat background `bg`: a pixel counts when all three channels are the same
// blend of the two (within 2). Glyph stems seldom cover a whole pixel.
float accent_coverage(const Headless& h, const Rect& area, Color32 bg) {
  float best = 0;
  for (float y = area.top() + 0.5f; y < area.bottom(); y += 1)
    for (float x = area.left() + 0.5f; x < area.right(); x += 1) {
      const Color32 c = h.pixel({x, y});
      // The blue channel gives the share of accent ink, and red and green must then agree with it.
      // Over grey 22, a blue of 139 gives k = 117 / 233, about 0.5, so red must be near 86 and
      // green near 97. A grey pixel of 139 fails that test. The background's blue must be below
      // 255, or the divisor is zero.
      const float k = static_cast<float>(c.b - bg.b) / static_cast<float>(ACCENT.b - bg.b);
      // Skips bare background, where k is 0, and pixels with less blue than it.
      if (k <= 0) continue;
      auto near = [k](uint8_t got, uint8_t from, uint8_t to) {
        return std::abs(static_cast<float>(got) - (from + (to - from) * k)) <= 2.5f;
      };
      if (near(c.r, bg.r, ACCENT.r) && near(c.g, bg.g, ACCENT.g)) best = std::max(best, std::min(k, 1.0f));
    }
  return best;
}

// Gives each test a new Desk and a home without git settings, but draws on one driver that all
// tests share. A test adds sessions, draws frames of the session it names by index, and finds
// buttons by id in the last frame drawn.
class CodePaneTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (const char* h = std::getenv("HOME")) saved_home = h;
    // No user or system git setting reaches the repositories.
    ::setenv("HOME", user_home.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // One driver for the whole program: the icon textures are cached process-wide
    // and belong to the context that made them.
    static std::unique_ptr<Headless> shared = [] {
      auto created = brinvel::testing::headless_with_program_fonts({.size = SCREEN});
      // A failed creation is kept as null, so the assertion below reports it in each test instead
      // of crashing on an empty result.
      return created ? std::move(*created) : nullptr;
    }();
    ASSERT_TRUE(shared);
    h = shared.get();
    // The driver is shared, so the pointer may still be where the previous test left it and would
    // hover over something.
    h->leave();
    desk = std::make_unique<Desk>();
  }
  void TearDown() override {
    kill_terminal_commands();
    // The wake callback is process-wide and the tests' callbacks capture their own locals, so none
    // is carried over into the next test.
    set_desk_wake(nullptr);
    desk.reset();
    ::setenv("HOME", saved_home.c_str(), 1);
    ::unsetenv("GIT_CONFIG_NOSYSTEM");
    TempHomeTest::TearDown();
  }

  // Adds a session to the desk. The tests address sessions by the order in which they were added.
  // Pane 0 is Changes, 1 Terminal, 2 Preview, and 255 means that no pane is open.
  DeskSession& show_session(const fs::path& folder, uint8_t pane, std::string title = "Fix the parser") {
    DeskSession s;
    s.code = true;
    s.title = std::move(title);
    s.folder = folder;
    s.open_pane = pane;
    desk->code_sessions.push_back(std::move(s));
    return desk->code_sessions.back();
  }
  Headless::App app(size_t session = 0) {
    return [this, session](Ui& ui) {
      // The desk takes its time from the driver's clock, so advancing the driver is enough to run
      // out Discard's four seconds without really waiting.
      desk->now = ui.time();
      // Collects a finished background git task before the view is drawn, so the same frame
      // already shows its notice and the new scan.
      finish_code_git_task(*desk);
      code_session_view(*desk, ui, PANE, session, 1.0f);
    };
  }
  // Moves the driver's clock on and then draws. The result refers to the driver's own output, so
  // read it before drawing again.
  const FrameOutput& frame(double dt = 0.05, size_t session = 0) {
    h->advance(dt);
    return h->frame(app(session));
  }
  // Searches the widgets of the last frame drawn. An empty result means that the widget was not
  // drawn, which is how the tests check that a button is absent.
  std::optional<WidgetInfo> widget(Id id) const {
    for (const WidgetInfo& w : h->widgets())
      if (w.id == id) return w;
    return std::nullopt;
  }
  // Presses and releases the widget over two frames, then moves away.
  void click(Id id, size_t session = 0) {
    auto w = widget(id);
    ASSERT_TRUE(w) << "no such widget";
    // Hover, press and release each get a frame of their own, and the click takes effect in the
    // release frame. The final move is queued without a frame, so the hover is still drawn until a
    // later one.
    h->move(w->rect.center());
    frame(0.05, session);
    h->press();
    frame(0.05, session);
    h->release();
    frame(0.05, session);
    h->move({SCREEN.x - 2, SCREEN.y - 2});
  }
  // Frames until `pred` holds or 20 s of real time pass.
  bool frames_until(const std::function<bool()>& pred, size_t session = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each round moves the driver's clock by 0.01 s and also sleeps for 10 ms of real time,
      // because the git tasks and terminal commands run outside the frame loop and need real time
      // to finish.
      frame(0.01, session);
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string log_of(const fs::path& folder) {
    auto it = desk->terminal_logs.find(folder);
    if (it == desk->terminal_logs.end()) return "<none>";
    // Running commands add to the text from outside the frame loop. The returned copy is made
    // before the lock is released.
    std::lock_guard lock(it->second->mutex);
    return it->second->text;
  }
  // Focuses the command field, types, and presses Enter.
  void run_in_terminal(const std::string& command, size_t session = 0) {
    // Needs a frame with the Terminal tab drawn before it, since the field is found among that
    // frame's widgets. The command's output comes later, so callers wait for it with frames_until.
    auto field = widget(Id::of("term_input"));
    ASSERT_TRUE(field);
    h->move(field->rect.center());
    h->press();
    frame(0.05, session);
    h->release();
    frame(0.05, session);
    h->type(command);
    frame(0.05, session);
    h->key(Key::Enter);
    frame(0.05, session);
    frame(0.05, session);
  }
  // A failure to write the picture fails the test. The picture itself is not compared with
  // anything here; the colour checks read the driver's pixels.
  void save(const std::string& name) {
    auto ok = write_png(name, h->screenshot());
    EXPECT_TRUE(ok) << ok.error();
  }

  TempDir user_home;
  std::string saved_home;
  Headless* h = nullptr;
  std::unique_ptr<Desk> desk;
};

// The session's index is part of a button's id, so the same button in two sessions has two ids.
Id commit_id(int64_t s = 0) { return pill_id("diff_commit", s); }
Id discard_id(int64_t s = 0) { return pill_id("diff_discard", s); }
Id refresh_id(int64_t s = 0) { return pill_id("diff_refresh", s); }

}  // namespace

TEST(CodePaneParts, DiffKindsScrollingAndLines) {
  struct Kind {
    const char* line;
    DiffKind kind;
  };
  // The three-character headers "+++" and "---" must win over the single signs, or a file's header
  // would be drawn as an added or removed line.
  for (Kind k : {Kind{"", DiffKind::Plain}, Kind{"+added", DiffKind::Addition}, Kind{"+", DiffKind::Addition},
                 Kind{"+++ b/a.txt", DiffKind::FileHeader}, Kind{"-gone", DiffKind::Removal},
                 Kind{"--- a/a.txt", DiffKind::FileHeader}, Kind{"@@ -1 +1 @@", DiffKind::Hunk},
                 Kind{"diff --git a/x b/x", DiffKind::FileHeader}, Kind{"index 1..2", DiffKind::FileHeader},
                 Kind{" context", DiffKind::Plain}, Kind{"Binary files differ", DiffKind::Plain}})
    EXPECT_EQ(diff_line_kind(k.line), k.kind) << k.line;
  // The colours are premultiplied at alpha 26, about a tenth, so no channel exceeds 26.
  EXPECT_EQ(diff_band_color(DiffKind::Addition), Color32(7, 22, 13, 26));
  EXPECT_EQ(diff_band_color(DiffKind::Removal), Color32(25, 11, 11, 26));
  EXPECT_TRUE(diff_band_color(DiffKind::Hunk).is_transparent());

  struct Wheel {
    float offset, wheel, max, want;
  };
  // The wheel is subtracted from the offset, and the result is held between 0 and the maximum.
  // Close to the end it snaps: 490 + 8 = 498 becomes 500, while 490 + 7 = 497 stays.
  for (Wheel w : {Wheel{0, -50, 500, 50}, Wheel{100, 30, 500, 70}, Wheel{10, 30, 500, 0}, Wheel{490, -8, 500, 500},
                  Wheel{490, -7, 500, 497}, Wheel{300, -1000, 500, 500}, Wheel{0, -10, 0, 0}})
    EXPECT_EQ(wheel_scroll(w.offset, w.wheel, w.max), w.want) << w.offset << " " << w.wheel;

  // A carriage return before the newline is dropped, an empty line in the middle is kept, and the
  // final newline does not open another line.
  EXPECT_EQ(log_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(log_lines("no end"), (std::vector<std::string_view>{"no end"}));
  EXPECT_TRUE(log_lines("").empty());

  // A megabyte line is cut to what can reach the edge, between characters.
  const std::string long_line(1 << 20, 'x');
  // 500 / 7 is about 71 characters, so a limit of 200 bytes leaves plenty of room and still shows
  // that the megabyte was not kept.
  EXPECT_LE(cut_line(long_line, 500, 7).size(), 200u);
  EXPECT_EQ(cut_line("short", 500, 7), "short");
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "€";
  const std::string_view cut = cut_line(euros, 100, 7);
  EXPECT_LT(cut.size(), 200u);
  // The euro sign takes three bytes in UTF-8, so a length divisible by three shows that no
  // character was split.
  EXPECT_EQ(cut.size() % 3, 0u);

  EXPECT_FLOAT_EQ(pane_text_fade(0.4f), 0);
  // The fade is 0 at 0.4 and rises evenly to 1 at 1: (0.7 - 0.4) / 0.6 = 0.5.
  EXPECT_FLOAT_EQ(pane_text_fade(0.7f), 0.5f);
  EXPECT_FLOAT_EQ(pane_text_fade(1), 1);
}

TEST_F(CodePaneTest, ChangesOfEachKindOfFolder) {
  struct Case {
    const char* what;
    std::function<void(GitRepo&)> make;
    std::string header, added, removed;
    std::vector<ChangeRow> rows;  // the first rows shown
    // The number of rows in full. `rows` may list fewer, and then just the first ones are
    // compared.
    size_t row_count;
    std::optional<std::string> more;
    std::optional<std::string> error;
  };
  // The length is given because the data begins with a zero byte, at which a plain C string would
  // end.
  const std::string binary("\0\1\2\3", 4);
  const Case cases[] = {
      {"clean", [](GitRepo& r) {
         r.write("a.txt", "1\n");
         r.commit_all("init");
       }, "0 files changed", "+0", "-0", {}, 0,
       {}, {}},
      {"one file",
       [](GitRepo& r) {
         r.write("a.txt", "1\n2\n");
         r.commit_all("init");
         r.write("a.txt", "1\n3\n");
       },
       "1 file changed", "+1", "-1", {{"a.txt", "+1", "-1"}}, 1, {}, {}},
      {"ten files",
       [](GitRepo& r) {
         for (int i = 0; i < 10; ++i) r.write("f" + std::to_string(i) + ".txt", "x\n");
         r.commit_all("init");
         // Each file loses one line and gains two, so ten files make +20 and -10. Eight rows are
         // listed and the other two are summed up as "and 2 more".
         for (int i = 0; i < 10; ++i) r.write("f" + std::to_string(i) + ".txt", "y\nz\n");
       },
       "10 files changed", "+20", "-10", {{"f0.txt", "+2", "-1"}}, 8, "and 2 more", {}},
      {"binary",
       [&](GitRepo& r) {
         r.write("bin.dat", binary);
         r.commit_all("init");
         // A binary file has no line counts, but it still counts as a changed file and gets a row.
         r.write("bin.dat", binary + binary);
       },
       "1 file changed", "+0", "-0", {{"bin.dat", "+0", "-0"}}, 1, {}, {}},
      {"untracked",
       [](GitRepo& r) {
         r.write("a.txt", "1\n");
         r.commit_all("init");
         // An untracked file is counted as if all its lines were added, and its row is marked
         // "(new)".
         r.write("notes.txt", "a\nb\nc\n");
       },
       "1 file changed", "+3", "-0", {{"notes.txt (new)", "+3", "-0"}}, 1, {}, {}},
      {"new repository, staged files",
       [](GitRepo& r) {
         r.write("a.txt", "1\n2\n3\n");
         r.write("b.txt", "x\n");
         // There is no commit to compare with yet, so the staged files count as wholly added: 3 +
         // 1 = 4 lines.
         r.git("add a.txt b.txt");
       },
       "2 files changed", "+4", "-0", {{"a.txt", "+3", "-0"}, {"b.txt", "+1", "-0"}}, 2, {}, {}},
      {"not a repository", [](GitRepo& r) { fs::remove_all(r.path() / ".git"); }, "", "", "", {}, 0, {},
       "This folder isn't a git repository, so there's no diff to show."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo repo;
    c.make(repo);
    // A new desk holds no scan, so the result checked below comes from this case's repository.
    desk = std::make_unique<Desk>();
    show_session(repo.path(), 0);
    // The scan happens while the pane is drawn, so its result is there after a single frame.
    frame();
    ASSERT_TRUE(desk->code_changes);
    EXPECT_EQ(desk->code_changes->folder, repo.path());
    const Result<GitChanges>& scan = desk->code_changes->changes;
    if (c.error) {
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error(), *c.error);
      EXPECT_FALSE(widget(refresh_id()));
      EXPECT_FALSE(widget(commit_id()));
      EXPECT_FALSE(widget(discard_id()));
      continue;
    }
    ASSERT_TRUE(scan) << scan.error();
    const ChangesSummary s = changes_summary(*scan);
    EXPECT_EQ(s.header, c.header);
    EXPECT_EQ(s.added, c.added);
    EXPECT_EQ(s.removed, c.removed);
    EXPECT_EQ(s.rows.size(), c.row_count);
    // Bounded by both lists, so a summary that is too short fails on the count above instead of
    // being read past its end.
    for (size_t i = 0; i < c.rows.size() && i < s.rows.size(); ++i) {
      EXPECT_EQ(s.rows[i].name, c.rows[i].name);
      EXPECT_EQ(s.rows[i].added, c.rows[i].added);
      EXPECT_EQ(s.rows[i].removed, c.rows[i].removed);
    }
    EXPECT_EQ(s.more, c.more);
    EXPECT_TRUE(widget(refresh_id()));
    // Commit and Discard appear only when there is something to act on, whereas Refresh stays for
    // a clean repository too.
    EXPECT_EQ(widget(commit_id()).has_value(), c.row_count > 0);
    EXPECT_EQ(widget(discard_id()).has_value(), c.row_count > 0);
  }
}

TEST_F(CodePaneTest, DiscardArmsThenDiscardsTrackedFilesWithinFourSeconds) {
  GitRepo repo;
  repo.write("a.txt", "committed\n");
  repo.commit_all("init");
  repo.write("a.txt", "edited\n");
  repo.write("b.txt", "staged\n");
  repo.git("add b.txt");
  // The folder now has an edited tracked file, a newly staged file and an untracked one, the three
  // kinds that Discard must tell apart.
  repo.write("u.txt", "untracked\n");
  show_session(repo.path(), 0);
  frame();

  // The first click only relabels and fills the button.
  click(discard_id());
  frame(0.3);
  frame(0.3);  // the hover has faded
  ASSERT_TRUE(widget(discard_id()));
  EXPECT_EQ(widget(discard_id())->label, "Confirm discard");
  const Rect armed = widget(discard_id())->rect;
  // The sample is taken 5 points in from the left edge, clear of the label, so it shows the
  // button's fill.
  expect_color(h->pixel({armed.left() + 5, armed.center().y}), Color32::rgb(90, 30, 30));
  EXPECT_EQ(repo.read("a.txt"), "edited\n");

  // After 5 s a click arms again instead of discarding.
  h->advance(5);
  frame();
  EXPECT_EQ(widget(discard_id())->label, "Discard");
  click(discard_id());
  frame();
  EXPECT_EQ(widget(discard_id())->label, "Confirm discard");
  // No git task means that the click only armed the button, although it was the second click of
  // the test.
  EXPECT_FALSE(desk->code_git_task);
  EXPECT_EQ(repo.read("a.txt"), "edited\n");

  // A second click within 4 s discards tracked files, staged or not.
  h->advance(1);
  click(discard_id());
  // The discard runs as a background task. The pointer to it is cleared in the frame that collects
  // the result, so the notice and the rescan can be checked right after.
  ASSERT_TRUE(frames_until([&] { return !desk->code_git_task; }));
  EXPECT_EQ(desk->notice, "Discarded uncommitted changes to tracked files");
  EXPECT_EQ(repo.read("a.txt"), "committed\n");
  EXPECT_EQ(repo.git("ls-files --cached b.txt"), "");  // no longer staged
  EXPECT_EQ(repo.read("u.txt"), "untracked\n");
  EXPECT_FALSE(desk->discard_armed_at);
  // The rescan lists untracked files only.
  ASSERT_TRUE(desk->code_changes && desk->code_changes->changes);
  bool has_untracked = false;
  for (const ChangedFile& f : desk->code_changes->changes->files) {
    EXPECT_TRUE(f.path.ends_with(" (new)")) << f.path;
    has_untracked = has_untracked || f.path == "u.txt (new)";
  }
  EXPECT_TRUE(has_untracked);
}

TEST_F(CodePaneTest, CommitShowsGitsFirstLineOrTheTitle) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("init");
  repo.write("a.txt", "two\n");
  // No identity, and git may not guess one.
  repo.git("config --unset user.name");
  repo.git("config --unset user.email");
  // Makes git fail for want of an identity instead of building one from the user and host names.
  repo.git("config user.useConfigOnly true");
  ::unsetenv("EMAIL");
  show_session(repo.path(), 0, "Teach the parser commas");
  frame();
  click(commit_id());
  ASSERT_TRUE(frames_until([&] { return !desk->code_git_task; }));
  // The expected words come from git itself, as they can differ between versions. The redirections
  // are in this order so that the error output goes into the pipe while normal output is dropped;
  // blank lines are then filtered out, as the notice shows the first line with text.
  const std::string git_says =
      first_line(run_command("git commit -q -m x 2>&1 >/dev/null | grep -v '^$' | head -1", repo.path()).output);
  // If git had said nothing, the comparison below would prove little.
  ASSERT_FALSE(git_says.empty());
  EXPECT_EQ(desk->notice, "Couldn't commit: " + git_says);

  repo.git("config user.name Test");
  repo.git("config user.email test@example.com");
  frame();
  click(commit_id());
  ASSERT_TRUE(frames_until([&] { return !desk->code_git_task; }));
  EXPECT_EQ(desk->notice, "Committed: Teach the parser commas");
  EXPECT_EQ(repo.git("log -1 --format=%s"), "Teach the parser commas\n");
  // The list was scanned again after the commit, without a click on Refresh.
  ASSERT_TRUE(desk->code_changes->changes);
  EXPECT_TRUE(desk->code_changes->changes->files.empty());
  frame();
  EXPECT_FALSE(widget(commit_id()));
}

TEST_F(CodePaneTest, RefreshAndTabsRescan) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("init");
  show_session(repo.path(), 1);
  frame();
  EXPECT_FALSE(desk->code_changes);  // the terminal scans nothing
  ASSERT_TRUE(h->click_label("Changes", app()));
  ASSERT_TRUE(desk->code_changes);
  EXPECT_TRUE(desk->code_changes->changes->files.empty());
  repo.write("a.txt", "two\n");
  // Arms Discard by hand, so that the check after the Refresh click can show that a rescan disarms
  // it.
  desk->discard_armed_at = desk->now;
  frame();
  // The file has changed on disk, but drawing the same folder again keeps the stored scan.
  EXPECT_TRUE(desk->code_changes->changes->files.empty());  // only the listed triggers rescan
  click(refresh_id());
  EXPECT_EQ(desk->code_changes->changes->files.size(), 1u);
  EXPECT_FALSE(desk->discard_armed_at);
  // Another session's folder rescans when its pane is drawn.
  GitRepo other;
  other.write("x.txt", "x\n");
  show_session(other.path(), 0);
  frame(0.05, 1);
  // The desk keeps one scan at a time, labelled with its folder. A different folder in the drawn
  // session makes it stale.
  EXPECT_EQ(desk->code_changes->folder, other.path());
  // Close hides the pane from the next frame.
  click(Id::of("icon_btn", "pane_close_1"), 1);
  EXPECT_EQ(desk->code_sessions[1].open_pane, 255);
}

TEST_F(CodePaneTest, DiffScrollsSnapsAndClamps) {
  GitRepo repo;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  repo.write("a.txt", text);
  repo.commit_all("init");
  std::string changed;
  for (int i = 0; i < 300; ++i) changed += "edited " + std::to_string(i) + "\n";
  repo.write("a.txt", changed);
  show_session(repo.path(), 0);
  // Far past any possible end, so the first frame has to clamp it.
  desk->diff_scroll = 1e9f;
  frame();
  const size_t lines = desk->code_changes->changes->diff_lines.size();
  const float box_h = (PANE.bottom() - 14) - diff_box_top(PANE.top(), 1);
  // Lines are 18 high with 8 of padding above and below. All 300 lines differ, so the diff has 300
  // removed, 300 added and 5 header lines: 605 x 18 + 16 = 10906 points, less the height of the
  // box.
  const float max = 18.0f * lines + 16 - box_h;
  EXPECT_FLOAT_EQ(desk->diff_scroll, max);  // clamped every frame

  const Vec2 in_box(PANE.center().x, PANE.bottom() - 60);
  struct Turn {
    float from, wheel, want;
  };
  // From max - 10, a turn of 8 ends 2 short of the end and snaps to it, while a turn of 7 ends 3
  // short and stays there.
  for (Turn t : {Turn{0, -90, 90}, Turn{max - 10, -8, max}, Turn{max - 10, -7, max - 3}, Turn{200, 500, 0}}) {
    desk->diff_scroll = t.from;
    h->move(in_box);
    h->scroll({0, t.wheel});
    frame();
    EXPECT_FLOAT_EQ(desk->diff_scroll, t.want) << t.from << " " << t.wheel;
  }
  // The wheel outside the box leaves the diff alone.
  desk->diff_scroll = 40;
  h->move({PANE.center().x, PANE.top() + 72});
  h->scroll({0, -30});
  frame();
  EXPECT_FLOAT_EQ(desk->diff_scroll, 40);

  // A shorter diff after a rescan pulls the offset back.
  desk->diff_scroll = max;
  repo.write("a.txt", text + "one more\n");
  // The file now differs from the commit by one line, so the diff is a few lines long and the
  // largest offset is 0.
  click(refresh_id());
  frame();
  EXPECT_FLOAT_EQ(desk->diff_scroll, 0);  // the short diff fits the box
}

TEST_F(CodePaneTest, ADiffCutShortSaysHowManyLinesAreLeftOut) {
  struct Note {
    LinesNotShown rest;
    std::optional<std::string> text;
  };
  // The flag marks the count as a lower bound, which adds "At least" to the note. A count of 0
  // gives no note, and 1 takes the singular.
  for (const Note& n : {Note{{0, false}, std::nullopt}, Note{{1, false}, "1 more line not shown"},
                        Note{{105, false}, "105 more lines not shown"},
                        Note{{7, true}, "At least 7 more lines not shown"}})
    EXPECT_EQ(diff_cut_note(n.rest), n.text) << n.rest.lines;

  // 4,100 added lines: git's diff holds five header lines more; 4,000 are kept.
  GitRepo repo;
  repo.write("a.txt", "");
  // Committing the file empty makes each line written later an added one, with no removed lines or
  // context to count.
  repo.commit_all("init");
  std::string added;
  for (int i = 0; i < 4100; ++i) added += "added " + std::to_string(i) + "\n";
  repo.write("a.txt", added);
  show_session(repo.path(), 0);
  desk->diff_scroll = 1e9f;
  frame();
  const GitChanges& changes = *desk->code_changes->changes;
  ASSERT_EQ(changes.diff_lines.size(), 4000u);
  // 4100 added lines and 5 header lines make 4105. Taking away the 4000 kept leaves 105, and the
  // count is exact.
  EXPECT_EQ(changes.diff_not_shown, (LinesNotShown{105, false}));

  // Scrolled to the end, the box's last line is the note, in grey.
  frame();
  const float box_top = diff_box_top(PANE.top(), 1), box_bottom = PANE.bottom() - 14;
  // The note takes up a line of its own, so the scroll range covers 4001 lines rather than 4000.
  EXPECT_FLOAT_EQ(desk->diff_scroll, 18.0f * 4001 + 16 - (box_bottom - box_top));
  save("code-changes-cut.png");
  // The note follows the 4000 kept lines, so its top is 4000 line heights below the first line,
  // shifted up by the scroll offset.
  const float note_top = box_top + 8 - desk->diff_scroll + 18.0f * 4000;
  int grey_ink = 0;
  for (float y = note_top + 0.5f; y < note_top + 18; y += 1)
    for (float x = PANE.left() + 26.5f; x < PANE.left() + 300; x += 1) {
      const Color32 c = h->pixel({x, y});
      // Counts bright pixels whose three channels are nearly equal. That leaves out the
      // green-tinted added lines above and the dark box.
      grey_ink += c.r > 90 && std::abs(c.r - c.g) < 8 && std::abs(c.g - c.b) < 8;
    }
  EXPECT_GT(grey_ink, 20) << "the note's grey text under the last added line";
}

TEST_F(CodePaneTest, PullRequestTaskNotices) {
  struct Case {
    const char* what;
    bool remote;
    const char* gh;  // the fake gh's script body
    std::string want;  // the notice's start
    bool gh_called;
  };
  const Case cases[] = {
      {"pushed and opened", true, "echo Creating pull request\necho https://example.invalid/pr/12\n",
       "Pull request: https://example.invalid/pr/12", true},
      {"gh fails", true, "echo 'no GitHub remote found' >&2\nexit 1\n", "Couldn't open a PR: no GitHub remote found",
       true},
      {"no remote", false, "echo https://example.invalid/pr/1\n", "Couldn't open a PR: ", false},
  };
  // Atomic because the wake call can come from the task's own thread while the test reads the
  // count.
  std::atomic<int> wakes = 0;
  set_desk_wake([&] { ++wakes; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo repo;
    TempDir remote, bin;
    repo.write("a.txt", "x\n");
    repo.commit_all("init");
    if (c.remote) {
      ASSERT_EQ(run_command("git init -q --bare " + remote.path().string()).status, 0);
      repo.git("remote add origin " + remote.path().string());
    }
    // The fake gh leaves a file named "calls" beside itself, which shows later whether the task
    // got as far as running it.
    bin.write("gh", std::string("#!/bin/sh\necho called >> \"$(dirname \"$0\")/calls\"\n") + c.gh);
    fs::permissions(bin.path() / "gh", fs::perms::owner_all);
    // Copied into a string at once, because changing the environment may invalidate the pointer
    // that getenv returned.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    wakes = 0;
    open_pull_request_task(repo.path(), desk->task_notices);
    std::vector<std::string> notices;
    // Waits up to 2000 x 10 ms = 20 s. PATH is put back only after this loop, since the task needs
    // the fake gh on it while it runs.
    for (int i = 0; i < 2000 && notices.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      notices = desk->task_notices->get();
    }
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(notices.size(), 1u);
    // Empties the shared list, or the next case would take this notice for its own.
    desk->task_notices->set({});
    EXPECT_TRUE(notices[0].starts_with(c.want)) << notices[0];
    EXPECT_GE(wakes.load(), 1);  // the window learns of it at once
    EXPECT_EQ(fs::exists(bin.path() / "calls"), c.gh_called);
    // The push comes before gh, so the branch must be in the remote even in the case where gh
    // fails.
    if (c.remote)  // pushed, whatever gh made of it
      EXPECT_EQ(run_command("git --git-dir=" + remote.path().string() + " rev-parse --verify -q main").status, 0);
    else
      EXPECT_GT(notices[0].size(), std::string("Couldn't open a PR: ").size());  // git's own words
  }
}

TEST_F(CodePaneTest, OpenCodeFolderKeepsSixRecentFoldersAndRehomesOnlyUnstartedSessions) {
  std::vector<TempDir> dirs(8);
  GitRepo first;
  show_session(first.path(), 255);
  desk->view = {view_kind::CODE, 0};
  // Puts a scan in place so that the test can see it dropped when another folder is opened.
  desk->code_changes = CodeChanges{.folder = first.path(), .changes = GitChanges{}};
  for (const TempDir& d : dirs) open_code_folder(*desk, d.path());
  open_code_folder(*desk, dirs[5].path());  // already listed: moves to the front
  // Opening folders 0 to 7 leaves 7, 6, 5, 4, 3, 2, as six are kept. Opening 5 again moves it to
  // the front without adding a second entry.
  const std::vector<fs::path> want = {dirs[5].path(), dirs[7].path(), dirs[6].path(),
                                      dirs[4].path(), dirs[3].path(), dirs[2].path()};
  EXPECT_EQ(desk->recent_folders, want);
  // The list is also stored outside the desk, in the same order.
  EXPECT_EQ(load_recent_folders(), want);
  EXPECT_EQ(desk->code_sessions[0].folder, dirs[5].path());  // not started yet: re-homed
  EXPECT_FALSE(desk->code_changes);
  ASSERT_TRUE(desk->code_folder);
  EXPECT_EQ(desk->code_folder->path, dirs[5].path());

  // A session with an id counts as started. From here on, opening a folder changes the desk's
  // current folder but not the session's.
  desk->code_sessions[0].id = "started";
  open_code_folder(*desk, first.path());
  EXPECT_EQ(desk->code_sessions[0].folder, dirs[5].path());  // has run: keeps its folder
  EXPECT_EQ(desk->code_folder->path, first.path());
  EXPECT_EQ(desk->code_folder->branch, "main");
  EXPECT_EQ(desk->branch_info_cache.at(first.path()).branch, "main");
}

TEST_F(CodePaneTest, TerminalRunsCommandsAndStreamsTheirOutput) {
  TempDir folder, other;
  show_session(folder.path(), 1);
  // Sessions 0 and 1 share a folder and session 2 has another, which the checks on shared and
  // separate logs below rely on.
  show_session(folder.path(), 1);
  show_session(other.path(), 1);
  frame();
  // Drawing the Terminal tab creates an empty log for the folder before any command has run.
  EXPECT_EQ(log_of(folder.path()), "");

  run_in_terminal("echo hi");
  ASSERT_TRUE(frames_until([&] { return log_of(folder.path()) == "$ echo hi\nhi\n"; })) << log_of(folder.path());
  EXPECT_EQ(desk->terminal_input, "");
  bool focused = false;
  // Focus can be asked for only through the Ui, so this frame is drawn by hand, with the query
  // after the app.
  h->frame([&](Ui& ui) {
    app()(ui);
    focused = ui.has_focus(Id::of("term_input"));
  });
  EXPECT_TRUE(focused) << "the field has the focus again";

  // A blank command stays in the field and runs nothing.
  run_in_terminal("   ");
  EXPECT_EQ(desk->terminal_input, "   ");
  EXPECT_EQ(log_of(folder.path()), "$ echo hi\nhi\n");
  desk->terminal_input.clear();

  // The echo line is drawn in the accent colour, its output not.
  const Rect echo_row(PANE.left() + 26, PANE.top() + 68, PANE.left() + 120, PANE.top() + 86);
  EXPECT_GT(accent_coverage(*h, echo_row, Color32::grey(22)), 0.75f);
  // One line height further down is the row with the output "hi".
  EXPECT_LT(accent_coverage(*h, echo_row.translate({0, 18}), Color32::grey(22)), 0.3f);

  run_in_terminal("exit 3");
  // A status other than zero is added to the log as a line of its own.
  ASSERT_TRUE(frames_until([&] { return log_of(folder.path()).ends_with("$ exit 3\n(exit 3)\n"); }));

  // The second session on the folder shows the same log; another folder has its own.
  frame(0.05, 1);
  // Logs are kept by folder, not by session, so drawing the second session adds none.
  EXPECT_EQ(desk->terminal_logs.size(), 1u);
  frame(0.05, 2);
  EXPECT_EQ(desk->terminal_logs.size(), 2u);
  EXPECT_EQ(log_of(other.path()), "");

  // Output shows while the command still runs, and wakes the window.
  std::atomic<int> wakes = 0;
  set_desk_wake([&] { ++wakes; });
  frame(0.05, 1);
  // The sleep is longer than the 20 s that frames_until allows, so "first" can be seen in time
  // only if output is shown while the command runs. TearDown ends the command.
  run_in_terminal("printf 'first\\n'; sleep 30", 1);
  ASSERT_TRUE(frames_until([&] { return log_of(folder.path()).ends_with("sleep 30\nfirst\n"); }, 1))
      << log_of(folder.path());
  EXPECT_GE(wakes.load(), 1);
}

TEST_F(CodePaneTest, TerminalShowsWhatATerminalShowsAndTheCommandsWaiting) {
  TempDir folder;
  show_session(folder.path(), 1);
  frame();
  {
    auto& log = *desk->terminal_logs.at(folder.path());
    // The log is filled by hand, under the same lock that its other users take.
    std::lock_guard lock(log.mutex);
    // Shown as a terminal would, this is four rows: the first command, "dir" without its colour
    // codes, the second command, and "30%", because each lone carriage return starts the row over.
    // The waiting command then makes row 4.
    log.text = "$ ls --color\n\x1b[01;34mdir\x1b[0m\n$ fetch\n10%\r20%\r30%\r\n";
    log.running = true;
    log.waiting = {"echo next"};
  }
  frame();
  frame(1);
  save("code-terminal-clean.png");
  // The same font as the pane's log, so the widths measured below can be compared with the ink on
  // the screen.
  const FontId font = FontId::named(12.5f, "Brinvel Code");
  float dir_w = 0, pct_w = 0;
  // Text can be measured only with a painter, that is within a frame. The app is drawn in it too,
  // so the pixels read afterwards still show the pane.
  h->frame([&](Ui& ui) {
    app()(ui);
    dir_w = text_width(ui.painter(), "dir", font);
    pct_w = text_width(ui.painter(), "30%", font);
  });
  const float left = PANE.left() + 26, top = PANE.top() + 68;
  // The rightmost ink of a log row: any pixel well off the box's grey 22.
  auto ink_right = [&](int row) {
    // A row without ink gives the left edge, which fails the lower bounds below.
    float right = left;
    for (float y = top + 18 * row + 2.5f; y < top + 18 * (row + 1) - 2; y += 1)
      for (float x = left + 0.5f; x < PANE.right() - 26; x += 1) {
        const Color32 c = h->pixel({x, y});
        if (std::max({std::abs(c.r - 22), std::abs(c.g - 22), std::abs(c.b - 22)}) > 30) right = std::max(right, x);
      }
    return right;
  };
  EXPECT_LE(ink_right(1), left + dir_w + 2) << "no escape sequence drawn around \"dir\"";
  // The upper bound rules out visible escape codes, and this lower bound rules out an empty row.
  EXPECT_GT(ink_right(1), left + dir_w / 2);
  EXPECT_LE(ink_right(3), left + pct_w + 2) << "the progress line in its last state";
  EXPECT_GT(ink_right(3), left + pct_w / 2);
  // The waiting command: a row of grey text, not the accent of an echo.
  int grey = 0;
  for (float y = top + 18 * 4 + 2.5f; y < top + 18 * 5 - 2; y += 1)
    for (float x = left + 0.5f; x < PANE.right() - 26; x += 1) {
      const Color32 c = h->pixel({x, y});
      // Nearly equal channels mean grey. The accent has far more blue than red and is not counted.
      grey += c.r > 80 && std::abs(c.r - c.b) < 8 && std::abs(c.r - c.g) < 8;
    }
  EXPECT_GT(grey, 40);
  EXPECT_LT(accent_coverage(*h, Rect(left, top + 18 * 4, left + 200, top + 18 * 5), Color32::grey(22)), 0.3f);
  // "echo next" has nine characters and comes nowhere near 250 points in this font, so ink this
  // far right must belong to added words.
  EXPECT_GT(ink_right(4), left + 250) << "the line says it waits";
}

TEST_F(CodePaneTest, TerminalFollowsTheEndUnlessTheWheelTurns) {
  TempDir folder;
  show_session(folder.path(), 1);
  frame();
  {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
    // The log exists because the frame above drew the Terminal tab for this folder.
    auto& log = *desk->terminal_logs.at(folder.path());
    std::lock_guard lock(log.mutex);
    log.text = text;
  }
  frame();
  const float area_h = (PANE.bottom() - 60) - (PANE.top() + 68);
  // The visible area is 580 - 68 = 512 high, so the largest offset is 200 x 18 + 8 - 512 = 3096.
  const float max = 18.0f * 200 + 8 - area_h;
  EXPECT_FLOAT_EQ(desk->terminal_scroll, max);
  h->move({PANE.center().x, PANE.center().y});
  h->scroll({0, 100});
  frame();
  // A positive turn goes back through the output, here to 2996.
  EXPECT_FLOAT_EQ(desk->terminal_scroll, max - 100);
  frame();  // the wheel stopped: back at the newest line
  EXPECT_FLOAT_EQ(desk->terminal_scroll, max);
}

TEST_F(CodePaneTest, PreviewOpensOnlyWebAddresses) {
  TempDir folder;
  show_session(folder.path(), 2);
  frame();
  EXPECT_EQ(desk->preview_url, "http://localhost:5173");
  ASSERT_TRUE(widget(Id::of("preview_url")));
  auto open = widget(pill_id("preview_open"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->label, "Open");
  struct Case {
    std::string address;
    std::vector<std::string> opened;
  };
  for (const Case& c : {Case{"http://localhost:5173", {"http://localhost:5173"}}, Case{"file:///etc/passwd", {}},
                        Case{"https://127.0.0.1:8080/app", {"https://127.0.0.1:8080/app"}}}) {
    // The address is set directly, as if it had been typed. The button does not move, so the
    // rectangle found before the loop serves for each case.
    desk->preview_url = c.address;
    h->move(open->rect.center());
    frame();
    h->press();
    frame();
    h->release();
    // The click is written out here because the addresses to open are in the output of the release
    // frame, and the click helper does not return it.
    const FrameOutput& out = frame();
    std::vector<std::string> opened;
    for (const OpenUrl& u : out.open_urls) {
      opened.push_back(u.url);
      EXPECT_TRUE(u.new_tab);
    }
    // The file address must give an empty list: the button is pressed, but nothing is handed on to
    // be opened.
    EXPECT_EQ(opened, c.opened) << c.address;
  }
}

TEST_F(CodePaneTest, Pictures) {
  GitRepo repo;
  repo.write("a.txt", "keep\nold line\n");
  repo.commit_all("init");
  repo.write("a.txt", "keep\nnew line\n");
  show_session(repo.path(), 0);
  frame(1);  // the switch's highlight settles
  // Arms Discard, so that the saved picture shows the filled button that is checked further down.
  click(discard_id());
  frame(0.4);
  frame(0.4);  // the hover has faded
  save("code-changes.png");
  const float L = PANE.left(), T = PANE.top(), R = PANE.right(), B = PANE.bottom();
  expect_color(h->pixel({L + 290, T + 30}), Color32::grey(29));  // the switch track
  expect_color(h->pixel({L + 24, T + 30}), Color32::grey(46));   // the highlight
  expect_color(h->pixel({R - 40, B - 40}), Color32::grey(25));   // inside the diff box
  const auto& diff = desk->code_changes->changes->diff_lines;
  const float box_top = diff_box_top(T, 1);
  for (size_t k = 0; k < diff.size(); ++k) {
    // The middle of line k: 8 of padding, k lines of 18, and half a line.
    const float mid = box_top + 8 + 18 * k + 9;
    // The band lies over the box's grey 25. At alpha 26 the grey keeps 229/255 of its value, about
    // 22, and adding the band's (7, 22, 13) gives (29, 44, 35). The removed line works the same
    // way with (25, 11, 11).
    if (diff[k] == "+new line") expect_color(h->pixel({R - 30, mid}), Color32::rgb(29, 44, 35));
    if (diff[k] == "-old line") expect_color(h->pixel({R - 30, mid}), Color32::rgb(47, 33, 33));
  }
  const Rect discard = widget(discard_id())->rect;
  expect_color(h->pixel({discard.left() + 5, discard.center().y}), Color32::rgb(90, 30, 30));

  desk->code_sessions[0].open_pane = 1;
  {
    // A ready-made log in place of real commands keeps the picture the same from run to run.
    auto log = std::make_shared<TerminalLog>();
    log->text = "$ ls\na.txt\n$ git status --short\n M a.txt\n";
    desk->terminal_logs[repo.path()] = log;
  }
  frame();
  frame(1);
  save("code-terminal.png");
  expect_color(h->pixel({L + 200, T + 62}), Color32::grey(22));  // the box
  expect_color(h->pixel({L + 200, B - 58}), Color32::grey(52));  // the separator
  // This small area at the left of the bottom row holds just the prompt sign, which must be in the
  // accent colour.
  EXPECT_GT(accent_coverage(*h, Rect(L + 24, B - 50, L + 38, B - 28), Color32::grey(22)), 0.75f)
      << "no accent pixel in the prompt";

  desk->code_sessions[0].open_pane = 2;
  frame();
  frame(1);
  save("code-preview.png");
  expect_color(h->pixel({R - 130, T + 111}), Color32::grey(26));  // the address box
  expect_color(h->pixel({L + 200, T + 94}), Color32::grey(52));   // its border
}

// A code session whose folder is empty, relative or gone runs nothing in the
// program's own working folder (a repository here, with a change to lose):
// no scan, no Commit or Discard, no terminal command, no agent; each says the
// folder is missing.
TEST_F(CodePaneTest, AMissingFolderRunsNothing) {
  GitRepo cwd_repo;
  cwd_repo.write("a.txt", "1\n");
  cwd_repo.commit_all("init");
  cwd_repo.write("a.txt", "changed\n");
  // With this folder present, the relative path "rel" would resolve if it were looked up from the
  // working folder, so the case tests that relative paths are refused, not merely that they are
  // not found.
  fs::create_directories(cwd_repo.path() / "rel");
  const fs::path saved_cwd = fs::current_path();
  // From here on, a git or shell command run without a valid folder would act on this repository,
  // and the checks at the end would see it.
  fs::current_path(cwd_repo.path());
  const std::string head = cwd_repo.git("rev-parse HEAD");

  for (const fs::path folder : {fs::path(), fs::path("rel"), fs::path("/no/such/brinvel/folder")}) {
    SCOPED_TRACE(folder.string());
    desk = std::make_unique<Desk>();
    show_session(folder, 0);
    frame();
    ASSERT_TRUE(desk->code_changes);
    ASSERT_FALSE(desk->code_changes->changes);
    EXPECT_TRUE(desk->code_changes->changes.error().starts_with("This session's folder is missing"))
        << desk->code_changes->changes.error();
    EXPECT_FALSE(widget(commit_id()));
    EXPECT_FALSE(widget(discard_id()));
    // The git functions are also called directly, since the hidden buttons alone would not show
    // that the functions refuse.
    auto committed = git_commit_all(folder, "should not happen");
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().starts_with("This session's folder is missing")) << committed.error();
    EXPECT_FALSE(git_discard_changes(folder));

    desk->code_sessions[0].open_pane = 1;
    frame();
    // If the command ran anywhere, it would leave a file named "ran" there.
    run_in_terminal("touch ran");
    ASSERT_TRUE(frames_until([&] { return log_of(folder).find("folder is missing") != std::string::npos; }))
        << log_of(folder);

    send_message(desk->code_sessions[0], "hello", {}, 0, "low", 0, 1.0);
    // Without a worker no agent was started. The error is placed in the session's transcript
    // instead.
    EXPECT_FALSE(desk->code_sessions[0].worker);
    ASSERT_FALSE(desk->code_sessions[0].transcript.empty());
    const auto* error = std::get_if<entry::Error>(&desk->code_sessions[0].transcript.back());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->text.starts_with("This session's folder is missing")) << error->text;
  }
  // The working folder is put back before the temporary repository is deleted at the end of the
  // test.
  fs::current_path(saved_cwd);
  EXPECT_FALSE(fs::exists(cwd_repo.path() / "ran"));
  // "ran" would appear in the repository itself for the empty folder, and in here for the relative
  // one.
  EXPECT_FALSE(fs::exists(cwd_repo.path() / "rel" / "ran"));
  EXPECT_EQ(cwd_repo.read("a.txt"), "changed\n");
  // The edit is still in place and HEAD has not moved, so nothing was discarded and nothing was
  // committed.
  EXPECT_EQ(cwd_repo.git("rev-parse HEAD"), head);
}
