// The studio page driven through the headless GUI: shortcuts, rail, Explorer,
// tabs, grips, the returned drag area, the assistant and the terminal, the
// picture, and a scripted session that must neither start a process nor
// change a file.
#include "studio/page.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "dashboard/dashboard.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "studio/panels.h"
#include "studio/workspace_icons.h"
#include "support/pixels.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

constexpr Color32 ACCENT = Color32::rgb(119, 159, 244);

class StudioPageTest : public brinvel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    h = Headless::create({.size = {1280, 800}}).value();
    dash = dashboard_new(h->ctx());
    h->frame(app);
  }
  Studio& studio() { return dash.studio; }

  std::optional<WidgetInfo> widget(Id id) const {
    for (const WidgetInfo& w : h->widgets())
      if (w.id == id) return w;
    return std::nullopt;
  }
  size_t count_widgets(std::string_view prefix, size_t upto) const {
    size_t n = 0;
    for (size_t i = 0; i < upto; ++i) n += widget(Id::of(prefix, i)).has_value();
    return n;
  }
  void click(Id id) {
    h->frame(app);  // a change made by the last frame shows in the next one's layout
    const std::optional<WidgetInfo> w = widget(id);
    ASSERT_TRUE(w) << "no widget " << id.value();
    h->move(w->rect.center());
    h->press();
    h->frame(app);
    h->release();
    h->frame(app);
  }
  void drag(Id id, Vec2 delta) {
    const std::optional<WidgetInfo> w = widget(id);
    ASSERT_TRUE(w);
    const Vec2 at = w->rect.center();
    h->move(at);
    h->frame(app);
    h->press();
    h->frame(app);
    for (int i = 1; i <= 4; ++i) {
      h->move(at + delta * (i / 4.0f));
      h->frame(app);
    }
    h->release();
    h->frame(app);
  }
  void resize(Vec2 size) {
    h.reset();
    h = Headless::create({.size = size}).value();
    dash.mark_texture = dashboard_new(h->ctx()).mark_texture;
    h->frame(app);
  }

  std::unique_ptr<Headless> h;
  Dashboard dash;
  StudioPageResult last;
  // What later views of the frame still see of the keys the page may take.
  bool later_saw_escape = false, later_saw_ctrl_key = false;
  Key probe = Key::K;
  Headless::App app = [this](Ui& ui) {
    last = studio_page(dash.studio, ui, ui.screen_rect(), dash);
    later_saw_escape = ui.input().key_pressed(Key::Escape);
    later_saw_ctrl_key = ui.input().shortcut({.ctrl = true}, probe);
  };
};

TEST_F(StudioPageTest, ShortcutsAreTakenBeforeAnyFieldSeesThem) {
  struct Case {
    Key key;
    std::function<bool(const Studio&)> done;
  };
  const Case cases[] = {
      {Key::K, [](const Studio& s) { return s.palette_open; }},
      {Key::P, [](const Studio& s) { return s.palette_open; }},
      {Key::B, [](const Studio& s) { return !s.show_explorer; }},
      {Key::I, [](const Studio& s) { return !s.show_assistant; }},
      {Key::J, [](const Studio& s) { return !s.show_tools; }},
      {Key::N, [](const Studio& s) { return s.new_document_open; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.key));
    dash.studio = studio_new();
    probe = c.key;
    h->frame(app);
    click(TERMINAL_INPUT_ID);
    h->type("ls");
    h->frame(app);
    ASSERT_EQ(studio().terminal_input, "ls");
    h->key(c.key, {.ctrl = true});
    h->frame(app);
    EXPECT_TRUE(c.done(studio()));
    EXPECT_FALSE(later_saw_ctrl_key);
    EXPECT_EQ(studio().terminal_input, "ls");
    // Escape closes what the key opened; with nothing open it is left alone.
    const bool opened = studio().palette_open || studio().new_document_open;
    h->key(Key::Escape);
    h->frame(app);
    EXPECT_FALSE(studio().palette_open || studio().new_document_open);
    EXPECT_EQ(later_saw_escape, !opened);
  }
  // Toggles flip back on a second press, even where the panel is not drawn.
  resize({1000, 700});
  const bool before = studio().show_assistant;
  h->key(Key::I, {.ctrl = true});
  h->frame(app);
  EXPECT_NE(studio().show_assistant, before);
}

TEST_F(StudioPageTest, EscapeDropsTheElementEditorAndEveryDialog) {
  studio().element_edit = ElementEdit{.text = "x"};
  studio().settings_open = studio().overview_open = true;
  h->key(Key::Escape);
  h->frame(app);
  EXPECT_FALSE(studio().element_edit || studio().settings_open || studio().overview_open);
  EXPECT_FALSE(later_saw_escape);
}

TEST_F(StudioPageTest, RailTopBarAndToggleButtons) {
  struct Case {
    Id id;
    std::function<bool(const Studio&, const StudioPageResult&)> done;
  };
  const Case cases[] = {
      {Id::of("rail", 0), [](const Studio& s, auto&) { return !s.show_explorer; }},
      {Id::of("rail", 1), [](const Studio& s, auto&) { return s.palette_open; }},
      {Id::of("rail", 3), [](const Studio& s, auto&) { return s.overview_open; }},
      {Id::of("studio-settings"), [](const Studio& s, auto&) { return s.settings_open; }},
      {Id::of("workspace-menu"), [](const Studio& s, auto&) { return s.overview_open; }},
      {Id::of("new-studio-file"), [](const Studio& s, auto&) { return s.new_document_open; }},
      {Id::of("tab-new"), [](const Studio& s, auto&) { return s.new_document_open; }},
      {Id::of("toggle-tools"), [](const Studio& s, auto&) { return !s.show_tools; }},
      {Id::of("toggle-assistant"), [](const Studio& s, auto&) { return !s.show_assistant; }},
      {Id::of("studio-mode", 0), [](const Studio& s, auto&) { return s.mode == StudioMode::Preview; }},
      {Id::of("studio-mode", 1), [](const Studio& s, auto&) { return s.mode == StudioMode::Design; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value());
    dash.studio = studio_new();
    h->frame(app);
    click(c.id);
    EXPECT_TRUE(c.done(studio(), last));
  }
  // Conversations is reported for the frame of the click only.
  const std::optional<WidgetInfo> chat = widget(Id::of("rail", 2));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->label, "Conversations");
  h->move(chat->rect.center());
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  EXPECT_TRUE(last.leave_to_conversation);
  h->frame(app);
  EXPECT_FALSE(last.leave_to_conversation);
}

TEST_F(StudioPageTest, TheDashboardCanvasIsThePageAndLeavesForTheConversation) {
  ASSERT_TRUE(dash.mark_texture);
  EXPECT_EQ(dash.mark_texture->name(), "workspace-mark");
  EXPECT_GT(dash.mark_texture->size().x, 0);
  Rect drag;
  const Headless::App screen = [&](Ui& ui) { drag = dashboard_ui(dash, ui, ui.screen_rect()); };
  h->frame(screen);
  EXPECT_EQ(drag, Rect(340, 0, 480, 50));
  const std::optional<WidgetInfo> chat = widget(Id::of("rail", 2));
  ASSERT_TRUE(chat);
  h->move(chat->rect.center());
  h->press();
  h->frame(screen);
  h->release();
  h->frame(screen);
  EXPECT_EQ(dash.view, DashboardView::Conversation);
}

TEST_F(StudioPageTest, AModeClickReadsTheElementsBackAndDropsTheEditor) {
  std::string& html = studio().documents[0].content;
  html = replace_all(html, "Good work starts here.", "Fish &amp; chips");
  studio().element_edit = ElementEdit{.text = "draft"};
  click(Id::of("studio-mode", 2));
  EXPECT_EQ(studio().element_texts[0], "Fish & chips");
  EXPECT_FALSE(studio().element_edit);
}

TEST_F(StudioPageTest, NarrowPagesLoseTheAssistantAndTheToggles) {
  struct Case {
    float width;
    bool assistant, toggles;
  };
  const Case cases[] = {{1280, true, true}, {1101, true, true}, {1100, true, false}, {1051, true, false},
                        {1050, false, false}, {900, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    resize({c.width, 700});
    EXPECT_EQ(widget(Id::of("assistant-grip")).has_value(), c.assistant);
    EXPECT_EQ(widget(Id::of("assistant-clear")).has_value(), c.assistant);
    EXPECT_EQ(widget(Id::of("toggle-tools")).has_value(), c.toggles);
    EXPECT_EQ(widget(Id::of("toggle-assistant")).has_value(), c.toggles);
    EXPECT_EQ(studio_layout(studio(), Rect(0, 0, c.width, 700)).assistant_drawn, c.assistant);
  }
}

TEST(StudioTabs, WidthRuleAndOverflow) {
  struct WidthCase {
    std::string name;
    float want;
  };
  const WidthCase widths[] = {
      {"a.md", 132},                      // 91: the minimum
      {"index.html", 133},                // 10 characters
      {"caf\xc3\xa9-\xc3\xa9t\xc3\xa9.md", 140},  // 11 characters, not 14 bytes
      {std::string(18, 'x'), 189},
      {std::string(40, 'x'), 195},        // the maximum
  };
  for (const auto& c : widths) EXPECT_EQ(studio_tab_width(c.name), c.want) << c.name;

  Studio s = studio_new();
  for (int i = 0; i < 7; ++i) s.documents.push_back({.name = fmt::format("draft-{}.md", i), .open = true});
  s.documents[1].open = false;
  // index 133, notes 132, drafts 7*10+63 = 133 each; from ex+8 with 3 between.
  struct Case {
    float ax;
    size_t shown;
  };
  const Case cases[] = {
      {300 + 8 + 133 + 35 - 1, 0},  // the first tab would pass ax - 35
      {300 + 8 + 133 + 35, 1},
      {300 + 8 + 133 + 3 + 132 + 35, 2},
      {300 + 8 + 133 + 3 + 132 + 3 + 133 + 35 - 0.5f, 2},
      {300 + 8 + 133 + 3 + 132 + 3 + 133 + 35, 3},
      {5000, 9},
  };
  for (const Case& c : cases) {
    const std::vector<StudioTab> tabs = studio_tabs(s, 300, c.ax);
    ASSERT_EQ(tabs.size(), c.shown) << c.ax;
    float x = 308;
    for (const StudioTab& t : tabs) {
      EXPECT_NE(t.document, 1u);  // closed
      EXPECT_EQ(t.x, x);
      EXPECT_LE(t.x + t.width, c.ax - 35);
      x += t.width + 3;
    }
  }
}

TEST_F(StudioPageTest, TabsThatDoNotFitAreNotDrawnButStayInExplorer) {
  for (int i = 0; i < 12; ++i) studio().documents.push_back({.name = fmt::format("chapter-{:02}.md", i), .open = true});
  for (float width : {1280.0f, 1000.0f, 700.0f}) {
    SCOPED_TRACE(width);
    resize({width, 900});
    const StudioLayout g = studio_layout(studio(), Rect(0, 0, width, 900));
    const size_t want = studio_tabs(studio(), g.explorer_right, g.assistant_left).size();
    EXPECT_LT(want, studio().documents.size());
    EXPECT_EQ(count_widgets("file-tab", studio().documents.size()), want);
    EXPECT_EQ(count_widgets("close-tab", studio().documents.size()), want);
    EXPECT_EQ(count_widgets("tree-file", studio().documents.size()), studio().documents.size());
  }
  // A hidden tab's document is reached from Explorer.
  const size_t last_doc = studio().documents.size() - 1;
  click(Id::of("tree-file", last_doc));
  EXPECT_EQ(studio().selected_document, last_doc);
}

TEST_F(StudioPageTest, ClosingTabsMovesTheSelectionAndExplorerReopens) {
  studio().selected_document = 1;
  studio().mode = StudioMode::Preview;
  h->frame(app);
  click(Id::of("close-tab", 1));
  EXPECT_FALSE(studio().documents[1].open);
  EXPECT_EQ(studio().selected_document, 0u);
  ASSERT_TRUE(widget(Id::of("close-tab", 2)));
  click(Id::of("close-tab", 2));  // not selected: the selection stays
  ASSERT_FALSE(studio().documents[2].open);
  EXPECT_EQ(studio().selected_document, 0u);
  click(Id::of("close-tab", 0));
  EXPECT_EQ(studio().selected_document, 0u);  // none open: stays
  h->frame(app);
  EXPECT_EQ(count_widgets("file-tab", 3), 0u);
  click(Id::of("tree-file", 2));
  EXPECT_TRUE(studio().documents[2].open);
  EXPECT_EQ(studio().selected_document, 2u);
  EXPECT_EQ(studio().mode, StudioMode::Code);
  click(Id::of("file-tab", 2));
  EXPECT_EQ(studio().selected_document, 2u);
}

TEST_F(StudioPageTest, ExplorerFilterIgnoresCaseAndMarksEditedDocuments) {
  struct Case {
    std::string query;
    std::vector<size_t> rows;
  };
  const Case cases[] = {{"", {0, 1, 2}}, {"CSS", {1}}, {"S", {1, 2}}, {".Html", {0}}, {"zzz", {}},
                        {"\xff\xfe", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    studio().explorer_query = c.query;
    EXPECT_EQ(explorer_rows(studio()), c.rows);
    h->frame(app);
    EXPECT_EQ(count_widgets("tree-file", 3), c.rows.size());
  }
  // Typed into the field, too.
  studio().explorer_query.clear();
  h->frame(app);
  click(EXPLORER_QUERY_ID);
  h->type("NOTES");
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(studio().explorer_query, "NOTES");
  EXPECT_EQ(count_widgets("tree-file", 3), 1u);

  // The edited dot: the accent at the row's right, only once the text differs.
  studio().explorer_query.clear();
  h->frame(app);
  const Rect row = widget(Id::of("tree-file", 2))->rect;
  const Vec2 dot(row.right() - 10, row.center().y);
  EXPECT_NE(h->pixel(dot), ACCENT);
  studio().documents[2].content += "more\n";
  h->frame(app);
  expect_color(h->pixel(dot), ACCENT, 12);
}

TEST_F(StudioPageTest, GripsClampAtTheirLimits) {
  struct Case {
    const char* grip;
    Vec2 delta;
    float Studio::*field;
    float want;
  };
  const float half = (800 - 24 - 50) / 2.0f;
  const Case cases[] = {
      {"explorer-grip", {-400, 0}, &Studio::explorer_width, 190},
      {"explorer-grip", {400, 0}, &Studio::explorer_width, 320},
      {"explorer-grip", {20, 0}, &Studio::explorer_width, 258},
      {"assistant-grip", {400, 0}, &Studio::assistant_width, 300},
      {"assistant-grip", {-400, 0}, &Studio::assistant_width, 440},
      {"tools-grip", {0, 400}, &Studio::tools_height, 100},
      {"tools-grip", {0, -600}, &Studio::tools_height, half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grip);
    dash.studio = studio_new();
    h->frame(app);
    drag(Id::of(c.grip), c.delta);
    EXPECT_FLOAT_EQ(studio().*c.field, c.want);
  }
  // Hovering a grip shows its resize cursor.
  dash.studio = studio_new();
  h->frame(app);
  h->move(widget(Id::of("tools-grip"))->rect.center());
  h->frame(app);
  EXPECT_EQ(h->output().cursor, CursorIcon::ResizeVertical);
  h->move(widget(Id::of("explorer-grip"))->rect.center());
  h->frame(app);
  EXPECT_EQ(h->output().cursor, CursorIcon::ResizeHorizontal);
}

TEST_F(StudioPageTest, FreeBarRectangleFollowsThePage) {
  struct Case {
    Vec2 size;
    Rect want;
  };
  const Case cases[] = {
      {{1280, 800}, Rect(340, 0, 480, 50)},
      {{1000, 600}, Rect(340, 0, 340, 50)},  // centre - 160 < 340: empty
      {{200, 100}, Rect(340, 0, 340, 50)},
  };
  for (const Case& c : cases) {
    resize(c.size);
    EXPECT_EQ(last.free_bar_rect, c.want) << c.size.x;
  }
}

TEST_F(StudioPageTest, AssistantCollectsDraftsAndNeverAnswers) {
  click(ASSISTANT_INPUT_ID);
  h->type("Make the heading bolder");
  h->frame(app);
  h->key(Key::Enter, {.shift = true});  // a line break, not a submission
  h->frame(app);
  EXPECT_TRUE(studio().assistant_drafts.empty());
  h->type("please");
  h->key(Key::Enter);
  h->frame(app);
  h->frame(app);
  ASSERT_EQ(studio().assistant_drafts, std::vector<std::string>{"Make the heading bolder\nplease"});
  EXPECT_EQ(studio().assistant_input, "");
  EXPECT_TRUE(h->find("Refine this page") == std::nullopt);

  // Blank composers submit nothing and keep their text.
  studio().assistant_input = "  \n ";
  h->frame(app);
  click(Id::of("studio-send"));
  EXPECT_EQ(studio().assistant_drafts.size(), 1u);
  EXPECT_EQ(studio().assistant_input, "  \n ");

  // "New assistant draft" brings the suggestions back; a suggestion only fills the composer.
  click(Id::of("assistant-clear"));
  EXPECT_TRUE(studio().assistant_drafts.empty());
  EXPECT_EQ(studio().assistant_input, "");
  ASSERT_TRUE(h->find("Explore a new direction"));
  ASSERT_TRUE(h->click_label("Explore a new direction", app));
  EXPECT_EQ(studio().assistant_input, "Explore a new direction");
  EXPECT_TRUE(studio().assistant_drafts.empty());
}

// Every file under `dir` with its size and modification time.
std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> tree(const std::filesystem::path& dir) {
  std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::error_code ec;
    out[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time(ec)};
  }
  return out;
}

std::atomic<int> children_ended{0};
void on_child(int) { children_ended.fetch_add(1); }

size_t live_children() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    std::string pids;
    std::getline(f, pids);
    n += count_occurrences(pids, " ");
  }
  return n;
}

TEST_F(StudioPageTest, TerminalEchoesAndASessionRunsNothingAndWritesNothing) {
  const std::filesystem::path marker = home() / "ran";
  std::filesystem::create_directories(home() / "docs");
  std::ofstream(home() / "docs" / "keep.txt") << "keep";
  const auto before = tree(home());
  struct sigaction sa {}, old {};
  sa.sa_handler = on_child;
  sigaction(SIGCHLD, &sa, &old);
  children_ended = 0;

  const std::string command = "touch " + marker.string() + "; echo hi > " + marker.string();
  click(TERMINAL_INPUT_ID);
  h->type("  " + command + "  ");
  h->key(Key::Enter);
  h->frame(app);
  h->frame(app);
  ASSERT_EQ(studio().terminal_lines.size(), 1u);
  EXPECT_EQ(studio().terminal_lines[0], "\u203a " + command + "\n  Preview only \u2014 no command was executed.");
  EXPECT_EQ(studio().terminal_input, "");
  EXPECT_TRUE(h->ctx().last_widgets().size() > 0);
  // The prompt keeps the focus for the next command; an empty one adds nothing.
  h->type("pwd");
  h->key(Key::Enter);
  h->frame(app);
  h->frame(app);
  ASSERT_EQ(studio().terminal_lines.size(), 2u);
  EXPECT_EQ(studio().terminal_lines[1], terminal_echo("pwd"));
  h->type("   ");
  h->key(Key::Enter);
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(studio().terminal_lines.size(), 2u);

  // The rest of a session: drops, documents, drafts, modes, every window.
  h->drop_file((home() / "docs" / "keep.txt").string());
  h->drop_file("/no/such/file.txt");
  h->frame(app);
  click(Id::of("tool-tab", 1));
  EXPECT_EQ(studio().tool_tab, StudioToolTab::Output);
  h->frame(app);
  EXPECT_FALSE(widget(TERMINAL_INPUT_ID));  // Output shows its fixed text only
  click(Id::of("tool-tab", 0));
  h->frame(app);
  EXPECT_TRUE(widget(TERMINAL_INPUT_ID));
  EXPECT_EQ(studio().terminal_lines.size(), 2u);
  studio().assistant_input = "draft";
  click(Id::of("studio-send"));
  for (size_t k : {0, 1, 2}) click(Id::of("studio-mode", k));
  for (Key k : {Key::K, Key::N, Key::B, Key::B, Key::J, Key::J, Key::I, Key::I}) {
    h->key(k, {.ctrl = true});
    h->frame(app);
  }
  studio().settings_open = studio().overview_open = true;
  h->frame(app);
  h->key(Key::Escape);
  h->frame(app);

  EXPECT_EQ(studio().terminal_lines.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(tree(home()), before);
  EXPECT_EQ(children_ended.load(), 0);
  EXPECT_EQ(live_children(), 0u);
  sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(StudioPageTest, BadInputAndOddSizesDrawWithoutACrash) {
  const std::string huge(100'000, 'w');
  const std::string bad = "caf\xe9\x01\x02\x1b[31m\xf0\x9f";
  studio().documents.push_back({.name = bad, .content = bad, .saved = "", .open = true});
  studio().documents.push_back({.name = huge, .content = huge, .saved = huge, .open = true});
  studio().documents.push_back({.name = "", .content = "", .saved = "", .open = true});
  studio().explorer_query = "";
  studio().assistant_input = bad + huge;
  studio().assistant_drafts = {bad, huge};
  studio().terminal_lines = {terminal_echo(bad), terminal_echo(huge)};
  for (Vec2 size : {Vec2(200, 100), Vec2(8000, 600), Vec2(1280, 800), Vec2(1, 1)}) {
    SCOPED_TRACE(size.x);
    resize(size);
    h->frame(app);
    EXPECT_EQ(count_widgets("tree-file", studio().documents.size()), size.y >= 400 ? studio().documents.size() : 0u);
  }
  studio().explorer_query = bad;
  h->frame(app);
  studio().explorer_query = huge;
  h->frame(app);
}

TEST_F(StudioPageTest, PictureOfTheStarterWorkspace) {
  h->settle(app);
  h->advance(1);
  h->frame(app);
  const StudioLayout g = studio_layout(studio(), Rect(0, 0, 1280, 800));
  ASSERT_TRUE(write_png("studio.png", h->screenshot()));
  // Rail, Explorer, tab bar and status bar greys; the selected tab's accent
  // underline and the rail's accent bar; the selected mode segment.
  expect_color(h->pixel({20, 300}), Color32::grey(26));
  expect_color(h->pixel({g.explorer_right - 20, 450}), Color32::grey(29));
  expect_color(h->pixel({g.assistant_left - 60, g.top + 20}), Color32::grey(27));
  expect_color(h->pixel({640, 800 - 5}), Color32::grey(29));
  expect_color(h->pixel({1, g.top + 12 + 18}), ACCENT, 12);
  const StudioTab first = studio_tabs(studio(), g.explorer_right, g.assistant_left).front();
  // The underline's lower half lies under the editor area: three quarters of a pixel show.
  const Color32 underline = h->pixel({first.x + first.width / 2, g.top + 37.5f});
  EXPECT_GT(underline.b, 150);
  EXPECT_GT(underline.b, underline.r + 60);
  expect_color(h->pixel({640 + 74 - 30, 15}), Color32::rgb(43, 61, 89));  // Code
  expect_color(h->pixel({640 - 74 - 30, 15}), Color32::grey(19));         // Preview, at rest
}

}  // namespace
