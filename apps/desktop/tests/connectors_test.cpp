/*
 * Runs the connector status, sign-in and disconnect functions against a scripted HTTP server, a
 * temporary home and a shell script that plays gh. Each test hands them a shared slot of five rows
 * and reads the outcome back from it. Refresh and disconnect are checked as soon as they return,
 * while a started sign-in finishes later and has to be polled for. Rows 0 to 2 share google.json,
 * row 3 is GitHub and row 4 is Notion.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account.h"
#include "config.h"
#include "desk/system/connectors.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::FakeClock;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;
using Tag = ConnectorStatus::Tag;

namespace {

class ConnectorsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", server.url().c_str(), 1);
    // GitHub's API and Brinvel's own address lead to the same server, so one request log holds
    // both kinds of call in the order they were made.
    service_origins().github_api = server.url();
    reset_account_token_for_tests();
    // A gh that is signed out, unless a test says otherwise.
    write_gh("echo 'You are not logged into any GitHub hosts.' >&2; exit 1");
    // Saved before PATH changes so TearDown can put it back. The bin folder then goes in front,
    // which makes its gh win over an installed one.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // The origins are process-wide, so leaving the fake address in place would leak into later
    // tests.
    service_origins() = ServiceOrigins{};
    ::unsetenv("BRINVEL_URL");
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  void write_gh(const std::string& body) {
    bin.write("gh", "#!/bin/sh\n" + body + "\n");
    // The script is run as a program, so it needs the execute bit, which a newly written file does
    // not normally have.
    fs::permissions(bin.path() / "gh", fs::perms::owner_all);
  }
  // Sleeps in real time, even when the sign-in was given a fake clock. It gives up after 2000
  // tries of 5 ms, about ten seconds, and returns the rows as they are, so a stuck sign-in fails
  // the caller's check and does not hang the run.
  ConnectorRows wait_rows(const ConnectorSlot& slot) {
    for (int i = 0; i < 2000; ++i) {
      ConnectorRows r = slot->get();
      bool waiting = false;
      for (auto& s : r) waiting |= s.tag == Tag::Waiting;
      if (!waiting) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return slot->get();
  }
  FakeHttpServer server;
  TempDir bin;
  std::string old_path_;
};

}  // namespace

TEST_F(ConnectorsTest, StatusFromFilesTokenAndGh) {
  auto slot = std::make_shared<Shared<ConnectorRows>>();
  refresh_connector_status_task(slot);
  ConnectorStatus unavailable{Tag::Unavailable, "Sign in to Brinvel to connect"};
  EXPECT_EQ(slot->get(), (ConnectorRows{unavailable, unavailable, unavailable, unavailable, unavailable}));

  struct GhCase {
    const char* script;
    std::optional<std::string> login;
  };
  // Both wordings are accepted, "account octo" and "as hubot", and on either output stream. The
  // third case prints a valid line but exits with 1, and the exit status wins.
  const GhCase gh_cases[] = {
      {"echo 'github.com'; echo '  ✓ Logged in to github.com account octo (keyring)'", "octo"},
      {"echo '  ✓ Logged in to github.com as hubot (/home/u/.config/gh/hosts.yml)' >&2", "hubot"},
      {"echo 'Logged in to github.com account octo (keyring)'; exit 1", std::nullopt},
      {"echo nothing here", std::nullopt},
  };
  for (const auto& c : gh_cases) {
    write_gh(c.script);
    EXPECT_EQ(gh_cli_account(), c.login) << c.script;
  }
  write_gh("echo 'Logged in to github.com account octo (keyring)'");
  refresh_connector_status_task(slot);
  // A gh login is enough for row 3, even though no Brinvel account exists yet.
  EXPECT_EQ(slot->get()[3], (ConnectorStatus{Tag::Connected, "octo"}));

  ASSERT_TRUE(write_account("bv_t"));
  fs::create_directories(home() / "connectors");
  std::ofstream(home() / "connectors" / "notion.json") << R"({"workspace_name":"Team"})";
  std::ofstream(home() / "connectors" / "github.json") << R"({"x":1})";
  refresh_connector_status_task(slot);
  // With an account the empty rows turn from Unavailable to NotConnected. The github.json here
  // names no account, so its row shows the general text, although gh still reports octo: the file
  // goes before gh.
  ConnectorStatus not_connected{Tag::NotConnected, ""};
  EXPECT_EQ(slot->get(), (ConnectorRows{not_connected, not_connected, not_connected,
                                        {Tag::Connected, "GitHub account"}, {Tag::Connected, "Team"}}));
}

TEST_F(ConnectorsTest, GithubSignInStoresTokenWithLogin) {
  ASSERT_TRUE(write_account("bv_t"));
  server.script("/api/desktop/connect/start", {{.body = R"({"state":"st1","url":"https://auth.example/x"})"}});
  // Neither the pending answer nor the 502 ends the sign-in; the third poll delivers the token.
  server.script("/api/desktop/connect/poll",
                {{.body = R"({"status":"pending"})"}, {.status = 502, .body = ""},
                 {.body = R"({"status":"connected","token":{"access_token":"gho_abc","scope":"repo"}})"}});
  server.script("/user", {{.body = R"({"login":"octo","id":1})"}});
  auto slot = std::make_shared<Shared<ConnectorRows>>();
  auto url = start_connector_sign_in(3, slot, std::make_shared<FakeClock>());
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://auth.example/x");
  EXPECT_EQ(wait_rows(slot)[3], (ConnectorStatus{Tag::Connected, "octo"}));
  std::ifstream in(connector_file_path("github"));
  // The stored file is the received token plus the login fetched from /user, compared byte for
  // byte.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
            R"({"access_token":"gho_abc","account":"octo","scope":"repo"})");
  EXPECT_EQ(fs::status(connector_file_path("github")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto reqs = server.requests();
  // The log starts with the start call, then the first poll. The last request is the /user lookup,
  // which carries the new GitHub token and not the Brinvel one.
  EXPECT_EQ(reqs[0].body, R"({"provider":"github"})");
  EXPECT_EQ(reqs[1].body, R"({"state":"st1"})");
  EXPECT_EQ(reqs.back().header("authorization"), "Bearer gho_abc");
  EXPECT_EQ(reqs.back().header("user-agent"), "Brinvel");
}

TEST_F(ConnectorsTest, SignInFailures) {
  auto slot = std::make_shared<Shared<ConnectorRows>>();
  // The failures up to the case table come back from the call itself; those in the table arrive
  // later through the slot.
  EXPECT_EQ(start_connector_sign_in(0, slot).error(), "Sign in to Brinvel first");
  ASSERT_TRUE(write_account("bv_t"));
  server.script("/api/desktop/connect/start", {{.status = 503, .body = ""}});
  EXPECT_EQ(start_connector_sign_in(0, slot).error(), "This connector isn't available yet");
  server.script("/api/desktop/connect/start", {{.body = R"({"state":"s","url":"http://plain.example/x"})"}});
  EXPECT_EQ(start_connector_sign_in(0, slot).error(), "Brinvel returned an invalid sign-in link");
  EXPECT_EQ(slot->get()[0].tag, Tag::Checking);  // nothing changed to Waiting

  struct Case {
    std::vector<FakeResponse> polls;
    std::string message;
  };
  // A "connected" answer without a token counts as a failure, and an unknown status ends with the
  // same message as an expired one.
  const Case cases[] = {
      {{{.body = R"({"status":"failed"})"}}, "Sign-in failed"},
      {{{.body = R"({"status":"failed","error":"Access denied"})"}}, "Access denied"},
      {{{.body = R"({"status":"expired"})"}}, "Sign-in timed out. Try again."},
      {{{.body = R"({"status":"connected"})"}}, "Sign-in failed"},
      {{{.body = R"({"status":"waiting"})"}}, "Sign-in timed out. Try again."},
  };
  for (const auto& c : cases) {
    server.script("/api/desktop/connect/start", {{.body = R"({"state":"s","url":"https://a.example/"})"}});
    server.script("/api/desktop/connect/poll", c.polls);
    ASSERT_TRUE(start_connector_sign_in(1, slot, std::make_shared<FakeClock>()));
    ConnectorRows rows = wait_rows(slot);
    // Signing in through row 1 marks all three Google rows, since they share one token file.
    for (size_t i : {0, 1, 2}) EXPECT_EQ(rows[i], (ConnectorStatus{Tag::Unavailable, c.message}));
    EXPECT_FALSE(fs::exists(connector_file_path("google")));
  }
}

TEST_F(ConnectorsTest, DisconnectGoogleClearsThreeRows) {
  fs::create_directories(home() / "connectors");
  std::ofstream(home() / "connectors" / "google.json") << R"({"account":"a@b"})";
  auto slot = std::make_shared<Shared<ConnectorRows>>();
  refresh_connector_status_task(slot);
  EXPECT_EQ(slot->get()[2], (ConnectorStatus{Tag::Connected, "a@b"}));
  disconnect_connector(1, slot);
  EXPECT_FALSE(fs::exists(home() / "connectors" / "google.json"));
  // Read without another refresh, so the disconnect itself has to update the two sibling rows as
  // well.
  for (size_t i : {0, 1, 2}) EXPECT_EQ(slot->get()[i].tag, Tag::NotConnected);
}

TEST_F(ConnectorsTest, DisconnectThatCannotDeleteStaysConnected) {
  // A folder in place of the file cannot be removed, even by root.
  fs::create_directories(home() / "connectors" / "notion.json" / "inner");
  auto slot = std::make_shared<Shared<ConnectorRows>>();
  // The inner folder makes notion.json non-empty, so a plain remove fails. The row must then stay
  // Connected and carry the reason, because the entry is still on disk.
  disconnect_connector(4, slot);
  EXPECT_TRUE(fs::exists(home() / "connectors" / "notion.json"));
  EXPECT_EQ(slot->get()[4].tag, Tag::Connected);
  EXPECT_NE(slot->get()[4].text.find("couldn't disconnect"), std::string::npos) << slot->get()[4].text;
}
