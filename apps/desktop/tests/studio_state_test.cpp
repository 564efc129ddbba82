// The studio's and the dashboard's state: the starter workspace byte for byte,
// the element texts round-tripping through index.html, and the dashboard's
// conversation, project and attachment rules. No GL: pure state.
#include <gtest/gtest.h>

#include "base/text.h"
#include "dashboard/dashboard.h"
#include "studio/studio.h"

using namespace brinvel;

namespace {

// The page studio_new() must give for index.html, compared as one string, so a changed space or
// line end fails. The dash in the title and the arrow in the link are written as UTF-8 bytes. The
// headline, summary and action ids matter beyond this comparison, as the element tests find their
// texts through those exact opening tags.
const char* const STARTER_INDEX_HTML =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"UTF-8\" />\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
    "  <title>Brinvel \xe2\x80\x94 your next idea</title>\n"
    "  <link rel=\"stylesheet\" href=\"styles.css\" />\n"
    "</head>\n"
    "<body>\n"
    "  <nav class=\"navigation\">\n"
    "    <a class=\"brand\" href=\"#\">Brinvel</a>\n"
    "    <a href=\"#workspace\">Your workspace \xe2\x86\x97</a>\n"
    "  </nav>\n"
    "\n"
    "  <main class=\"hero\">\n"
    "    <span class=\"eyebrow\">A little more you. Every day.</span>\n"
    "    <h1 id=\"headline\">Good work starts here.</h1>\n"
    "    <p id=\"summary\">An agent that learns how you work, evolves with you, and helps you move things "
    "forward.</p>\n"
    "    <button id=\"action\">Start something new</button>\n"
    "  </main>\n"
    "\n"
    "  <section class=\"workspace\" id=\"workspace\">\n"
    "    <h2>From the first thought to the final draft.</h2>\n"
    "    <p>Make room for your next idea.</p>\n"
    "  </section>\n"
    "</body>\n"
    "</html>\n";

// Checks the documents first and the layout defaults after them. The documents are compared by
// position, so their order is part of the expectation: later tests rely on index.html being
// documents[0] and notes.md being documents[2].
TEST(StudioStarter, ThreeOpenUneditedDocumentsByteForByte) {
  const Studio s = studio_new();
  ASSERT_EQ(s.documents.size(), 3u);
  struct Want {
    const char* name;
    std::string content;
    size_t bytes;  // 0: not fixed
  };
  const Want want[] = {
      {"index.html", STARTER_INDEX_HTML, 0},
      {"styles.css",
       ":root {\n  --paper: #f6f5f0;\n  --ink: #1a1a1a;\n  --accent: #779ff4;\n}\n\n"
       "* { box-sizing: border-box; }\n\n"
       "body {\n  margin: 0;\n  background: var(--paper);\n  color: var(--ink);\n"
       "  font-family: system-ui, sans-serif;\n}\n\n"
       ".navigation {\n  display: flex;\n  justify-content: space-between;\n  padding: 32px;\n}\n\n"
       ".hero {\n  max-width: 720px;\n  margin: 100px auto;\n  text-align: center;\n}\n\n"
       "h1 { font-size: clamp(40px, 5vw, 64px); }\n"
       "p { line-height: 1.6; }\n"
       "button {\n  padding: 14px 24px;\n  border: 0;\n  border-radius: 8px;\n  background: var(--ink);\n"
       "  color: white;\n}\n",
       547},
      {"notes.md",
       "# Your next idea\n\nA starter workspace for trying the interface.\n\n"
       "- Open a file from Explorer.\n- Switch between Preview, Design and Code.\n"
       "- In Design, click a heading or paragraph to edit it.\n- Add a brief to the assistant for later.\n\n"
       "Everything stays in this session.\nAI, real files and terminal execution are not connected yet.\n",
       329},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    const StudioDocument& d = s.documents[i];
    EXPECT_EQ(d.name, want[i].name);
    EXPECT_EQ(d.content, want[i].content);
    // The size is a second check, independent of the literal: if the stylesheet and the string
    // above were changed together the texts would still match, but the count of 547 would not.
    if (want[i].bytes) {
      EXPECT_EQ(d.content.size(), want[i].bytes);
    }
    // The saved copy starts equal to the content, so a new workspace has nothing that counts as
    // edited.
    EXPECT_EQ(d.saved, d.content);
    EXPECT_TRUE(d.open);
    EXPECT_FALSE(document_edited(d));
  }
  EXPECT_EQ(s.element_texts[1], STARTER_ELEMENT_TEXTS[1]);
  EXPECT_EQ(s.mode, StudioMode::Code);
  EXPECT_EQ(s.tool_tab, StudioToolTab::Terminal);
  EXPECT_EQ(s.selected_document, 0u);
  EXPECT_EQ(s.explorer_width, 238);
  EXPECT_EQ(s.assistant_width, 350);
  EXPECT_EQ(s.tools_height, 180);
  EXPECT_EQ(s.editor_font_size, 14);
  // The flags are joined, so a failure here says that one of them is off but not which. In the
  // next line element_edit counts as true when an editor is open.
  EXPECT_TRUE(s.show_explorer && s.show_assistant && s.show_tools);
  EXPECT_FALSE(s.palette_open || s.new_document_open || s.settings_open || s.overview_open || s.element_edit);
}

// Each row is used in both directions: escaping `in` must give `want`, and unescaping `want` must
// give `in` back. A new row therefore has to be exactly reversible.
TEST(HtmlEscape, FourCharactersAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  // The rows also pin the order of the replacements. If < became &lt; before the ampersands were
  // handled, the new ampersand would be escaped again into &amp;lt;. Going back, &amp;lt; must
  // stop at &lt; and not be decoded a second time into <.
  const Case cases[] = {
      {"plain text, caf\xc3\xa9", "plain text, caf\xc3\xa9"},
      {"it's", "it's"},  // the apostrophe stays
      {"a & b < c > d \"e\"", "a &amp; b &lt; c &gt; d &quot;e&quot;"},
      {"&lt;", "&amp;lt;"},  // an entity typed by the user is escaped again, not kept
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_markup(c.in, true), c.want) << c.in;
    EXPECT_EQ(html_unescape(c.want), c.in) << c.want;
  }
}

// Writes a text into the page, looks for its escaped form between the tags, then reads it back.
// element_texts holds what the user typed, while the document holds the escaped form, and the two
// must agree after either call.
TEST(ElementTexts, SetAndSyncRoundTripThroughIndexHtml) {
  struct Case {
    const char* what;
    size_t element;
    std::string typed;
    std::string in_html;  // what lands between the tags
  };
  const Case cases[] = {
      {"ampersand and less-than", 0, "Tom & <Jerry>", "Tom &amp; &lt;Jerry&gt;"},
      {"an entity typed as text", 0, "&lt;", "&amp;lt;"},
      {"apostrophe and quote", 1, "it's \"new\"", "it's &quot;new&quot;"},
      {"empty", 0, "", ""},
      {"button", 2, "Go \xe2\x86\x92", "Go \xe2\x86\x92"},
  };
  // Indexed by element number: 0 is the heading, 1 the summary, 2 the button. The order has to
  // match element_texts.
  const char* tags[][2] = {{"<h1 id=\"headline\">", "</h1>"}, {"<p id=\"summary\">", "</p>"},
                           {"<button id=\"action\">", "</button>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Studio s = studio_new();
    ASSERT_TRUE(set_element_text(s, c.element, c.typed));
    EXPECT_EQ(s.element_texts[c.element], c.typed);
    // For the second case this builds <h1 id="headline">&amp;lt;</h1>. Finding the tags together
    // with the text shows that the element's own text was replaced and its id kept.
    const std::string line = std::string(tags[c.element][0]) + c.in_html + tags[c.element][1];
    EXPECT_NE(s.documents[0].content.find(line), std::string::npos) << s.documents[0].content;
    // Holds for the empty case too, because emptying the heading still differs from the saved
    // starter page.
    EXPECT_TRUE(document_edited(s.documents[0]));
    // Spoils the stored text, so the last check passes only if sync_element_texts really reads and
    // unescapes the HTML again.
    s.element_texts[c.element] = "stale";
    sync_element_texts(s);
    EXPECT_EQ(s.element_texts[c.element], c.typed);
  }
}

// Covers changes made by hand in the code view. An element whose id is gone keeps its last known
// text and refuses a new one. Otherwise the text runs from the opening tag to the next tag.
TEST(ElementTexts, EditedHtmlIsReadBackOrLeftAlone) {
  struct Case {
    const char* what;
    std::string from, to;  // a change made in the code view
    std::array<std::string, 3> want;
    bool summary_settable;
  };
  const std::string h = "Good work starts here.", b = "Start something new";
  const std::string p(STARTER_ELEMENT_TEXTS[1]);
  // With markup inside, the heading reads as "Good " with its trailing space, since reading stops
  // at <em>. With the id twice, the first one in the page wins although it sits on an <i>, so the
  // lookup goes by id and not by tag name.
  const Case cases[] = {
      {"id removed", "id=\"summary\"", "", {h, p, b}, false},
      {"markup inside", "Good work starts here.", "Good <em>work</em>", {"Good ", p, b}, true},
      {"id twice: the first wins", "<h1 id=\"headline\">", "<i id=\"headline\">First</i><h1 id=\"headline\">",
       {"First", p, b}, true},
      {"entity in html", "Start something new", "Fish &amp; chips", {h, p, "Fish & chips"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Studio s = studio_new();
    // A reference into the studio, so the assignment below edits the document itself and the later
    // comparison sees whatever set_element_text does to it.
    std::string& html = s.documents[0].content;
    // Each `from` occurs once in the starter page, so replacing all matches makes a single change.
    html = replace_all(html, c.from, c.to);
    const std::string before = html;
    sync_element_texts(s);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(s.element_texts[k], c.want[k]) << k;
    // Comes after the loop over the three texts, because a successful call replaces the summary
    // that the loop compares.
    EXPECT_EQ(set_element_text(s, 1, "New"), c.summary_settable);
    // A refused edit must leave both sides alone. Changing only element_texts would make the
    // preview show a text the page does not contain.
    if (!c.summary_settable) {
      EXPECT_EQ(html, before);
      EXPECT_EQ(s.element_texts[1], p);
    }
  }
}

TEST(DocumentTint, ByExtension) {
  struct Case {
    const char* name;
    gui::Color32 want;
  };
  // The last extension decides, so page.html.css gets the stylesheet colour. A bare "html" has no
  // extension and gets the same colour as notes.md, as does an empty name.
  const Case cases[] = {
      {"index.html", gui::Color32::rgb(223, 155, 113)}, {"styles.css", gui::Color32::rgb(119, 159, 244)},
      {"notes.md", gui::Color32::rgb(152, 188, 166)},   {"page.html.css", gui::Color32::rgb(119, 159, 244)},
      {"html", gui::Color32::rgb(152, 188, 166)},        {"", gui::Color32::rgb(152, 188, 166)},
  };
  for (const auto& c : cases) EXPECT_EQ(document_tint(c.name), c.want) << c.name;
}

// The dashboard without its texture: the rules do not need a GL context.
Dashboard fresh_dashboard() {
  Dashboard d;
  d.studio = studio_new();
  return d;
}

TEST(DashboardState, StartsOnTheCanvasWithOneBlankConversation) {
  const Dashboard d = fresh_dashboard();
  ASSERT_EQ(d.conversations.size(), 1u);
  EXPECT_EQ(d.conversations[0].title, "New conversation");
  // This id is the index of the project the conversation belongs to, not an identity of its own,
  // so several conversations can share it. Here it points at "Personal".
  EXPECT_EQ(d.conversations[0].id, 0u);
  EXPECT_EQ(d.projects, std::vector<std::string>{"Personal"});
  EXPECT_EQ(d.view, DashboardView::Canvas);
  EXPECT_EQ(d.sidebar_width, 288);
  EXPECT_EQ(d.context_width, 320);
  EXPECT_EQ(d.text_size, 14);
  EXPECT_EQ(d.mode_choice, "Agent");
  EXPECT_EQ(d.model_choice, "Auto");
  EXPECT_TRUE(d.show_sidebar && d.show_context);
  EXPECT_FALSE(d.project_dialog_open || d.search_dialog_open || d.settings_dialog_open || d.shortcuts_dialog_open);
}

// A conversation is reused only when it has no messages and its draft is exactly empty. The draft
// is not trimmed for this, so three spaces are enough to get a second conversation and keep the
// first.
TEST(DashboardState, NewConversationReusesOnlyATrulyBlankOne) {
  struct Case {
    const char* what;
    std::string draft;
    bool sent;
    size_t want_count, want_selected;
  };
  const Case cases[] = {
      {"blank: reused", "", false, 1, 0},
      {"a draft of spaces is not blank", "   ", false, 2, 1},
      {"after a message", "", true, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dashboard d = fresh_dashboard();
    if (c.sent) {
      d.conversations[0].draft = "hello";
      ASSERT_TRUE(dashboard_send_draft(d));
    }
    // Set after the optional send, so in the last case the draft is empty and the sent message
    // alone is what stops the reuse.
    d.conversations[0].draft = c.draft;
    dashboard_new_conversation(d);
    EXPECT_EQ(d.conversations.size(), c.want_count);
    EXPECT_EQ(d.selected_conversation, c.want_selected);
    EXPECT_EQ(d.conversations.back().id, 0u);
    EXPECT_EQ(d.view, DashboardView::Conversation);
  }
}

TEST(DashboardState, SelectingProjectsAndPickingConversations) {
  Dashboard d = fresh_dashboard();
  d.projects = {"Personal", "Work", "Home"};
  d.conversations.resize(5);
  // Gives the project indices 0, 1, 0, 0, 1, so project 1 owns conversations 1 and 4, and the
  // later of them is expected.
  for (size_t i = 0; i < 5; ++i) d.conversations[i].id = (i == 1 || i == 4) ? 1 : 0;
  dashboard_select_conversation(d, 1);
  EXPECT_EQ(d.selected_conversation, 4u);  // the most recent of the project
  // No conversation belongs to project 2, so selecting it appends one. It lands at index 5 and
  // carries the project's index as its id.
  dashboard_select_conversation(d, 2);
  EXPECT_EQ(d.conversations.size(), 6u);
  EXPECT_EQ(d.selected_conversation, 5u);
  EXPECT_EQ(d.conversations[5].id, 2u);
  EXPECT_EQ(d.conversations[5].title, "New conversation");
  // With true, the conversation's project becomes the selected one: conversation 1 has id 1.
  dashboard_pick_conversation(d, 1, true);
  EXPECT_EQ(d.selected_project, 1u);
  // Moved off the conversation view first, so the last check shows that picking a row switches
  // back to it.
  d.view = DashboardView::Canvas;
  dashboard_pick_conversation(d, 0, false);  // a history row keeps the project
  EXPECT_EQ(d.selected_project, 1u);
  EXPECT_EQ(d.view, DashboardView::Conversation);
}

// The message is the draft with its outer whitespace trimmed and its inner line breaks kept. The
// title is the first line of that, cut to 48 characters, without the carriage return of a CRLF.
TEST(DashboardState, SendingNamesTheConversationFromItsFirstLine) {
  // Thirty one-byte and thirty two-byte characters: 60 characters in 90 bytes. The 48 that fit the
  // title take 72 bytes, so a limit counted in bytes would give a shorter title.
  const std::string sixty = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += (i % 2) ? "\xc3\xa9" : "a";  // é: two bytes
    return s;
  }();
  struct Case {
    const char* what;
    std::string draft;
    bool sends;
    std::string title, message;
  };
  // In the emoji row 47 letters come first, so the emoji is character 48 and the last one kept.
  // The title is then 51 bytes long, and a cut at byte 48 would split the emoji's four bytes.
  const Case cases[] = {
      {"blank", " \n\r\n  ", false, "New conversation", ""},
      {"crlf", "  first line\r\nsecond\n", true, "first line", "first line\r\nsecond"},
      {"60 accented characters", sixty, true, std::string(take_chars(sixty, 48)), sixty},
      {"an emoji across the cut", std::string(47, 'x') + "\xf0\x9f\x98\x80" + "yz", true,
       std::string(47, 'x') + "\xf0\x9f\x98\x80", std::string(47, 'x') + "\xf0\x9f\x98\x80" + "yz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dashboard d = fresh_dashboard();
    d.conversations[0].draft = c.draft;
    EXPECT_EQ(dashboard_send_draft(d), c.sends);
    const DashboardConversation& conv = d.conversations[0];
    EXPECT_EQ(conv.title, c.title);
    EXPECT_TRUE(is_valid_utf8(conv.title));
    EXPECT_LE(char_count(conv.title), 48u);
    if (c.sends) {
      EXPECT_EQ(conv.messages, std::vector<std::string>{c.message});
      EXPECT_TRUE(conv.draft.empty());
    } else {
      // A refused draft stays as it was typed, whitespace included, and adds no message.
      EXPECT_TRUE(conv.messages.empty());
      EXPECT_EQ(conv.draft, c.draft);
    }
  }
  // The second message never renames.
  Dashboard d = fresh_dashboard();
  d.conversations[0].draft = "one";
  dashboard_send_draft(d);
  d.conversations[0].draft = "two";
  dashboard_send_draft(d);
  EXPECT_EQ(d.conversations[0].title, "one");
  EXPECT_EQ(d.conversations[0].messages.size(), 2u);
}

// Checks the name taken from each path, then drops the whole list at once. Attachments are
// compared by name only, so files from different folders with the same name count as one.
TEST(DashboardState, DroppedFilesKeptByNameOnce) {
  struct Case {
    std::string path, name;
  };
  // A trailing slash is ignored, so a folder gives its own name. The lone byte E9 is not valid
  // UTF-8 and becomes the replacement character, EF BF BD. The root and a path ending in .. have
  // no usable last part and fall back to "Attachment".
  const Case cases[] = {
      {"/home/u/report.pdf", "report.pdf"},
      {"/tmp/other/report.pdf", "report.pdf"},  // same name from another folder: already there
      {"/no/such/dir/notes.txt", "notes.txt"},  // never opened, so it needn't exist
      {"/home/u/folder/", "folder"},
      {"/home/u/caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
      {"/", "Attachment"},
      {"/home/..", "Attachment"},
  };
  Dashboard d = fresh_dashboard();
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    EXPECT_EQ(dropped_file_name(c.path), c.name) << c.path;
    paths.push_back(c.path);
  }
  dashboard_attach_dropped(d, paths);
  dashboard_attach_dropped(d, paths);  // dropping again adds nothing
  // Seven paths leave five names in the order they first appeared: the second report.pdf and the
  // second "Attachment" are dropped.
  EXPECT_EQ(d.attachments, (std::vector<std::string>{"report.pdf", "notes.txt", "folder", "caf\xef\xbf\xbd.txt",
                                                     "Attachment"}));
}

TEST(DashboardState, ProjectsAreCreatedWithTrimmedNamesOnly) {
  struct Case {
    std::string input;
    bool created;
    std::string name;
  };
  const Case cases[] = {{"  Garden plans \n", true, "Garden plans"}, {" \t\n", false, ""}, {"", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dashboard d = fresh_dashboard();
    d.project_dialog_open = true;
    d.project_name_input = c.input;
    EXPECT_EQ(dashboard_create_project(d), c.created);
    // "Personal" holds index 0, so the new project is 1 and becomes the selected one. It also gets
    // a conversation of its own: the blank one already there belongs to project 0 and is not
    // reused.
    if (c.created) {
      EXPECT_EQ(d.projects.back(), c.name);
      EXPECT_EQ(d.selected_project, 1u);
      EXPECT_EQ(d.conversations.size(), 2u);
      EXPECT_EQ(d.conversations[d.selected_conversation].id, 1u);
      EXPECT_TRUE(d.project_name_input.empty());
      EXPECT_FALSE(d.project_dialog_open);
    } else {
      // A name that is empty after trimming creates nothing, and the field keeps what was typed.
      EXPECT_EQ(d.projects.size(), 1u);
      EXPECT_EQ(d.project_name_input, c.input);
    }
  }
}

}  // namespace
