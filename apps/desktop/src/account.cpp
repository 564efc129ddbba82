#include "account.h"

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "config.h"
#include "desk/system/settings.h"

namespace brinvel {

namespace {

enum class TokenState { NotLoaded, None, Token };

struct AccountTokenCache {
  std::mutex mutex;
  TokenState state = TokenState::NotLoaded;
  std::string token;
};

AccountTokenCache& ACCOUNT_TOKEN() {
  static AccountTokenCache cache;
  return cache;
}

}  // namespace

std::string account_base_url() {
  std::string base = BRINVEL_ACCOUNT_BASE_URL;
  if (const char* env = std::getenv("BRINVEL_URL"); env && is_valid_utf8(env) && !trim(env).empty()) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::filesystem::path account_file_path() { return desk_home_dir() / "account.json"; }

std::optional<std::string> account_token() {
  auto& c = ACCOUNT_TOKEN();
  std::lock_guard lock(c.mutex);
  if (c.state == TokenState::NotLoaded) {
    c.state = TokenState::None;
    if (auto text = read_file_bytes(account_file_path())) {
      if (auto v = parse_json(*text); v && v->is_object()) {
        auto it = v->find("token");
        if (it != v->end() && it->is_string()) {
          std::string t = it->get<std::string>();
          if (t.size() >= 3 && t.starts_with(BRINVEL_ACCOUNT_TOKEN_PREFIX)) {
            c.state = TokenState::Token;
            c.token = std::move(t);
          }
        }
      }
    }
  }
  if (c.state == TokenState::Token) return c.token;
  return std::nullopt;
}

Result<void> write_account(const std::string& token) {
  auto path = account_file_path();
  if (auto r = create_dirs(path.parent_path(), 0700); !r) return r;
  if (auto r = write_file_atomic(path, dump_compact(json{{"token", token}}), {.mode = 0600, .force_mode = true}); !r)
    return r;
  auto& c = ACCOUNT_TOKEN();
  std::lock_guard lock(c.mutex);
  c.state = TokenState::Token;
  c.token = token;
  return {};
}

void reset_account_token_for_tests() {
  auto& c = ACCOUNT_TOKEN();
  std::lock_guard lock(c.mutex);
  c.state = TokenState::NotLoaded;
  c.token.clear();
}

}  // namespace brinvel
