// The studio's design mode with its element editor, and its four windows,
// through frames of the headless driver: clicks by label, the studio state
// they change and the address the overview's link asks to open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gui/headless.h"
#include "studio/design.h"
#include "studio/dialogs.h"
#include "studio/studio.h"
#include "support/program_fonts.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

// Draws the preview, the element editor and the dialogs from one Studio in a headless 1280 x 800
// window. Tests change `studio` directly or through clicks, and a change shows in the widgets only
// after another frame.
class StudioWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = brinvel::testing::headless_with_program_fonts({.size = {1280, 800}});
    // A failed assertion in SetUp makes GoogleTest skip the test body, so the tests can use `h`
    // without checking it.
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    // Captures the fixture and not a copy of the studio, so each frame sees the state as the test
    // last left it.
    app = [this](Ui& ui) {
      preview_area(studio, ui, AREA);
      element_editor_window(studio, ui, ui.max_rect());
      studio_dialog_windows(studio, ui, ui.max_rect());
    };
    h->frame(app);
  }
  void click_at(Vec2 p) { h->click_at(p, app); }
  // Draws one more frame after the click, so the widget list reflects its outcome. The assertion
  // leaves only this helper: a test continues after a label that was not found.
  void click(std::string_view label) {
    h->settle(app);  // a window fitted to its contents finds its place first
    ASSERT_TRUE(h->click_label(label, app)) << label;
    h->frame(app);
  }
  // Computed from the same area the preview is drawn in, so the click positions follow the layout
  // instead of being fixed numbers.
  Rect element(size_t k) const { return preview_element_rects(preview_canvas(AREA))[k]; }

  static constexpr Rect AREA{300, 88, 1000, 776};
  std::unique_ptr<Headless> h;
  Headless::App app;
  Studio studio = studio_new();
};

TEST_F(StudioWindows, DesignClickOpensTheEditorAndEditChangesThePage) {
  studio.mode = StudioMode::Design;
  h->frame(app);
  click_at(element(0).center());
  ASSERT_TRUE(studio.element_edit);
  EXPECT_EQ(studio.element_edit->element, 0u);
  EXPECT_EQ(studio.element_edit->text, "Good work starts here.");
  // The editor is anchored 18 to the right of the element and 10 above its top edge.
  EXPECT_EQ(studio.element_edit->anchor, Vec2(element(0).right() + 18, element(0).top() - 10));
  ASSERT_TRUE(h->find("Apply changes"));

  studio.element_edit->text = "Fish & <chips>";
  click("Apply changes");
  EXPECT_FALSE(studio.element_edit);
  EXPECT_NE(studio.documents[0].content.find("<h1 id=\"headline\">Fish &amp; &lt;chips&gt;</h1>"), std::string::npos);
  EXPECT_EQ(studio.element_texts[0], "Fish & <chips>");
  EXPECT_TRUE(document_edited(studio.documents[0]));

  // The button region, on the Prompt tab: a brief for the assistant.
  studio.show_assistant = false;
  click_at(element(2).center());
  ASSERT_TRUE(studio.element_edit);
  click("Prompt");
  EXPECT_TRUE(studio.element_edit->prompt);
  // An empty brief is still accepted: the input gets only the prefix naming the element.
  studio.element_edit->text = "";
  // A copy of the page with the heading already changed. The brief and both ways of closing the
  // editor must leave it exactly like this.
  const std::string html = studio.documents[0].content;
  click("Add to chat  ↗");
  EXPECT_EQ(studio.assistant_input, "Update the button: ");
  EXPECT_TRUE(studio.show_assistant);
  EXPECT_FALSE(studio.element_edit);
  EXPECT_EQ(studio.documents[0].content, html);

  // Cancel and the close mark drop the editor and change nothing.
  for (std::string_view how : {"Cancel", "×"}) {
    click_at(element(1).center());
    ASSERT_TRUE(studio.element_edit);
    studio.element_edit->text = "unused";
    click(how);
    EXPECT_FALSE(studio.element_edit) << how;
    EXPECT_EQ(studio.documents[0].content, html) << how;
  }
}

// The id disappears while the editor is open, so applying finds no element. The editor still
// closes, the page and the stored text stay as they were, and the palette opens to show the
// notice.
TEST_F(StudioWindows, ApplyingToARemovedElementOpensThePaletteWithTheNotice) {
  studio.mode = StudioMode::Design;
  h->frame(app);
  click_at(element(0).center());
  ASSERT_TRUE(studio.element_edit);
  std::string& html = studio.documents[0].content;
  // 13 is the length of id="headline", quotes included.
  html.replace(html.find("id=\"headline\""), 13, "");
  const std::string before = html;
  studio.element_edit->text = "Lost";
  click("Apply changes");
  EXPECT_FALSE(studio.element_edit);
  EXPECT_EQ(html, before);
  EXPECT_EQ(studio.element_texts[0], "Good work starts here.");
  EXPECT_TRUE(studio.palette_open);
  EXPECT_EQ(studio.notice, MISSING_ELEMENT_NOTICE);
  h->settle(app);
  EXPECT_TRUE(h->find("Show code"));
}

TEST(ElementEditor, StaysInsideThePage) {
  const Rect page(0, 0, 1280, 800);
  // On this page x may go up to 1280 - 386 = 894 and y up to 800 - 390 = 410, and neither goes
  // below 70. An anchor at y 790 is therefore pulled up to 410.
  const std::vector<std::pair<Vec2, Vec2>> cases = {
      {{500, 300}, {500, 300}},
      {{1250, 300}, {1280 - 386, 300}},
      {{10, 10}, {70, 70}},
      {{600, 790}, {600, 800 - 390}},
  };
  for (auto [anchor, want] : cases) EXPECT_EQ(element_editor_position(anchor, page), want);
  // A page too small for the window keeps it at the near corner.
  EXPECT_EQ(element_editor_position({300, 300}, Rect(0, 0, 200, 100)), Vec2(70, 70));
}

TEST_F(StudioWindows, LongHeadingKeepsItsRegion) {
  // Measured before the text changes. The click below uses this old centre, so it reaches the
  // heading only if 3,000 letters neither move nor stretch its region.
  const std::array<Rect, 3> before = preview_element_rects(preview_canvas(AREA));
  studio.element_texts[0] = std::string(3000, 'W');
  set_element_text(studio, 0, studio.element_texts[0]);
  studio.mode = StudioMode::Design;
  h->frame(app);
  EXPECT_EQ(before[0].height(), 88);
  click_at(before[0].center());
  ASSERT_TRUE(studio.element_edit);
  EXPECT_EQ(studio.element_edit->element, 0u);
}

TEST_F(StudioWindows, PaletteNewDocumentAndSettings) {
  studio.palette_open = true;
  h->frame(app);
  h->type("sh");
  h->frame(app);
  EXPECT_EQ(studio.palette_query, "sh");
  // Emptied so that the notes.md row is looked for without a filter.
  studio.palette_query.clear();
  h->frame(app);
  ASSERT_TRUE(h->find("▤   notes.md"));
  click("Show design");
  EXPECT_EQ(studio.mode, StudioMode::Design);
  EXPECT_FALSE(studio.palette_open);

  studio.palette_open = true;
  // Closed first, to show that choosing a document in the palette opens it again, selects it and
  // leaves the design mode for the code view.
  studio.documents[2].open = false;
  h->frame(app);
  click("▤   notes.md");
  EXPECT_TRUE(studio.documents[2].open);
  EXPECT_EQ(studio.selected_document, 2u);
  EXPECT_EQ(studio.mode, StudioMode::Code);

  // New document: typing goes into the name field at once; a refused name
  // leaves the notice; the close button clears it.
  studio.new_document_open = true;
  h->frame(app);
  h->type("a/b");
  h->frame(app);
  EXPECT_EQ(studio.new_document_name, "a/b");
  click("Create document");
  EXPECT_EQ(studio.notice, "Enter a filename without folders.");
  EXPECT_TRUE(studio.new_document_open);
  click("Close New document");
  EXPECT_FALSE(studio.new_document_open);
  EXPECT_TRUE(studio.notice.empty());

  studio.new_document_open = true;
  studio.new_document_name = "ideas.md";
  h->frame(app);
  click("Create document");
  ASSERT_EQ(studio.documents.size(), 4u);
  EXPECT_EQ(studio.documents[3].name, "ideas.md");
  EXPECT_FALSE(studio.new_document_open);

  studio.settings_open = true;
  h->frame(app);
  // Both panels start visible, so one click on each switch must hide them. The terminal switch
  // controls show_tools.
  click("Show terminal");
  EXPECT_FALSE(studio.show_tools);
  click("Show Explorer");
  EXPECT_FALSE(studio.show_explorer);
  click("Close Workspace settings");
  EXPECT_FALSE(studio.settings_open);
}

TEST_F(StudioWindows, OverviewLinkOpensOnlyAllowedAddresses) {
  struct Case {
    const char* env;
    std::string want;
  };
  // An unset variable gives the default address. In the third row the part before @ is user
  // information and the host is example.org, so it is refused despite its loopback look. Port
  // 70000 is above 65535. Refused values fall back to the default.
  const std::vector<Case> cases = {
      {nullptr, default_account_dashboard_url()},
      {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173/app"},
      {"http://127.0.0.1:80@example.org/app", default_account_dashboard_url()},
      {"http://127.0.0.1:70000/app", default_account_dashboard_url()},
  };
  studio.overview_open = true;
  studio.assistant_drafts = {"one"};
  for (const Case& c : cases) {
    // Changed while the window stays open, so the variable has to be read again and not remembered
    // from the first frame.
    if (c.env)
      setenv("BRINVEL_ACCOUNT_URL", c.env, 1);
    else
      unsetenv("BRINVEL_ACCOUNT_URL");
    h->settle(app);
    ASSERT_TRUE(h->find("Account dashboard ↗"));
    // Clicks by hand instead of through click(), because the address is in the output of the frame
    // that handles the release, and click() draws a further frame without returning any output.
    h->move(h->find("Account dashboard ↗")->rect.center());
    h->frame(app);
    h->press();
    h->frame(app);
    h->release();
    const FrameOutput& out = h->frame(app);
    ASSERT_EQ(out.open_urls.size(), 1u) << (c.env ? c.env : "unset");
    EXPECT_EQ(out.open_urls[0].url, c.want);
  }
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("BRINVEL_ACCOUNT_URL");
}

}  // namespace
