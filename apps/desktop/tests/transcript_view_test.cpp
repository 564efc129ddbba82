// The transcript view through the headless driver, on a Desk whose
// transcripts are set directly: scrolling and following, groups and steps,
// answers, copies and links, the height cache, idling, bad input and the
// pictures (transcript.png, transcript-live.png).
#include "desk/chat/transcript_view.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "desk/chat/entry_cards.h"
#include "desk/chat/todo_panel.h"
#include "desk/chat/tool_groups.h"
#include "desk/chat/markdown_line.h"
#include "desk/mod/desk.h"
#include "desk/mod/run.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "gui/rich_text.h"
#include "support/pixels.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

TranscriptEntry tool(std::string name, json input, std::optional<std::string> output = "done", bool expanded = false) {
  return entry::Tool{.name = std::move(name), .input = std::move(input), .output = std::move(output),
                     .expanded = expanded};
}
std::string numbered_lines(size_t n) {
  std::string s;
  for (size_t i = 1; i <= n; ++i) s += fmt::format("line {}\n", i);
  return s;
}
bool blue(Color32 c) { return c.b > c.r + 40; }

class TranscriptViewTest : public brinvel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    open({900, 700});
  }
  void open(Vec2 size) {
    auto created = Headless::create(HeadlessOptions{.size = size, .clear = Color32::grey(32)});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  DeskSession& add_session(std::vector<TranscriptEntry> entries, bool code = false) {
    std::vector<DeskSession>& list = code ? desk.code_sessions : desk.chats;
    list.emplace_back();
    list.back().transcript = std::move(entries);
    list.back().code = code;
    return list.back();
  }
  DeskSession& session() { return is_code ? desk.code_sessions[index] : desk.chats[index]; }
  float x0() const { return rect.center().x - column / 2; }
  void frame() {
    h->advance(0.02);
    h->frame(app);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  std::optional<WidgetInfo> widget(std::string_view label) { return h->find(label); }
  // The height a fresh cache gives the same content: the followed offset
  // with every cached height dropped.
  float fresh_offset() {
    auto kept = std::exchange(desk.transcript_heights, {});
    frame();
    const float fresh = desk.transcript_scroll;
    return fresh;
  }

  std::unique_ptr<Headless> h;
  Desk desk;
  Rect rect{50, 40, 850, 640};
  float column = 700;
  float appear = 1;
  bool is_code = false;
  size_t index = 0;
  Headless::App app = [this](Ui& ui) {
    desk.now = h->time();
    transcript_view(desk, ui, rect, column, appear, is_code, index);
  };
};

}  // namespace

TEST_F(TranscriptViewTest, ScrollingAndFollowing) {
  // An empty transcript is 40 high, 70 while busy: over a 50-point view the followed offset tells.
  rect = Rect(50, 40, 850, 90);
  DeskSession& s = add_session({});
  h->move({400, 60});
  frames(2);
  EXPECT_EQ(desk.transcript_scroll, 0);
  s.busy = true;
  frames(2);
  EXPECT_EQ(desk.transcript_scroll, 20);
  // The trailing busy mark at (x0 + 10, top + 26) once fully appeared.
  rect = Rect(50, 40, 850, 640);
  frames(2);
  bool found = false;
  for (float dx = -8; dx <= 8; dx += 1)
    for (float dy = -8; dy <= 8; dy += 1) found = found || blue(h->pixel({x0() + 10 + dx, rect.top() + 26 + dy}));
  EXPECT_TRUE(found);
  // An approval waiting for its answer takes the mark away.
  s.pending_reply = ReplySender<bool>(make_reply<bool>());
  frames(2);
  for (float dx = -8; dx <= 8; dx += 1) EXPECT_FALSE(blue(h->pixel({x0() + 10 + dx, rect.top() + 26}))) << dx;
  s.pending_reply.reset();
  s.busy = false;

  // Content shorter than the view: offset 0 whatever the wheel does.
  s.transcript = {entry::Notice{"short"}};
  for (float wheel : {-300.0f, 300.0f, -5.0f}) {
    h->scroll({0, wheel});
    frame();
    EXPECT_EQ(desk.transcript_scroll, 0) << wheel;
  }

  // Long content: up 2 points keeps following, 3 points stops it while output grows below.
  for (int i = 0; i < 200; ++i) s.transcript.push_back(entry::Notice{fmt::format("notice {}", i)});
  desk.transcript_follow = true;
  frames(2);
  const float bottom = desk.transcript_scroll;
  EXPECT_GT(bottom, 1000);
  const std::pair<float, bool> steps[] = {{2, true}, {3, false}, {-1, true}, {40, false}};
  for (const auto& [wheel, follows] : steps) {
    SCOPED_TRACE(wheel);
    desk.transcript_follow = true;
    frames(1);
    const float max_before = desk.transcript_scroll;
    h->scroll({0, wheel});
    frame();
    EXPECT_EQ(desk.transcript_follow, follows);
    const float offset = desk.transcript_scroll;
    EXPECT_FLOAT_EQ(offset, follows ? max_before : max_before - wheel);
    s.transcript.push_back(entry::Notice{"more output below"});
    frames(2);
    if (follows) EXPECT_GT(desk.transcript_scroll, offset);  // pinned to the new bottom
    else EXPECT_FLOAT_EQ(desk.transcript_scroll, offset);    // standing still while the bottom moves on
  }
}

TEST_F(TranscriptViewTest, ScrolledFarDownTheFirstVisibleRowStandsWhereTheHeightsPutIt) {
  std::vector<TranscriptEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back(entry::Notice{fmt::format("notice {} with some words", i)});
  entries.push_back(entry::Approval{"shell", {{"command", "make"}}, 2});
  for (int i = 0; i < 50; ++i) entries.push_back(entry::Notice{"after"});
  add_session(std::move(entries));
  desk.transcript_follow = false;
  float above = 0;
  h->frame([&](Ui& ui) {
    above = 0;
    for (int i = 0; i < 300; ++i) above += entry_height(ui.painter(), session().transcript[i], column, false, false);
  });
  desk.transcript_scroll = above - 200;
  frames(3);
  EXPECT_FALSE(desk.transcript_follow);
  const auto allow = widget("Allow");
  ASSERT_TRUE(allow);
  const float y = rect.top() - desk.transcript_scroll + 14 + above;
  EXPECT_NEAR(allow->rect.min.y, y + 30 - 15, 0.01f);
  EXPECT_NEAR(allow->rect.min.x, x0() + column - 86, 0.01f);
}

TEST_F(TranscriptViewTest, GroupsAndSteps) {
  auto turn = [] {
    return std::vector<TranscriptEntry>{
        entry::User{"Read the file and run the tests"},
        entry::Assistant{"Let me look.", ""},
        tool("read_file", {{"path", "src/a.txt"}}, numbered_lines(41)),
        tool("shell", {{"command", "make test"}}, numbered_lines(40)),
        entry::Approval{"shell", {{"command", "rm -rf build"}}, 2},
    };
  };
  add_session(turn());
  h->move({5, 5});
  frames(2);
  const auto allow_y = [&] { return widget("Allow")->rect.min.y + desk.transcript_scroll; };
  const float collapsed = allow_y();
  ASSERT_TRUE(h->click_label("Read 1 file, ran 1 command", app));
  frames(1);
  EXPECT_TRUE(desk.expanded_groups.at(GroupKey{session().uid, false, 2}));
  EXPECT_FLOAT_EQ(allow_y() - collapsed, 54 + 36 + 36 - 42);

  // A finished step unfolds in the frame of its click: the panel is drawn already.
  ASSERT_TRUE(widget("Read a.txt"));
  ASSERT_TRUE(h->click_label("Read a.txt", app));
  EXPECT_TRUE(std::get<entry::Tool>(session().transcript[2]).expanded);
  const Rect step = widget("Read a.txt")->rect;
  expect_color(h->pixel({step.left() + 10, step.top() + 44}), Color32::grey(22));
  frames(1);
  EXPECT_FLOAT_EQ(allow_y() - collapsed, 54 + (18 * 41 + 82) + 36 - 42);
  // 40 lines take 40 rows.
  ASSERT_TRUE(h->click_label("Ran make test", app));
  frames(1);
  EXPECT_FLOAT_EQ(allow_y() - collapsed, 54 + (18 * 41 + 82) + (18 * 40 + 82) - 42);

  // The wheel scrolls the view over its own widgets too: here, over a step.
  desk.transcript_follow = false;
  desk.transcript_scroll -= 300;
  frames(1);
  const float offset = desk.transcript_scroll;
  auto over_step = widget("Ran make test");
  if (!over_step || !rect.contains(over_step->rect.center())) over_step = widget("Read a.txt");
  ASSERT_TRUE(over_step && rect.contains(over_step->rect.center()));
  h->move(over_step->rect.center());
  frames(1);
  h->scroll({0, 30});
  frames(1);
  EXPECT_FLOAT_EQ(desk.transcript_scroll, offset - 30);
  h->move({5, 5});
  desk.transcript_follow = true;

  // A running step cannot unfold.
  session().transcript.push_back(entry::User{"again"});
  session().transcript.push_back(tool("shell", {{"command", "sleep 9"}}, std::nullopt));
  session().busy = true;
  frames(2);
  ASSERT_TRUE(h->click_label("Running sleep 9", app));  // the live group's header
  frames(1);
  ASSERT_TRUE(h->click_label("Running sleep 9", app));  // the step inside it
  frames(1);
  EXPECT_FALSE(std::get<entry::Tool>(session().transcript.back()).expanded);
}

TEST_F(TranscriptViewTest, GroupStatesBelongToTheirSessions) {
  auto turn = [] {
    return std::vector<TranscriptEntry>{entry::User{"go"}, tool("read_file", {{"path", "a.txt"}}),
                                        entry::Assistant{"Done.", ""}};
  };
  add_session(turn());
  add_session(turn(), true);
  h->move({5, 5});
  frames(2);
  ASSERT_TRUE(h->click_label("Read 1 file", app));
  frames(1);
  EXPECT_TRUE(widget("Read a.txt"));
  // The code session at the same index keeps its own, collapsed state.
  is_code = true;
  frames(2);
  EXPECT_FALSE(widget("Read a.txt"));
  // A new chat put first moves the open chat to index 1; its group stays open there, and only there.
  is_code = false;
  desk.chats.insert(desk.chats.begin(), DeskSession{});
  desk.chats.front().transcript = turn();
  index = 1;
  frames(2);
  EXPECT_TRUE(widget("Read a.txt"));
  index = 0;
  frames(2);
  EXPECT_FALSE(widget("Read a.txt"));
  // Deleting the new chat brings the open one back to index 0, still open.
  desk.chats.erase(desk.chats.begin());
  frames(2);
  EXPECT_TRUE(widget("Read a.txt"));
}

TEST_F(TranscriptViewTest, AllowReachesTheWaitingWorker) {
  DeskSession& s = add_session({entry::User{"clean up"}, tool("shell", {{"command", "ls"}}),
                                entry::Approval{"shell", {{"command", "rm -rf build"}}, 2}});
  s.busy = true;
  Reply<bool> reply = make_reply<bool>();
  s.pending_reply = ReplySender<bool>(reply);
  std::optional<bool> refused;
  std::thread worker([&] { refused = reply->recv(); });
  h->move({5, 5});
  frames(2);
  h->advance(APPROVAL_ARM_SECONDS);
  ASSERT_TRUE(h->click_label("Allow", app));
  worker.join();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(std::get<entry::Approval>(s.transcript[2]).answer, 1);
  EXPECT_FALSE(s.pending_reply);
  frames(1);
  EXPECT_FALSE(widget("Allow"));
}

// The reply's next call is asked for as soon as one is answered, and its card
// takes the answered card's place: the second click of a double click on
// Allow lands on it and must not allow a call the user never saw.
TEST_F(TranscriptViewTest, ADoubleClickOnAllowAnswersOnlyTheCardItWasMeantFor) {
  std::vector<TranscriptEntry> t;
  for (int i = 0; i < 30; ++i) {
    t.push_back(entry::User{fmt::format("hello {}", i)});
    t.push_back(entry::Assistant{"reply line", ""});
  }
  t.push_back(tool("write_file", {{"path", "notes.txt"}}, std::nullopt));
  t.push_back(entry::Approval{"write_file", {{"path", "notes.txt"}}, 2});
  DeskSession& s = add_session(std::move(t));
  s.busy = true;
  desk.transcript_follow = true;
  Reply<bool> first = make_reply<bool>();
  s.pending_reply = ReplySender<bool>(first);
  h->move({5, 5});
  frames(3);
  h->advance(APPROVAL_ARM_SECONDS);
  const auto allow = widget("Allow");
  ASSERT_TRUE(allow);
  const Vec2 at = allow->rect.center();
  h->click_at(at, app);
  ASSERT_EQ(first->recv(), std::optional<bool>(false));  // allowed

  s.transcript.push_back(tool("shell", {{"command", "rm -rf ~/Documents"}}, std::nullopt));
  s.transcript.push_back(entry::Approval{"shell", {{"command", "rm -rf ~/Documents"}}, 2});
  Reply<bool> next = make_reply<bool>();
  s.pending_reply = ReplySender<bool>(next);
  frame();
  ASSERT_TRUE(widget("Allow"));
  ASSERT_NEAR(widget("Allow")->rect.center().y, at.y, 1.0f);  // where the first card's was
  h->click_at(at, app);
  EXPECT_TRUE(s.pending_reply) << "the second click answered the next call";

  // Once the card has been there a moment, Allow answers it.
  h->advance(APPROVAL_ARM_SECONDS);
  frame();
  h->click_at(widget("Allow")->rect.center(), app);
  EXPECT_FALSE(s.pending_reply);
  EXPECT_EQ(next->recv(), std::optional<bool>(false));
}

TEST_F(TranscriptViewTest, CopyAndLinks) {
  const std::string reply = "# Result\n\nSee [the docs](https://example.org/docs) or [a file](file:///etc/passwd),\n"
                            "[a script](javascript:alert) and [settings](chrome://settings).";
  add_session({entry::User{"where?"}, entry::Assistant{reply, ""}});
  h->move({5, 5});
  frames(2);
  ASSERT_TRUE(h->click_label("Copy", app));
  EXPECT_EQ(h->output().copied_text, reply);
  EXPECT_EQ(desk.notice, "Copied");

  frames(1);
  const std::vector<LinkArea> areas = link_areas();
  ASSERT_EQ(areas.size(), 4u);
  struct Case {
    const char* target;
    bool opens;
  };
  const Case cases[] = {{"https://example.org/docs", true},
                        {"file:///etc/passwd", false},
                        {"javascript:alert", false},
                        {"chrome://settings", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto area = std::find_if(areas.begin(), areas.end(), [&](const LinkArea& a) { return a.target == c.target; });
    ASSERT_NE(area, areas.end());
    desk.browser.open = false;
    desk.browser.target_url.clear();
    h->move(area->rect.center());
    frame();
    EXPECT_EQ(h->output().cursor == CursorIcon::PointingHand, c.opens);
    h->press();
    frame();
    h->release();
    frame();
    EXPECT_EQ(desk.browser.open, c.opens);
    EXPECT_EQ(desk.browser.target_url, c.opens ? c.target : "");
  }
}

// A link opens only when the press and the release both land on it.
TEST_F(TranscriptViewTest, ALinkOpensOnlyOnAClickPressedAndReleasedOnIt) {
  add_session({entry::User{"where?"}, entry::Assistant{"See https://example.org/a then https://example.org/b", ""}});
  h->move({5, 5});
  frames(2);
  std::map<std::string, Vec2> at;
  for (const LinkArea& a : link_areas()) at[a.target] = a.rect.center();
  ASSERT_EQ(at.size(), 2u);
  const Vec2 blank{x0() + 5, rect.bottom() - 20};
  struct Case {
    const char* what;
    Vec2 press, release;
    std::string opens;
  };
  const Case cases[] = {
      {"pressed beside, released on a", blank, at["https://example.org/a"], ""},
      {"pressed on a, released beside", at["https://example.org/a"], blank, ""},
      {"pressed on a, released on b", at["https://example.org/a"], at["https://example.org/b"], ""},
      {"pressed and released on b", at["https://example.org/b"], at["https://example.org/b"], "https://example.org/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desk.browser.open = false;
    desk.browser.target_url.clear();
    h->move(c.press);
    frame();
    h->press();
    frame();
    h->move(c.release);
    frame();
    h->release();
    frame();
    EXPECT_EQ(desk.browser.open, !c.opens.empty());
    EXPECT_EQ(desk.browser.target_url, c.opens);
  }
}

TEST_F(TranscriptViewTest, HeightCache) {
  std::vector<TranscriptEntry> entries;
  for (int i = 0; i < 40; ++i) {
    entries.push_back(entry::User{fmt::format("Question {}", i)});
    entries.push_back(entry::Assistant{fmt::format("## Answer {}\n\nSome **words** and a list:\n- one\n- two\n", i), ""});
  }
  entries.push_back(entry::User{"last"});
  entries.push_back(tool("shell", {{"command", "make"}}, std::nullopt));
  entries.push_back(entry::Approval{"shell", {{"command", "rm x"}}, 2});
  entries.push_back(entry::Assistant{"Working on it", ""});
  DeskSession& s = add_session(std::move(entries));
  s.busy = true;
  h->move({5, 5});
  frames(3);
  desk.expanded_groups[GroupKey{s.uid, false, 81}] = true;
  frames(2);
  Context& ctx = h->ctx();
  auto measured = [&] { return transcript_heights(desk, s).measured; };

  // Nothing changed: nothing measured, nothing laid out.
  const uint64_t layouts = text_layout_stats(ctx).layouts, before = measured();
  frames(3);
  EXPECT_EQ(text_layout_stats(ctx).layouts, layouts);
  EXPECT_EQ(measured(), before);

  // A growing reply is measured again, alone.
  std::get<entry::Assistant>(s.transcript.back()).text += " and more words";
  frame();
  EXPECT_EQ(measured(), before + 1);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"a tool result for an earlier entry",
       [&] {
         apply_agent_event(s.transcript, s.todos,
                           AgentEvent(brinvel::event::ToolResult{.is_error = true, .id = "", .output = numbered_lines(12)}),
                           ErrorSource::OtherService);
       }},
      {"an answer", [&] { answer_approval(s, true); }},
      {"a toggle", [&] { std::get<entry::Tool>(s.transcript[81]).expanded = false; }},
      {"a reload with texts of equal length",
       [&] {
         for (TranscriptEntry& e : s.transcript)
           if (auto* a = std::get_if<entry::Assistant>(&e)) a->text = std::string(a->text.size(), 'w') ;
         ++s.transcript_generation;
       }},
      {"a new width", [&] { column = 520; }},
      {"an atlas rebuild", [&] { ctx.set_zoom_factor(1.25f); }},
      {"the end of the turn", [&] { s.busy = false; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    frames(1);
    c.apply();
    frames(2);
    // Rows far from the band keep their last heights a few frames after a width or font change.
    for (int i = 0; i < 100 && !transcript_heights(desk, s).stale.empty(); ++i) frame();
    frame();
    const float cached = desk.transcript_scroll;
    EXPECT_FLOAT_EQ(cached, fresh_offset());
  }
}

TEST_F(TranscriptViewTest, IdleFramesAskForNothing) {
  DeskSession& s = add_session({entry::User{"hi"}, entry::Assistant{"Hello! **Done**.", ""},
                                tool("read_file", {{"path", "a"}}), entry::Assistant{"Closing words.", ""}});
  h->leave();
  h->settle(app, 30);
  frames(2);
  EXPECT_FALSE(h->output().repaint_after && *h->output().repaint_after == 0);
  s.busy = true;
  s.transcript.push_back(tool("shell", {{"command", "make"}}, std::nullopt));
  frames(2);
  ASSERT_TRUE(h->output().repaint_after);
  EXPECT_LT(*h->output().repaint_after, 0.1);
}

TEST_F(TranscriptViewTest, BadInputIsDrawnWithFiniteHeights) {
  std::string invalid = "valid \xff\xfe bytes \xc3\x28 and more\n";
  std::string one_line(5 << 20, 'x');
  DeskSession& s = add_session({
      entry::User{std::string(1 << 20, 'u')},
      entry::Assistant{std::string(1 << 20, 'a'), ""},
      tool("shell", {{"command", one_line}}, one_line, true),
      tool("shell", {{"command", "yes"}}, numbered_lines(100000), true),
      tool("read_file", {{"path", "x"}}, invalid, true),
      entry::Approval{"shell", json::array({1, 2}), 2},
      entry::Approval{"mcp__x__y", json("text"), 1},
  });
  for (int i = 0; i < 500; ++i) s.todos.push_back({fmt::format("{}", i), i % 2 ? "pending" : "in_progress", "todo"});
  s.busy = true;
  s.turn_start = 1e9;
  desk.expanded_groups[GroupKey{s.uid, false, 2}] = true;
  frames(3);
  EXPECT_TRUE(std::isfinite(desk.transcript_scroll));
  for (float off : {0.0f, 500.0f, 20000.0f}) {
    desk.transcript_follow = false;
    desk.transcript_scroll = off;
    const uint64_t glyphs = text_layout_stats(h->ctx()).glyphs;
    frames(2);
    EXPECT_TRUE(std::isfinite(desk.transcript_scroll));
    // A screen holds a few thousand glyphs; the megabyte lines are cut before layout.
    if (off == 20000.0f) {
      EXPECT_LT(text_layout_stats(h->ctx()).glyphs - glyphs, 60000u);
    }
  }
  // The 5 MB line as the live label and as an expanded step.
  desk.transcript_follow = true;
  s.transcript.push_back(entry::User{"more"});
  s.transcript.push_back(tool("shell", {{"command", one_line}}, std::nullopt));
  frames(2);
  const uint64_t glyphs = text_layout_stats(h->ctx()).glyphs;
  desk.now += 1;
  frames(2);
  EXPECT_LT(text_layout_stats(h->ctx()).glyphs - glyphs, 20000u);
}

TEST_F(TranscriptViewTest, Picture) {
  DeskSession& s = add_session({
      entry::User{"Please write the notes file and check it."},
      entry::Assistant{"I'll write it first.", ""},
      tool("write_file", {{"path", "docs/notes.txt"}, {"content", "one\ntwo\nthree\n"}}, "Wrote 3 lines to notes.txt\nok",
           true),
      tool("shell", {{"command", "wc -l docs/notes.txt"}}, "3 docs/notes.txt"),
      entry::Approval{"shell", {{"command", "rm -rf build"}}, 2},
      entry::Approval{"web_fetch", {{"url", "https://example.org"}}, 1},
      entry::Notice{"Context compacted to make room."},
      entry::Error{"The model service refused the request."},
  });
  desk.expanded_groups[GroupKey{s.uid, false, 2}] = true;
  h->move({5, 5});
  frames(3);
  ASSERT_TRUE(write_png("transcript.png", h->screenshot()));

  // The output panel, clear of its text, is black at alpha 80 over the ground.
  const auto step = widget("Created notes.txt");
  ASSERT_TRUE(step);
  expect_color(h->pixel({step->rect.left() + 10, step->rect.top() + 44}), Color32::grey(22));
  expect_color(h->pixel({step->rect.right() - 20, step->rect.top() + 40}), Color32::grey(22));
  // The group's frame: its left edge, 1 point of grey 52.
  const auto header = widget("Created 1 file, ran 1 command");
  ASSERT_TRUE(header);
  const float row_top = header->rect.top() - 3;
  expect_color(h->pixel({x0() + 24.5f, row_top + 38 + 12}), Color32::grey(52), 6);
  // The pending card's fill, below its buttons.
  const auto allow = widget("Allow");
  ASSERT_TRUE(allow);
  expect_color(h->pixel({x0() + column - 170, allow->rect.bottom() + 5}), Color32::grey(38));
}

TEST_F(TranscriptViewTest, LivePicture) {
  DeskSession& s = add_session({entry::User{"Plan the work and run the tests"},
                                tool("todo_list", {{"todos", json::array()}}),
                                tool("shell", {{"command", "npm test"}}, std::nullopt)});
  s.busy = true;
  s.turn_start = 0;
  s.todos = {{"1", "completed", "Read the code"},
             {"2", "in_progress", "Run the tests"},
             {"3", "pending", "Fix what fails"},
             {"4", "cancelled", "Rewrite everything"}};
  app = [this](Ui& ui) {
    desk.now = 0;
    transcript_view(desk, ui, rect, column, 1, false, 0);
  };
  h->move({5, 5});
  frames(3);
  ASSERT_TRUE(write_png("transcript-live.png", h->screenshot()));

  float user = 0;
  h->frame([&](Ui& ui) {
    app(ui);
    user = entry_height(ui.painter(), s.transcript[0], column, false, false);
  });
  const float top = rect.top() + 14 + user;  // the todo panel's top
  auto row = [&](int i) { return Vec2(x0() + 22, top + TODO_FIRST_ROW + TODO_ROW_PITCH * static_cast<float>(i)); };
  auto any_pixel = [&](Vec2 c, float r, const std::function<bool(Color32)>& fits) {
    for (float dx = -r; dx <= r; dx += 1)
      for (float dy = -r; dy <= r; dy += 1)
        if (fits(h->pixel({c.x + dx, c.y + dy}))) return true;
    return false;
  };
  // Completed: the disc 5 points left of its centre.
  expect_color(h->pixel({row(0).x - 5, row(0).y}), Color32::grey(120));
  // In progress: a lit piece of the busy mark.
  EXPECT_TRUE(any_pixel(row(1), 7, blue));
  // Open and cancelled: a dash of the ring, where the first dash starts.
  for (int i : {2, 3}) {
    int best = 0;
    for (float dy = 0; dy <= 2; dy += 1) best = std::max<int>(best, h->pixel({row(i).x + 6.5f, row(i).y + dy}).r);
    EXPECT_NEAR(best, 105, 15) << i;
  }
  // The live group's busy mark, right under the panel.
  const float group = top + TODO_ROW_PITCH * 4 + 36;
  EXPECT_TRUE(any_pixel(Vec2(x0() + 9, group + 18), 8, blue));
  EXPECT_TRUE(widget("Running npm test"));
}

// After a width change, rows far above the band keep their last heights and
// are measured again a slice a frame; the offset moves with them, so what
// shows stays in place, and in the end every height is what a fresh measure
// gives.
TEST_F(TranscriptViewTest, StaleHeightsFarAboveLandWithoutMovingTheView) {
  std::vector<TranscriptEntry> entries;
  for (int i = 0; i < 400; ++i) entries.push_back(entry::User{fmt::format("{} {}", i, std::string(300, 'w'))});
  entries.push_back(entry::Approval{"shell", {{"command", "make"}}, 2});
  for (int i = 0; i < 10; ++i) entries.push_back(entry::Notice{"below"});
  DeskSession& s = add_session(std::move(entries));
  h->move({5, 5});
  frames(2);
  // The approval in view, far from the top, not following.
  desk.transcript_follow = false;
  desk.transcript_scroll -= 200;
  frames(1);
  ASSERT_TRUE(widget("Allow"));
  column = 500;
  frames(1);
  ASSERT_FALSE(transcript_heights(desk, s).stale.empty());
  const float y = widget("Allow")->rect.top();
  int n = 0;
  for (; n < 200 && !transcript_heights(desk, s).stale.empty(); ++n) {
    frames(1);
    ASSERT_TRUE(widget("Allow"));
    EXPECT_NEAR(widget("Allow")->rect.top(), y, 0.01f) << n;
  }
  EXPECT_TRUE(transcript_heights(desk, s).stale.empty());
  const float offset = desk.transcript_scroll;
  desk.transcript_heights.clear();
  frames(1);
  EXPECT_NEAR(desk.transcript_scroll, offset, 0.01f);
  EXPECT_NEAR(widget("Allow")->rect.top(), y, 0.01f);
}
