// Skills installed from GitHub links: a link to a repository, a folder or a
// SKILL.md is listed through the contents API, every folder holding a
// SKILL.md is downloaded within fixed limits, named after its front matter
// and moved into the skills folder. One install runs on one short-lived task
// thread that reports a single line into a shared slot.
//
//   slot->set({SkillInstallState::Tag::Installing, ""});
//   std::thread(install_skill_task, link, home_dir() / "skills", token, slot, wake, SkillInstallOptions{}).detach();
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "base/web_link.h"
#include "skill_install/github_origins.h"

namespace brinvel {

class HttpClient;

// Limits of one install.
inline constexpr uint64_t SKILL_MAX_FILES = 200;
inline constexpr uint64_t SKILL_MAX_BYTES = 5'242'880;
inline constexpr uint64_t GITHUB_MAX_BODY = 2'097'152;
inline constexpr unsigned SKILL_MAX_DEPTH = 4;
inline constexpr size_t SEARCH_TOP_FOLDERS = 30;
inline constexpr size_t SEARCH_SKILLS_FOLDERS = 40;
inline constexpr size_t SEARCH_ENOUGH_CANDIDATES = 20;
inline constexpr size_t SKILL_SLUG_MAX = 64;

// Written into every installed folder, holding the link it came from; a
// folder without it is the user's own and is never replaced.
inline constexpr std::string_view INSTALLED_MARKER = ".installed-from";

inline constexpr std::string_view TOO_LARGE_TEXT = "That skill is too large to install (over 200 files or 5 MB)";
inline constexpr std::string_view RATE_LIMIT_TEXT = "GitHub rate limit reached. Connect GitHub, or try later";
inline constexpr std::string_view NOT_FOUND_TEXT = "Not found on GitHub (is it private? Connect GitHub first)";
inline constexpr std::string_view NEEDS_OWNER_TEXT = "The link needs an owner and a repository";
inline constexpr std::string_view LINK_SHAPE_TEXT = "Link to a repository, a folder or a SKILL.md";
inline constexpr std::string_view BLOB_TEXT = "Link to a skill's folder or its SKILL.md";
inline constexpr std::string_view NO_SKILL_MD_TEXT = "No SKILL.md found at that link";
inline constexpr std::string_view NOTHING_INSTALLED_TEXT = "No skill could be installed from that link";

// The API base and the raw-content origin: the only places the token goes.
struct GitHubOrigins {
  std::string api = BRINVEL_GITHUB_API;
  std::string raw = BRINVEL_GITHUB_RAW;
};

struct SkillInstallOptions {
  GitHubOrigins origins;
  // Per request: a stalled GitHub never holds the install for ever.
  int64_t connect_timeout_ms = 30'000;
  int64_t stall_timeout_ms = 60'000;
};

// What a link names: the folder `path` ("" for the root) of owner/repository
// at `ref` (none: the default branch).
struct GitHubLink {
  std::string owner;
  std::string repository;
  std::optional<std::string> ref;
  std::string path;
  bool operator==(const GitHubLink&) const = default;
};
Result<GitHubLink> parse_github_link(std::string_view link);

// The context of one install, passed to every request of it.
struct GitHubSource {
  std::string owner;
  std::string repository;
  std::optional<std::string> ref;
  std::optional<std::string> token;
  uint64_t files = 0;  // downloaded so far in this install
  uint64_t bytes = 0;
  SkillInstallOptions options;
  std::shared_ptr<HttpClient> client;
};
GitHubSource github_source(const GitHubLink& link, std::optional<std::string> token, SkillInstallOptions options);

// One piece of a URL path percent-encoded; "." and ".." too, so that they
// never act as dot segments.
std::string encode_path_piece(std::string_view piece);
// Each '/'-separated piece encoded so.
std::string encode_path(std::string_view path);

// GET within the install's limits; the token only goes to the API base and
// the raw-content origin.
Result<std::string> github_request(const GitHubSource& source, const std::string& url);
Result<std::vector<json>> github_contents(const GitHubSource& source, std::string_view path);
Result<void> download_github_folder(GitHubSource& source, std::string_view path, const std::filesystem::path& dest,
                                    unsigned depth);
bool has_skill_md(const std::vector<json>& entries);
std::vector<std::pair<std::string, std::string>> skill_folder_candidates(const std::vector<json>& entries);

// Lower-cased; ASCII letters and digits kept, runs of anything else one '-',
// trimmed of '-', at most 64 characters. May be empty.
std::string skill_slug(std::string_view text);
// The "name:" line of a leading front matter, trimmed and unquoted; empty
// when there is none.
std::string front_matter_name(std::string_view text);

// The installed folder names, in install order (at least one).
Result<std::vector<std::string>> install_skill_from_link(std::string_view link, const std::filesystem::path& skills_dir,
                                                         std::optional<std::string> token,
                                                         const SkillInstallOptions& options = {});

struct SkillInstallState {
  enum class Tag { Idle, Installing, Done, Failed };
  Tag tag = Tag::Idle;
  std::string text;  // Done: the notice; Failed: the error
  bool operator==(const SkillInstallState&) const = default;
};
using SkillInstallSlot = std::shared_ptr<Shared<SkillInstallState>>;

// "Installed a, b. Type /a in a chat to use it."
std::string installed_notice(const std::vector<std::string>& names);

// The body of the install thread: runs the install, stores Done or Failed in
// the slot and then calls `wake` (a thread-safe repaint request) if given.
void install_skill_task(std::string link, std::filesystem::path skills_dir, std::optional<std::string> token,
                        SkillInstallSlot slot, std::function<void()> wake, SkillInstallOptions options);

}  // namespace brinvel
