#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "account.h"
#include "base/files.h"
#include "base/home_file.h"
#include "desk/system/models.h"
#include "base/home.h"
#include "desk/system/settings.h"
#include "desk/system/settings_file.h"
#include "store.h"
#include "support/temp_home.h"
#include "support/zero_device.h"

using namespace brinvel;
using brinvel::testing::TempHomeTest;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SettingsTest : public TempHomeTest {
 protected:
  void write_settings(const std::string& text) { std::ofstream(home() / "settings.json") << text; }
  Settings load() {
    Settings s;
    load_settings(s);
    return s;
  }
};

constexpr const char* DEFAULT_SETTINGS_JSON =
    "{\n"
    "  \"chat_free_browse\": true,\n"
    "  \"code_model\": 0,\n"
    "  \"effort\": 2,\n"
    "  \"engine\": 0,\n"
    "  \"model\": 0,\n"
    "  \"new_tab_code\": false,\n"
    "  \"notify\": true,\n"
    "  \"perm\": 0,\n"
    "  \"recent\": 1,\n"
    "  \"reduce_motion\": false,\n"
    "  \"reflect\": true,\n"
    "  \"send_enter\": true,\n"
    "  \"sidebar_open\": true,\n"
    "  \"sky\": true,\n"
    "  \"steps\": 1,\n"
    "  \"voice_model\": 0,\n"
    "  \"voice_on_device\": false,\n"
    "  \"zoom\": 1\n"
    "}";

}  // namespace

TEST_F(SettingsTest, FirstSaveCreatesHomeWithExactDefaultBytes) {
  fs::path nested = home() / "a" / "b";
  ::setenv("BRINVEL_HOME", nested.c_str(), 1);
  EXPECT_EQ(desk_home_dir(), nested);
  Settings s = load();
  EXPECT_EQ(s, Settings{});
  save_settings(s);
  EXPECT_EQ(slurp(nested / "settings.json"), DEFAULT_SETTINGS_JSON);
}

TEST_F(SettingsTest, LoadClampsAndIgnoresWrongTypes) {
  struct Case {
    const char* file;
    Settings expect;
  };
  auto with = [](auto f) {
    Settings s;
    f(s);
    return s;
  };
  const Case cases[] = {
      {R"({"model": 99, "code_model": 22})", with([](Settings& s) { s.model = 21; s.code_model = 21; })},
      {R"({"effort": 7, "steps": 5, "perm": 9, "engine": 3, "recent": 4})",
       with([](Settings& s) { s.effort = 3; s.steps = 2; s.perm = 3; s.engine = 2; s.recent = 3; })},
      {R"({"voice_model": 5})", with([](Settings& s) { s.voice_model = 1; })},
      {R"({"zoom": -1})", Settings{}},
      {R"({"zoom": 1.5})", Settings{}},
      {R"({"zoom": "1"})", Settings{}},
      {R"({"zoom": 2.0, "effort": 1e0})", Settings{}},
      {R"({"sky": "false"})", Settings{}},
      {R"({"notify": false, "extra": 1})", with([](Settings& s) { s.notify = false; })},
      {R"([1, 2])", Settings{}},
      {R"(not json)", Settings{}},
      {"", Settings{}},
  };
  for (const auto& c : cases) {
    write_settings(c.file);
    EXPECT_EQ(load(), c.expect) << c.file;
  }
}

// A settings.json that cannot be read as settings (root reads any mode, so
// the cases are things no one can read as a file, and damaged text) is moved
// to settings.json.bad, said once, and replaced by a readable file holding the
// settings in use; the next start reads it.
TEST_F(SettingsTest, UnreadableFileIsKeptAsideSaidOnceAndReplaced) {
  const fs::path path = home() / "settings.json", bad = home() / "settings.json.bad";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<bool()> kept;  // settings.json.bad is the old thing
  };
  const Case cases[] = {
      {"damaged text", [&] { write_settings("{\"notify\": fal"); }, [&] { return slurp(bad) == "{\"notify\": fal"; }},
      {"a JSON list", [&] { write_settings("[1]"); }, [&] { return slurp(bad) == "[1]"; }},
      {"a folder", [&] { fs::create_directories(path / "inner"); }, [&] { return fs::is_directory(bad / "inner"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, [&] { return fs::is_fifo(bad); }},
      {"a link to /dev/zero", [&] { fs::create_symlink(brinvel::testing::zero_device(home()), path); },
       [&] { return fs::is_symlink(bad) && fs::is_character_file(bad); }},
      {"too large",
       [&] {
         std::ofstream{path}.close();
         fs::resize_file(path, HOME_FILE_MAX_BYTES + 1);
       },
       [&] { return fs::file_size(bad) == HOME_FILE_MAX_BYTES + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    fs::remove_all(bad);
    c.make();
    Settings s;
    s.notify = false;
    std::optional<std::string> said = load_settings_file(s);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("settings.json.bad"), std::string::npos) << *said;
    EXPECT_TRUE(c.kept());
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(slurp(path), settings_json_text(s));
    // The next start reads it and says nothing.
    Settings next;
    EXPECT_FALSE(load_settings_file(next));
    EXPECT_FALSE(next.notify);
  }
  // A missing file is no news.
  fs::remove_all(path);
  Settings s;
  EXPECT_FALSE(load_settings_file(s));
}

TEST_F(SettingsTest, ExtraKeysDisappearOnSave) {
  write_settings(R"({"notify": false, "extra": 1})");
  Settings s = load();
  save_settings(s);
  auto v = json::parse(slurp(home() / "settings.json"));
  EXPECT_EQ(v.size(), 18u);
  EXPECT_FALSE(v.contains("extra"));
  EXPECT_EQ(v["notify"], false);
}

TEST_F(SettingsTest, EmptyHomeVariablesCountAsUnset) {
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("BRINVEL_HOME", "", 1);
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", "/tmp/somebody", 1);
  EXPECT_EQ(desk_home_dir(), fs::path("/tmp/somebody/.brinvel"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(desk_home_dir(), fs::path(".brinvel"));
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(SettingsTest, DeskAndAgentShareOneHomeFolder) {
  struct Case {
    const char* brinvel_home;
    const char* userprofile;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/tmp/bh", "/tmp/up", "/tmp/h", "/tmp/bh"},
      {"", "/tmp/up", "/tmp/h", "/tmp/up/.brinvel"},
      {nullptr, nullptr, "/tmp/h", "/tmp/h/.brinvel"},
      {nullptr, "", "/tmp/h", "/tmp/h/.brinvel"},
  };
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string saved_brinvel = std::getenv("BRINVEL_HOME") ? std::getenv("BRINVEL_HOME") : "";
  auto put = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  for (const Case& c : cases) {
    put("BRINVEL_HOME", c.brinvel_home);
    put("USERPROFILE", c.userprofile);
    put("HOME", c.home);
    EXPECT_EQ(desk_home_dir(), fs::path(c.expected));
    EXPECT_EQ(brinvel_home_path(), fs::path(c.expected));
  }
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", saved_home.c_str(), 1);
  ::setenv("BRINVEL_HOME", saved_brinvel.c_str(), 1);
  EXPECT_EQ(home_dir(), desk_home_dir());  // the agent's store, on the same rule
}

class KeysTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const auto& p : API_PROVIDERS) ::unsetenv(std::string(p.env_var).c_str());
    reset_account_token_for_tests();
  }
  std::string keys_text() { return slurp(home() / "keys.json"); }
};

TEST_F(KeysTest, CatalogueShape) {
  EXPECT_EQ(MODELS.size(), 22u);
  EXPECT_EQ(MODELS[2].id, MODELS[11].id);  // same id under two providers
  for (size_t i = 0; i < API_PROVIDERS.size(); ++i) EXPECT_EQ(API_PROVIDERS[i].code, i + 2);
  for (const auto& m : MODELS) EXPECT_LE(m.provider, 7);
}

TEST_F(KeysTest, SetTrimsAndStoresCompactSortedWithPrivateMode) {
  ASSERT_TRUE(set_api_key(7, "  sk-or-12345678  "));
  ASSERT_TRUE(set_api_key(2, "sk-ant-abcdefgh"));
  EXPECT_EQ(keys_text(), R"({"anthropic":"sk-ant-abcdefgh","openrouter":"sk-or-12345678"})");
  struct stat st{};
  ASSERT_EQ(stat((home() / "keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(api_key(7), "sk-or-12345678");
  EXPECT_TRUE(key_saved(7));
  ASSERT_TRUE(set_api_key(7, std::nullopt));
  EXPECT_EQ(keys_text(), R"({"anthropic":"sk-ant-abcdefgh"})");
  ASSERT_TRUE(set_api_key(7, std::nullopt));  // removing a missing key still rewrites
  EXPECT_EQ(keys_text(), R"({"anthropic":"sk-ant-abcdefgh"})");
}

TEST_F(KeysTest, RefusalsLeaveFileAlone) {
  std::ofstream(home() / "keys.json") << R"({"custom":"kept","openai":"sk-12345678"})";
  struct Case {
    uint8_t code;
    const char* key;
    const char* error;
  };
  const Case cases[] = {
      {0, "sk-12345678", "This provider doesn't use a key"},
      {1, "sk-12345678", "This provider doesn't use a key"},
      {8, "sk-12345678", "This provider doesn't use a key"},
      {3, "sk-1234", "That doesn't look like an API key"},
      {3, "sk-1234 5678", "That doesn't look like an API key"},
      {3, "sk-1234\u00a05678", "That doesn't look like an API key"},
  };
  for (const auto& c : cases) {
    auto r = set_api_key(c.code, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(keys_text(), R"({"custom":"kept","openai":"sk-12345678"})");
  ASSERT_TRUE(set_api_key(4, "xai-12345678"));
  EXPECT_EQ(keys_text(), R"({"custom":"kept","openai":"sk-12345678","xai":"xai-12345678"})");
}

TEST_F(KeysTest, MalformedFileIsNeverWipedBySave) {
  std::ofstream(home() / "keys.json") << R"({"openai":"sk-12345678",)";
  auto r = set_api_key(7, "sk-or-12345678");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keys.json is damaged; fix or remove it before saving a key.");
  EXPECT_EQ(keys_text(), R"({"openai":"sk-12345678",)");
  // A key of the wrong form is reported as such first, whatever the file's state.
  for (const char* bad : {"short", "has a space", ""}) {
    auto wrong = set_api_key(7, bad);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "That doesn't look like an API key") << bad;
  }
  EXPECT_EQ(keys_text(), R"({"openai":"sk-12345678",)");
  // Reading still falls back to the environment.
  ::setenv("OPENAI_API_KEY", "env-key-1", 1);
  EXPECT_EQ(api_key(3), "env-key-1");
}

TEST_F(KeysTest, EnvironmentFallbackAndBlankKeys) {
  ::setenv("OPENAI_API_KEY", "env-openai", 1);
  EXPECT_EQ(api_key(3), "env-openai");
  EXPECT_FALSE(key_saved(3));
  std::ofstream(home() / "keys.json") << R"({"openai":"  "})";
  EXPECT_EQ(api_key(3), std::nullopt);  // a blank stored key hides the environment
  EXPECT_TRUE(key_saved(3));
  std::ofstream(home() / "keys.json") << R"({"openai":42})";
  EXPECT_EQ(api_key(3), "env-openai");
  EXPECT_FALSE(key_saved(3));
  EXPECT_EQ(api_key(0), std::nullopt);
  EXPECT_EQ(api_key(8), std::nullopt);
}

TEST_F(KeysTest, ProviderReadiness) {
  EXPECT_FALSE(any_model_provider_ready());
  ASSERT_TRUE(write_account("bv_token"));
  EXPECT_TRUE(provider_ready(0));
  EXPECT_FALSE(any_model_provider_ready());  // the account token is not a model provider
  std::ofstream(home() / "chatgpt.json");    // an empty file still counts
  EXPECT_TRUE(provider_ready(1));
  EXPECT_TRUE(any_model_provider_ready());
  fs::remove(home() / "chatgpt.json");
  ::setenv("DEEPSEEK_API_KEY", "ds-12345678", 1);
  EXPECT_TRUE(provider_ready(6));
  EXPECT_TRUE(any_model_provider_ready());
  EXPECT_FALSE(provider_ready(9));
}
