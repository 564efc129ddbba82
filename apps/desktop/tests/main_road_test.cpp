// The main road in one process: BRINVEL_START=send:hello against a chat
// completions service on 127.0.0.1 that streams its reply; frames run until
// the turn is done. Also the desk's pictures, saved as PNG on every run.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "account.h"
#include "app.h"
#include "base/files.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/notices.h"
#include "desk/system/models.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "support/fake_http.h"
#include "support/pixels.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::sse_data;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

// The leading spaces belong to the pieces: joined with nothing between them they give "Hello from
// the model service.", the exact text the first test expects in the transcript and the session
// file.
const char* const REPLY_WORDS[] = {"Hello", " from", " the", " model", " service."};

// Builds the whole reply as one string of server-sent events: a content delta for each word, then
// an event with an empty delta, the finish reason and the usage, then the [DONE] line. SetUp cuts
// this string into pieces of 7, so the cuts fall without regard to where an event ends.
std::string completion_stream() {
  std::string s;
  for (const char* w : REPLY_WORDS)
    s += sse_data(json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", w}}}}})}});
  // The prompt_tokens value of 1200 is what the first test later reads back as the chat's
  // context_tokens; the two numbers must change together.
  s += sse_data(json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})},
                     {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 9}}}});
  s += "data: [DONE]\n\n";
  return s;
}

class MainRoadTest : public TempHomeTest {
 protected:
  void SetUp() override {
    // The base SetUp runs before the steps here and the base TearDown after them, so the
    // environment and token changes of this fixture stay inside the life of the temporary home.
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", server.url().c_str(), 1);
    ::unsetenv("BRINVEL_START");
    // The reset is done here and again in TearDown. One test writes a token and another depends on
    // having none, so token state must not pass between them.
    reset_account_token_for_tests();
    // Awkward pieces: the reader must put events together across reads.
    server.script("/api/desktop/v1/chat/completions",
                  {{.content_type = "text/event-stream", .chunks = brinvel::testing::split_every(completion_stream(), 7)}});
    server.script("/api/desktop/me", {{.body = R"({"name":"Ada","email":"ada@example.com","plan":{"name":"Plus"}})"}});
  }
  void TearDown() override {
    ::unsetenv("BRINVEL_URL");
    ::unsetenv("BRINVEL_START");
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  // A test sets BRINVEL_START, and writes the account if it needs one, before calling this,
  // because new_app already acts on the start command: the tests find a chat in place before any
  // frame has run.
  void open(Vec2 size = {884, 552}) {
    auto created = Headless::create({.size = size});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    app = std::make_unique<AppState>(new_app(h->ctx()));
  }
  // Moves the headless clock by 0.05 before drawing, so a test sets how much interface time passes
  // by its number of frames: ten calls make 0.5, whatever the real time taken.
  void frame() {
    h->advance(0.05);
    h->frame([this](Ui& ui) { app_update(*app, ui); });
  }
  // Frames until the first chat's turn is over (or 20 s of real time).
  bool run_until_done() {
    // The limit uses the real clock because the reply comes from a server over a socket, which the
    // simulated time of frame() does not hurry.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      frame();
      // The empty check must come first, since chats[0] may be read only when there is a chat.
      if (!app->desk->chats.empty() && !app->desk->chats[0].busy) return true;
      // The pause gives the stream real time to arrive between frames instead of spinning through
      // them.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Members are destroyed in reverse order: app goes first, then the headless window whose context
  // it was built from, then the server.
  FakeHttpServer server;
  std::unique_ptr<Headless> h;
  std::unique_ptr<AppState> app;
};

}  // namespace

TEST_F(MainRoadTest, SendHelloStreamsTheReplyIntoTheTranscript) {
  ASSERT_TRUE(write_account("bv_road_token"));
  ::setenv("BRINVEL_START", "send:hello", 1);
  open({1280, 800});
  ASSERT_EQ(app->screen, Screen::Desk);
  // No frame has run yet, so the chat and the view on it come from new_app itself.
  ASSERT_EQ(app->desk->chats.size(), 1u);
  EXPECT_EQ(app->desk->view, (DeskView{view_kind::CHAT, 0}));
  ASSERT_TRUE(run_until_done());
  for (int i = 0; i < 10; ++i) frame();  // the view settles after its transition

  const DeskSession& chat = app->desk->chats[0];
  EXPECT_FALSE(chat.busy);
  ASSERT_TRUE(chat.id);
  // regex_match has to cover the whole id: digits, a dash and exactly four lowercase hex digits.
  EXPECT_TRUE(std::regex_match(*chat.id, std::regex("[0-9]+-[0-9a-f]{4}")));
  // This check is fatal because the next lines index both entries. std::get then also proves the
  // kind of each entry, as it throws when the variant holds another type.
  ASSERT_EQ(chat.transcript.size(), 2u);
  EXPECT_EQ(std::get<entry::User>(chat.transcript[0]).text, "hello");
  EXPECT_EQ(std::get<entry::Assistant>(chat.transcript[1]).text, "Hello from the model service.");
  EXPECT_EQ(chat.context_tokens, 1200u);

  // desk.json holds the one chat in its stored layout.
  const std::string want = "[\n  {\n    \"cwd\": \"" + (home() / "chats").string() + "\",\n    \"id\": \"" + *chat.id +
                           "\",\n    \"kind\": \"chat\",\n    \"parent\": null,\n    \"remote\": false,\n"
                           "    \"starred\": false,\n    \"title\": \"hello\"\n  }\n]";
  // The comparison is byte for byte, so it fixes the order of the keys, the indent of two spaces
  // and the lack of a final newline, besides the values. The title is the message that was sent.
  EXPECT_EQ(read_file_bytes(home() / "desk.json").value_or(""), want);

  // The session file holds the user message and the reply.
  auto lines = read_file_bytes(home() / "sessions" / (*chat.id + ".jsonl"));
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find(R"({"content":"hello","role":"user"})"), std::string::npos) << *lines;
  EXPECT_NE(lines->find("Hello from the model service."), std::string::npos) << *lines;

  // The request carried the bearer token and row 0's model id.
  std::vector<brinvel::testing::CapturedRequest> completions;
  // Requests to other paths, such as the profile, may be in the list too. Only the completions are
  // counted, and exactly one means that the turn was not sent twice.
  for (auto& r : server.requests())
    if (r.path == "/api/desktop/v1/chat/completions") completions.push_back(r);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].header("authorization"), "Bearer bv_road_token");
  auto body = parse_json(completions[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->value("model", ""), std::string(MODELS[0].id));

  // The streamed text shows in the transcript band, left of the user's bubble.
  const ImageRgba shot = h->screenshot();
  (void)write_png("desk-chat.png", shot);
  // Counts pixels with red above 150 in a band from x 300 to 1199 and y 60 to 299. The test asks
  // only for more than 40, so it does not depend on the exact shapes of the glyphs.
  int light = 0;
  for (int y = 60; y < 300; ++y)
    for (int x = 300; x < 1200; ++x) light += shot.at(x, y).r > 150;
  EXPECT_GT(light, 40) << "no text in the transcript";
}

// A turn that creates a file and then answers in
// Markdown: the transcript shows the tool group and the final reply's copy
// button, and the session file holds the call, its result and the answer.
TEST_F(MainRoadTest, AToolGroupAndAMarkdownReply) {
  // With no finish argument the default nullptr becomes JSON null, which marks an event in the
  // middle of the stream; the last event passes "tool_calls" or "stop".
  auto chunk = [](json delta, json finish = nullptr) {
    return sse_data(json{{"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}});
  };
  // The arguments travel as a string of JSON inside the JSON event, hence args.dump() below. The
  // pieces of 13 then cut through the escaped text as well.
  const json args = {{"path", "notes.txt"}, {"content", "one\ntwo\n"}};
  const std::string call = chunk({{"tool_calls", json::array({{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                                                               {"function", {{"name", "write_file"}, {"arguments", args.dump()}}}}})}}) +
                           chunk(json::object(), "tool_calls") + "data: [DONE]\n\n";
  const std::string answer_text = "# Notes written\n\n```python\nprint(\"two lines\")\n```\n\n| File | Lines |\n|---|---|\n| notes.txt | 2 |\n";
  const std::string answer = chunk({{"content", answer_text}}) + chunk(json::object(), "stop") + "data: [DONE]\n\n";
  // One turn takes two requests here: the first reply asks for write_file, and the second, sent
  // once the tool has run, carries the answer. The order of the two entries matters.
  server.script("/api/desktop/v1/chat/completions",
                {{.content_type = "text/event-stream", .chunks = brinvel::testing::split_every(call, 13)},
                 {.content_type = "text/event-stream", .chunks = brinvel::testing::split_every(answer, 13)}});
  ASSERT_TRUE(write_account("bv_road_token"));
  ::setenv("BRINVEL_START", "send:write the notes", 1);
  open({1280, 800});
  ASSERT_EQ(app->desk->chats.size(), 1u);
  auto app_frame = [this](Ui& ui) { app_update(*app, ui); };
  ASSERT_TRUE(run_until_done());
  h->move({5, 400});
  for (int i = 0; i < 10; ++i) frame();
  (void)write_png("desk-tool-group.png", h->screenshot());

  const DeskSession& chat = app->desk->chats[0];
  // The call named only "notes.txt", so this also shows that a relative path is resolved against
  // the chat's folder, home/chats.
  EXPECT_EQ(read_file_bytes(home() / "chats" / "notes.txt").value_or(""), "one\ntwo\n");
  EXPECT_TRUE(h->find("Created 1 file")) << "no tool group";
  const auto copy = h->find("Copy");
  ASSERT_TRUE(copy) << "no copy button";
  ASSERT_TRUE(h->click_label("Copy", app_frame));
  // The button copies the Markdown source, with its fences and pipes, and not the text as drawn.
  EXPECT_EQ(h->output().copied_text, answer_text);
  ASSERT_TRUE(chat.id);
  const std::string lines = read_file_bytes(home() / "sessions" / (*chat.id + ".jsonl")).value_or("");
  EXPECT_NE(lines.find("write_file"), std::string::npos) << lines;
  EXPECT_NE(lines.find("# Notes written"), std::string::npos) << lines;
}

TEST_F(MainRoadTest, AProviderThatIsNotSetUpLeavesAnErrorUnderTheMessage) {
  ::setenv("BRINVEL_START", "send:hello", 1);  // no account token
  open();
  ASSERT_EQ(app->desk->chats.size(), 1u);
  const DeskSession& chat = app->desk->chats[0];
  // The turn has already ended without a single frame, because the missing token is found before
  // anything is sent. The request count of 0 below covers the profile path too.
  EXPECT_FALSE(chat.busy);
  ASSERT_EQ(chat.transcript.size(), 2u);
  EXPECT_EQ(std::get<entry::User>(chat.transcript[0]).text, "hello");
  EXPECT_EQ(std::get<entry::Error>(chat.transcript[1]).text, "Sign in to Brinvel to use the included AI.");
  EXPECT_EQ(server.request_count(), 0u);
}

// Pictures of the desk at 1,280 x 800 with the sidebar open.
TEST_F(MainRoadTest, DeskPictures) {
  ::setenv("BRINVEL_START", "desk", 1);
  open({1280, 800});
  // The sky is off for the first part so that the fixed greys can be compared; it is turned on
  // further down for a check of its own.
  app->desk->settings.sky = false;
  for (int i = 0; i < 12; ++i) frame();
  (void)write_png("desk-home.png", h->screenshot());
  expect_color(h->pixel({268, 700}), Color32::grey(28));                      // between column and card
  expect_color(h->pixel({270.5f, 500}), Color32::grey(52), 6);                // the card's border
  const float tab_x = 264 + 62 + 150;  // past the title, before the close button
  expect_color(h->pixel({tab_x, 23}), Color32::grey(46), 3);                  // the active tab
  // The headline is looked for relative to the centre of the laid-out card, in the 60 rows from
  // 110 to 50 above it, so the band follows the layout.
  const Rect inner = desk_layout(Rect(0, 0, 1280, 800), 1, 0).inner;
  int light = 0;
  for (int y = static_cast<int>(inner.center().y) - 110; y < inner.center().y - 50; ++y)
    for (int x = 500; x < 1000; ++x) light += h->pixel({x + 0.5f, y + 0.5f}).r > 180;
  EXPECT_GT(light, 100) << "no headline";

  app->desk->settings.sky = true;
  for (int i = 0; i < 16; ++i) frame();
  (void)write_png("desk-home-sky.png", h->screenshot());
  // Only the balance of the colour is tested: blue must exceed red by more than 40, which no grey
  // can do.
  const Color32 sky = h->pixel({inner.center().x, inner.top() + 20});
  EXPECT_GT(sky.b, sky.r + 40) << int(sky.r) << "," << int(sky.g) << "," << int(sky.b);

  app->desk->settings.sky = false;
  show_notice(*app->desk, "Deleted");
  // Eight frames move the clock by 0.4, and the pixel is read at (610, 760), 30 left of the
  // window's centre and 40 above its bottom edge.
  for (int i = 0; i < 8; ++i) frame();
  (void)write_png("toast.png", h->screenshot());
  expect_color(h->pixel({640 - 30, 800 - 40}), Color32::grey(40), 4);
}
