// The workspace dashboard screen: search across projects, the dialogs, the
// panels by window width, shortcuts, drops and the composer, through frames
// of the headless driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/dashboard.h"
#include "dashboard/dialogs.h"
#include "dashboard/main_area.h"
#include "dashboard/screen.h"
#include "gui/controls.h"
#include "gui/image.h"
#include "studio/code_view.h"
#include "studio/design.h"
#include "studio/page.h"
#include "support/pixels.h"
#include "support/program_fonts.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

// The project argument is stored in id. Leaving out the message makes the conversation blank,
// which is what keeps it out of the search results below.
DashboardConversation conversation(std::string title, uint64_t project, bool with_message = true) {
  DashboardConversation c;
  c.title = std::move(title);
  c.id = project;
  if (with_message) c.messages.push_back("hello");
  return c;
}

// Expected rows are indices into cs, in list order. Rows 0 and 4 hold no message, so they never
// appear, even though "Blank launch" matches "launch". The query is not trimmed: " launch " finds
// nothing, while " spaced " finds row 5, whose title has the same spaces. Case is folded beyond
// ASCII, so "été" finds "ÉTÉ" and plain "istanbul" finds a title starting with a dotted capital İ.
TEST(DashboardSearch, MatchesTitlesIgnoringCaseAcrossProjects) {
  const std::vector<DashboardConversation> cs = {
      conversation("New conversation", 0, false),
      conversation("Plan the Launch", 0),
      conversation("launch checklist", 1),
      conversation("ÉTÉ notes", 1),
      conversation("Blank launch", 1, false),
      conversation(" spaced ", 0),
      conversation("İstanbul trip", 2),
  };
  struct Case {
    std::string query;
    std::vector<size_t> rows;
  };
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 5, 6}},
      {"launch", {1, 2}},
      {"LAUNCH", {1, 2}},
      {"été", {3}},
      {" spaced ", {5}},
      {" launch ", {}},
      {"istanbul", {6}},
      {"nothing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dashboard_search_rows(cs, c.query), c.rows) << c.query;
  // An empty query lists every conversation that has messages, so a list with only a blank one
  // still gives no rows.
  EXPECT_TRUE(dashboard_search_rows({conversation("a", 0, false)}, "").empty());
}

// A dashboard drawn over the whole window of a headless driver.
struct Screen {
  // The driver has to exist before dashboard_new, which needs its context. The check is an EXPECT
  // because gtest's ASSERT macros return from the function, which a constructor does not allow.
  explicit Screen(Vec2 size = {1280, 800}) {
    auto created = brinvel::testing::headless_with_program_fonts({.size = size});
    EXPECT_TRUE(created) << created.error();
    h = std::move(*created);
    d = dashboard_new(h->ctx());
    // The lambda captures this, so a Screen must stay where it was constructed; copying or moving
    // it would leave app drawing the old object. Each frame also stores the returned drag area for
    // the tests to compare.
    app = [this](Ui& ui) { drag = dashboard_ui(d, ui, ui.max_rect()); };
  }
  void frames(int n = 2) {
    for (int i = 0; i < n; ++i) h->frame(app);
  }
  // The ASSERT leaves only this helper: a missing label is recorded as a failure, but the calling
  // test carries on with its next line.
  void click(std::string_view label) {
    h->settle(app);
    ASSERT_TRUE(h->click_label(label, app)) << label;
    h->frame(app);
  }
  void click_at(Vec2 p) { h->click_at(p, app); }
  // Writes the draft and sends it directly, without keyboard input or a frame, so a test must run
  // frames before it looks at pixels or labels.
  void send(std::string_view text) {
    d.conversations[d.selected_conversation].draft = std::string(text);
    dashboard_send_draft(d);
  }
  std::unique_ptr<Headless> h;
  Dashboard d;
  Rect drag;
  Headless::App app;
};

TEST(DashboardScreen, PanelsAndTabsByWidth) {
  struct Case {
    float width;
    bool context, tabs;
  };
  // The widths sit on both sides of each limit: the context panel needs more than 1100 and the
  // tabs more than 1200, so exactly 1100 or 1200 still counts as narrow.
  const std::vector<Case> cases = {{1000, false, false}, {1100, false, false}, {1101, true, false},
                                   {1200, true, false},  {1201, true, true},   {1920, true, true}};
  for (const Case& c : cases) {
    Screen s({c.width, 800});
    s.frames(1);  // the canvas first: the studio page, and the style applied
    EXPECT_TRUE(s.d.styled);
    s.d.view = DashboardView::Conversation;
    s.frames(3);
    const DashboardGeometry g = dashboard_geometry(s.d, Rect(0, 0, c.width, 800), 1);
    EXPECT_EQ(g.context, c.context ? 320 : 0) << c.width;
    // The context panel's ground, or the main area's where it would be.
    brinvel::testing::expect_color(s.h->pixel({c.width - 6, 700}), Color32::grey(c.context ? 28 : 25));
    EXPECT_EQ(s.h->find("Chat").has_value(), c.tabs) << c.width;
    EXPECT_EQ(s.h->find("Canvas").has_value(), c.tabs) << c.width;
    // The drag area returned by the last drawn frame must equal the one computed here from the
    // same geometry, so drawing and layout cannot drift apart.
    const Rect want = dashboard_drag_rect(Rect(0, 0, c.width, 800), g.main_left, g.main_right);
    EXPECT_EQ(s.drag, want) << c.width;
    EXPECT_EQ(want.height(), 40);
  }
}

TEST(DashboardScreen, EscapeAndShortcuts) {
  Screen s;
  s.d.view = DashboardView::Conversation;
  s.frames();
  // Escape with no dialog open changes nothing.
  s.h->key(Key::Escape);
  s.frames(1);
  EXPECT_EQ(s.d.view, DashboardView::Conversation);

  const Modifiers ctrl{.ctrl = true};
  s.h->key(Key::K, ctrl);
  s.frames(1);
  EXPECT_TRUE(s.d.search_dialog_open);
  // Opened on top of the search dialog by setting the flag, so that a single Escape has to close
  // both.
  s.d.settings_dialog_open = true;
  s.frames(1);
  s.h->key(Key::Escape);
  s.frames(1);
  EXPECT_FALSE(s.d.search_dialog_open);
  EXPECT_FALSE(s.d.settings_dialog_open);

  // Both side panels start out shown, so one press of each toggle hides them.
  s.h->key(Key::B, ctrl);
  s.frames(1);
  EXPECT_FALSE(s.d.show_sidebar);
  s.h->key(Key::I, ctrl);
  s.frames(1);
  EXPECT_FALSE(s.d.show_context);

  // Ctrl+N reuses a blank conversation, and starts a new one after a message,
  // even while the composer has the focus.
  s.h->key(Key::N, ctrl);
  s.frames(1);
  EXPECT_EQ(s.d.conversations.size(), 1u);
  // The message stops the only conversation from being blank, so the next Ctrl+N has to add a
  // second one, at index 1, and select it.
  s.send("First");

  s.frames(1);
  s.h->key(Key::N, ctrl);
  s.frames(1);
  EXPECT_EQ(s.d.conversations.size(), 2u);
  EXPECT_EQ(s.d.selected_conversation, 1u);
}

TEST(DashboardScreen, SidebarSlidesOutOverItsTime) {
  Screen s;
  s.d.view = DashboardView::Conversation;
  s.frames();
  // Grey 31 is the sidebar's ground and grey 25 the main area's, so the colour at this point tells
  // whether the sidebar still reaches past x = 240.
  const Vec2 probe{240, 600};  // inside the sidebar while it is wider than 240
  brinvel::testing::expect_color(s.h->pixel(probe), Color32::grey(31));
  s.d.show_sidebar = false;
  // This frame runs before the clock moves, so the screen sees the changed flag and the slide is
  // timed from here.
  s.frames(1);
  s.h->advance(0.08);  // half way: 1 - 0.5^3 of the width is still there
  s.frames(1);
  // The last argument is the linear share of the slide, and the easing happens inside: 288 * (1 -
  // 0.5^3) = 288 * 0.875 = 252, still to the right of the probe.
  EXPECT_NEAR(dashboard_geometry(s.d, Rect(0, 0, 1280, 800), 0.5f).sidebar, 252, 0.01);
  brinvel::testing::expect_color(s.h->pixel(probe), Color32::grey(31));
  // 0.08 s was half the slide, so the whole takes 0.16 s; 0.08 + 0.1 = 0.18 s is past its end.
  s.h->advance(0.1);
  s.frames(2);
  brinvel::testing::expect_color(s.h->pixel(probe), Color32::grey(25));
  EXPECT_FALSE(s.h->find("Skills"));
}

TEST(DashboardScreen, DroppedFileLandsOnceInFiles) {
  Screen s;
  s.h->drop_file("/tmp/a/report.pdf");
  s.frames(1);
  EXPECT_TRUE(s.d.attachments.empty());  // the canvas handles no drops
  s.d.view = DashboardView::Files;
  s.frames(1);
  s.h->drop_file("/tmp/a/report.pdf");
  // Attachments are kept by file name without the folder, so this one counts as the same
  // report.pdf, both within one frame and when dropped again in a later one.
  s.h->drop_file("/tmp/b/report.pdf");
  s.frames(1);
  s.h->drop_file("/tmp/a/report.pdf");
  // The name is listed although nothing exists at this path, so a drop does not depend on reading
  // the file.
  s.h->drop_file("/nonexistent/notes.txt");
  s.frames(1);
  EXPECT_EQ(s.d.attachments, (std::vector<std::string>{"report.pdf", "notes.txt"}));
}

TEST(DashboardScreen, SearchFindsConversationsOfEveryProject) {
  Screen s;
  s.d.view = DashboardView::Conversation;
  s.send("Plan the Launch");
  s.d.projects.push_back("Work");
  // A fresh dashboard holds one conversation, so selecting 1 must leave another one selected for
  // the next send to write into. Going back to 0 afterwards means the search has to reach outside
  // the current project.
  dashboard_select_conversation(s.d, 1);
  s.send("launch checklist");
  dashboard_select_conversation(s.d, 0);
  s.frames();
  s.h->key(Key::K, {.ctrl = true});
  s.frames(2);
  ASSERT_TRUE(s.d.search_dialog_open);
  s.h->key_up(Key::K);  // Ctrl let go before typing
  s.h->type("LAUNCH");  // the field took the focus when the dialog opened
  s.frames(2);
  EXPECT_EQ(s.d.search_query, "LAUNCH");
  ASSERT_TRUE(s.h->find("Plan the Launch"));
  // Choosing a result does four things at once: it closes the dialog, switches the project,
  // selects the conversation and shows the conversation view.
  s.click("launch checklist");
  EXPECT_FALSE(s.d.search_dialog_open);
  EXPECT_EQ(s.d.selected_project, 1u);
  EXPECT_EQ(s.d.conversations[s.d.selected_conversation].title, "launch checklist");
  EXPECT_EQ(s.d.view, DashboardView::Conversation);

  // Reopened, it shows the last query.
  s.h->key(Key::K, {.ctrl = true});
  s.frames(2);
  EXPECT_EQ(s.d.search_query, "LAUNCH");
  EXPECT_TRUE(s.d.search_focused);
}

TEST(DashboardScreen, EnterSendsAndShiftEnterBreaksTheLine) {
  Screen s;
  s.d.view = DashboardView::Conversation;
  s.frames();
  ASSERT_TRUE(s.h->find("Send message"));
  // A blank draft: the send button does not react.
  s.d.conversations[0].draft = "   ";
  s.click("Send message");
  EXPECT_TRUE(s.d.conversations[0].messages.empty());
  // Clears the spaces so that the typed text below is the whole draft.
  s.d.conversations[0].draft.clear();

  // 288 is the sidebar's width and 1280 - 320 the left edge of the context panel. The click lands
  // in the middle of the column between them, 130 above the window's bottom, to focus the
  // composer.
  const ConversationColumn col = conversation_column(288, 1280 - 320);
  s.click_at({col.cx, 800 - 130});
  s.h->type("hello");
  s.frames(1);
  s.h->key(Key::Enter, {.shift = true});
  s.frames(1);
  s.h->type("world");
  s.frames(1);
  EXPECT_EQ(s.d.conversations[0].draft, "hello\nworld");
  EXPECT_TRUE(s.d.conversations[0].messages.empty());
  s.h->key(Key::Enter);
  s.frames(2);
  EXPECT_EQ(s.d.conversations[0].messages, (std::vector<std::string>{"hello\nworld"}));
  // The title comes from the first line of the first message, so "hello\nworld" gives "hello".
  EXPECT_EQ(s.d.conversations[0].title, "hello");
  EXPECT_EQ(s.d.conversations[0].draft, "");
  // Enter on the empty draft sends nothing more.
  s.h->key(Key::Enter);
  s.frames(1);
  EXPECT_EQ(s.d.conversations[0].messages.size(), 1u);
  EXPECT_TRUE(s.h->find("Send message"));
}

TEST(DashboardScreen, StarterCardFillsTheComposer) {
  Screen s;
  s.d.view = DashboardView::Conversation;
  // The existing text shows that a card replaces the draft and does not append to it.
  s.d.conversations[0].draft = "something else";
  s.click("Build an idea");
  EXPECT_EQ(s.d.conversations[0].draft, STARTER_CARDS[1].prompt);
  s.h->type("!");
  s.frames(1);
  // The composer has the keyboard focus: typing goes into the draft.
  EXPECT_EQ(s.d.conversations[0].draft.size(), STARTER_CARDS[1].prompt.size() + 1);
}

TEST(DashboardScreen, DesignClickOnTheCanvasOpensTheEditor) {
  Screen s;
  s.d.studio.mode = StudioMode::Design;
  s.frames();
  const StudioLayout g = studio_layout(s.d.studio, Rect(0, 0, 1280, 800));
  // Repeats the page's own layout: the design canvas lies between the explorer and the assistant,
  // starting 38 below the top. Element 0 is the heading, the same index used for element_texts
  // below.
  const Rect area(g.explorer_right, g.top + 38, g.assistant_left, g.editor_bottom);
  const Rect heading = preview_element_rects(preview_canvas(area))[0];
  s.click_at(heading.center());
  ASSERT_TRUE(s.d.studio.element_edit);
  s.d.studio.element_edit->text = "Hello there";
  // Applying has to update two places: the element's stored text and the h1 in the first
  // document's source.
  s.click("Apply changes");
  EXPECT_EQ(s.d.studio.element_texts[0], "Hello there");
  EXPECT_NE(s.d.studio.documents[0].content.find(">Hello there</h1>"), std::string::npos);
}

TEST(DashboardScreen, ResizeHandlesClamp) {
  Screen s;
  s.d.view = DashboardView::Conversation;
  s.frames();
  // Each input event gets its own frame, so the handle sees the hover, the press, the move and the
  // release as separate steps. The last two frames let the new width settle before the next drag.
  auto drag = [&](Vec2 from, float dx) {
    s.h->move(from);
    s.frames(1);
    s.h->press();
    s.frames(1);
    s.h->move(from + Vec2(dx, 0));
    s.frames(1);
    s.h->release();
    s.frames(2);
  };
  // From 288, a drag of 400 asks for 688 and stops at the maximum. The next drag must then start
  // at the edge's new place, near 340, or it would miss the handle.
  drag({288, 400}, 400);
  EXPECT_EQ(s.d.sidebar_width, SIDEBAR_WIDTH_MAX);
  drag({340, 400}, -400);
  EXPECT_EQ(s.d.sidebar_width, SIDEBAR_WIDTH_MIN);
  // The context panel is measured from the right edge, so the signs turn round: dragging left
  // widens it and dragging right narrows it.
  drag({1280 - 320, 400}, -400);
  EXPECT_EQ(s.d.context_width, CONTEXT_WIDTH_MAX);
  drag({1280 - 380, 400}, 400);
  EXPECT_EQ(s.d.context_width, CONTEXT_WIDTH_MIN);
}

// dashboard.png: a conversation with two messages and an attachment.
TEST(DashboardScreen, Picture) {
  Screen s;
  s.d.view = DashboardView::Conversation;
  s.send("Help me turn this idea into a clear first draft.\nIt is about a small garden.");
  s.send("Shorter, please.");
  s.d.attachments = {"garden-plan.pdf"};
  s.frames(4);
  ASSERT_TRUE(write_png("dashboard.png", s.h->screenshot()));
  brinvel::testing::expect_color(s.h->pixel({560, 8}), Color32::grey(31));     // header
  brinvel::testing::expect_color(s.h->pixel({150, 796}), Color32::grey(31));   // status bar
  brinvel::testing::expect_color(s.h->pixel({1200, 700}), Color32::grey(28));  // context panel
}

// studio-code.png: the whole studio page on the canvas, index.html in the
// code view, with the tag and string colours on its second line.
TEST(DashboardScreen, PictureOfTheStudioCode) {
  Screen s;
  s.frames(4);
  ASSERT_EQ(s.d.view, DashboardView::Canvas);
  ASSERT_EQ(s.d.studio.mode, StudioMode::Code);
  ASSERT_TRUE(write_png("studio-code.png", s.h->screenshot()));
  const StudioLayout g = studio_layout(s.d.studio, Rect(0, 0, 1280, 800));
  const float line_h = CODE_LINE_HEIGHT * s.d.studio.editor_font_size;
  const float top = g.top + 80 + line_h;  // the second line's row
  // Counted as ink over the row's background, whatever coverage the face gives.
  const ImageRgba shot = s.h->screenshot();
  // The screenshot may have more pixels than the window has layout units, so the row is scaled
  // before any pixels are counted.
  const float scale = float(shot.width) / s.h->size().x;
  // Starts after the gutter so that line numbers are not counted as ink.
  const Rect row(g.explorer_right + CODE_GUTTER_WIDTH, top, g.explorer_right + 360, top + line_h);
  const Rect px(row.min * scale, row.max * scale);
  const Color32 background = brinvel::testing::most_frequent_color(shot, px);
  auto count_near = [&](Color32 want) { return brinvel::testing::count_ink(shot, px, background, want); };
  EXPECT_GT(count_near(CODE_STRING), 3);
}

// Windows too small or very wide, texts of bad UTF-8, control characters and
// megabytes, every view and every window open: drawn clipped, no crash, and
// no address leaves the process.
TEST(DashboardScreen, BadInputAndOddSizes) {
  // Mixes bytes that UTF-8 never allows, a lead byte without its continuation, two control
  // characters and an encoded surrogate, between plain letters.
  const std::string bad = "a\xff\xfe\xc3(\x01\x7f\xed\xa0\x80z";
  std::string huge;
  while (huge.size() < 2'000'000) huge += "<p class='x'>It\u2019s \"fine\" {#}</p>\n";
  for (Vec2 size : {Vec2(200, 100), Vec2(8000, 600), Vec2(1280, 800)}) {
    Screen s(size);
    Dashboard& d = s.d;
    d.studio.documents.push_back({.name = bad, .content = huge, .saved = ""});
    d.studio.documents.push_back({.name = std::string(100'000, 'n'), .content = bad, .saved = bad});
    d.studio.selected_document = 3;
    d.studio.palette_query = bad;
    d.studio.notice = bad;
    d.studio.new_document_name = bad;
    d.studio.palette_open = d.studio.new_document_open = d.studio.settings_open = d.studio.overview_open = true;
    d.studio.element_texts[0] = huge.substr(0, 100'000);
    d.projects.push_back(bad);
    // The id 1 ties this conversation to the project added just above; both are selected in the
    // second loop so that their text is really drawn.
    d.conversations.push_back({.title = bad, .messages = {bad, huge.substr(0, 200'000)}, .draft = bad, .id = 1});
    d.attachments = {bad, std::string(100'000, 'f')};
    d.search_query = bad;
    for (StudioMode mode : {StudioMode::Code, StudioMode::Design, StudioMode::Preview}) {
      d.studio.mode = mode;
      d.view = DashboardView::Canvas;
      s.frames(2);
      EXPECT_TRUE(s.h->output().open_urls.empty());
    }
    // The anchor lies beyond the right edge and above the top, so the editor has to cope with a
    // position outside the window.
    d.studio.element_edit = ElementEdit{.text = bad, .element = 0, .anchor = {size.x * 2, -50}};
    s.frames(1);
    for (DashboardView view : {DashboardView::Conversation, DashboardView::Files, DashboardView::Skills}) {
      d.view = view;
      // Set again on every pass, so each view is drawn under all four dialogs whatever the
      // previous pass left open.
      d.search_dialog_open = d.project_dialog_open = d.settings_dialog_open = d.shortcuts_dialog_open = true;
      d.selected_conversation = 1;
      d.selected_project = 1;
      s.frames(2);
      EXPECT_TRUE(s.h->output().open_urls.empty());
    }
    s.h->drop_file(bad);
    s.h->drop_file("/");
    s.frames(1);
    // The two entries set above plus one for each drop make 4. Even "/", which has no file name
    // after the slash, adds an entry, and the drops are taken while the Skills view is showing.
    EXPECT_EQ(d.attachments.size(), 4u) << size.x;
  }
}

}  // namespace
