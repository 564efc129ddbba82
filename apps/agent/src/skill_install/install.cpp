// The network half of the install: listing and downloading through the
// contents API within the install's limits, and placing each skill folder.
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "skill_install/skill_install.h"

namespace brinvel {

namespace {

// Raw bytes of a downloaded file; never follows a link planted in its place.
Result<void> write_plain_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  size_t done = 0;
  // write may take only part of the data, so each round continues at `done`; an interrupted call
  // is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result decides whether the file
  // counts as written.
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

// Accepts a name only if it stays a single component when joined to the destination, so a listing
// cannot steer a file elsewhere. The explicit length 4 keeps the NUL in the set; a plain literal
// would end before it.
bool is_safe_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/:\\\0", 4)) ==
                                                              std::string_view::npos;
}

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The file and byte counters start at zero here and live in the source, so the limits cover
// everything downloaded through it, not each folder separately.
GitHubSource github_source(const GitHubLink& link, std::optional<std::string> token, SkillInstallOptions options) {
  return GitHubSource{.owner = link.owner,
                      .repository = link.repository,
                      .ref = link.ref,
                      .token = std::move(token),
                      .files = 0,
                      .bytes = 0,
                      .options = std::move(options),
                      .client = std::make_shared<HttpClient>()};
}

// The token is attached only when the URL's origin equals the configured API or raw origin, since
// download URLs come from the server's listing and may name another host. The check for an empty
// origin matters because two URLs without one would otherwise compare equal.
Result<std::string> github_request(const GitHubSource& source, const std::string& url) {
  HttpRequest request{.method = "GET", .url = url, .headers = {{"Accept", "application/vnd.github+json"}}, .body = {}};
  const std::string origin = url_origin(url);
  if (source.token && !origin.empty() &&
      (origin == url_origin(source.options.origins.api) || origin == url_origin(source.options.origins.raw)))
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *source.token));
  HttpOptions options{.connect_timeout_ms = source.options.connect_timeout_ms,
                      .stall_timeout_ms = source.options.stall_timeout_ms,
                      .follow_redirects = true,
                      .max_body_bytes = GITHUB_MAX_BODY,
                      .user_agent = "Brinvel"};
  auto client = source.client ? source.client : std::make_shared<HttpClient>();
  auto stream = client->open(request, options);
  if (!stream) return fail(fmt::format("GitHub: {}", stream.error()));
  // GitHub answers 403 when the rate limit is used up, so it gets its own text; this and 404 must
  // come before the general test for 400 and above.
  if (stream->status() == 403) return fail(std::string(RATE_LIMIT_TEXT));
  if (stream->status() == 404) return fail(std::string(NOT_FOUND_TEXT));
  if (stream->status() >= 400) return fail(fmt::format("GitHub: HTTP {} from {}", stream->status(), stream->url()));
  auto body = stream->read_all(GITHUB_MAX_BODY);
  if (!body) return fail(body.error());
  return std::move(*body);
}

// The contents API returns an array for a folder and an object for a single file. The latter gives
// an empty list, so a link to a file ends up as "no skill found" rather than a parse failure.
// Without a ref GitHub uses the default branch.
Result<std::vector<json>> github_contents(const GitHubSource& source, std::string_view path) {
  std::string url = fmt::format("{}/repos/{}/{}/contents/{}", source.options.origins.api, encode_path_piece(source.owner),
                                encode_path_piece(source.repository), encode_path(path));
  if (source.ref) url += "?ref=" + encode_path_piece(*source.ref);
  auto body = github_request(source, url);
  if (!body) return fail(body.error());
  auto value = parse_json_text(*body);
  if (!value) return fail(value.error());
  if (!value->is_array()) return std::vector<json>{};
  return value->get<std::vector<json>>();
}

// Any letter case counts, since the install later renames the file to "SKILL.md"; a folder of that
// name does not.
bool has_skill_md(const std::vector<json>& entries) {
  for (const json& e : entries) {
    const json& name = json_member(e, "name");
    if (json_str(e, "type") == "file" && name.is_string() && ascii_iequals(name.get_ref<const std::string&>(), "skill.md"))
      return true;
  }
  return false;
}

// Pairs of the folder's own name and its path from the repository root, in listing order: the name
// is for comparing, the path for the next request.
std::vector<std::pair<std::string, std::string>> skill_folder_candidates(const std::vector<json>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& e : entries) {
    const json& name = json_member(e, "name");
    const json& path = json_member(e, "path");
    if (json_str(e, "type") == "dir" && name.is_string() && path.is_string())
      out.emplace_back(name.get<std::string>(), path.get<std::string>());
  }
  return out;
}

// Recurses with the same source, so its counters keep growing across subfolders. A failure leaves
// the files already written in `dest`, which is why the caller passes a temporary folder. Entries
// that are neither "dir" nor "file" are skipped.
Result<void> download_github_folder(GitHubSource& source, std::string_view path, const fs::path& dest, unsigned depth) {
  if (auto made = create_dirs(dest); !made) return fail(made.error());
  auto entries = github_contents(source, path);
  if (!entries) return fail(entries.error());
  for (const json& e : *entries) {
    const json& name_value = json_member(e, "name");
    if (!name_value.is_string()) continue;
    const std::string& name = name_value.get_ref<const std::string&>();
    if (!is_safe_entry_name(name)) continue;
    const std::string type = json_str(e, "type");
    if (type == "dir") {
      // Folders too deep are left out silently, unlike the file and byte limits, which fail the
      // install. The caller starts at depth 0.
      if (depth >= SKILL_MAX_DEPTH) continue;
      if (auto sub = download_github_folder(source, json_str(e, "path"), dest / name, depth + 1); !sub) return sub;
    } else if (type == "file") {
      // A missing size counts as 0 and is caught by the check after the download. Testing the
      // bytes so far against the limit first keeps the subtraction from wrapping: with a limit of
      // 100 and 90 used, a listed 11 is refused because only 10 remain.
      const uint64_t listed = json_uint(e, "size").value_or(0);
      // Written as a subtraction: a listed size near 2^64 must not wrap the sum.
      if (source.files >= SKILL_MAX_FILES || source.bytes > SKILL_MAX_BYTES || listed > SKILL_MAX_BYTES - source.bytes)
        return fail(std::string(TOO_LARGE_TEXT));
      const json& url = json_member(e, "download_url");
      if (!url.is_string()) continue;
      const std::string& link = url.get_ref<const std::string&>();
      // The link is the server's choice and the request may carry the token, so plain http is
      // accepted for loopback only, where a test server can run.
      if (!is_https_or_loopback_http(link))
        return fail(fmt::format("GitHub: refused to download {} without https", link));
      auto body = github_request(source, link);
      if (!body) return fail(body.error());
      source.files += 1;
      source.bytes += body->size();
      // The listed sizes are the server's word; what arrived is what counts.
      if (source.bytes > SKILL_MAX_BYTES) return fail(std::string(TOO_LARGE_TEXT));
      if (auto written = write_plain_file(dest / name, *body); !written) return written;
    }
  }
  return {};
}

// Works in two stages: find the folders that hold a SKILL.md, then download each into a temporary
// folder and rename it into place. An error stops the run, but skills placed before it stay
// installed.
Result<std::vector<std::string>> install_skill_from_link(std::string_view link, const fs::path& skills_dir,
                                                         std::optional<std::string> token,
                                                         const SkillInstallOptions& options) {
  auto parsed = parse_github_link(link);
  if (!parsed) return fail(parsed.error());
  GitHubSource source = github_source(*parsed, std::move(token), options);

  auto root = github_contents(source, parsed->path);
  if (!root) return fail(root.error());
  std::vector<std::string> candidates;
  if (has_skill_md(*root)) {
    candidates.push_back(parsed->path);
  } else {
    auto folders = skill_folder_candidates(*root);
    // Each folder looked at costs one API request, so the search is capped.
    if (folders.size() > SEARCH_TOP_FOLDERS) folders.resize(SEARCH_TOP_FOLDERS);
    for (const auto& [name, path] : folders) {
      auto listing = github_contents(source, path);
      if (!listing) return fail(listing.error());
      if (has_skill_md(*listing)) {
        candidates.push_back(path);
      } else if (name == "skills") {
        // Only a folder called "skills" is searched one level deeper, and only if it has no
        // SKILL.md itself: "skills/pdf/SKILL.md" yields the candidate "skills/pdf".
        auto inner = skill_folder_candidates(*listing);
        if (inner.size() > SEARCH_SKILLS_FOLDERS) inner.resize(SEARCH_SKILLS_FOLDERS);
        for (const auto& [inner_name, inner_path] : inner) {
          auto sub = github_contents(source, inner_path);
          if (!sub) return fail(sub.error());
          if (has_skill_md(*sub)) candidates.push_back(inner_path);
        }
      }
      // Tested after a whole top-level folder, so the candidates from one "skills" folder may
      // exceed the number.
      if (candidates.size() >= SEARCH_ENOUGH_CANDIDATES) break;
    }
  }
  if (candidates.empty()) return fail(std::string(NO_SKILL_MD_TEXT));

  const std::string source_link(trim(link));
  std::vector<std::string> installed;
  for (const std::string& candidate : candidates) {
    // Inside `skills_dir` so that the final rename stays on one file system; the process id keeps
    // two processes apart.
    const fs::path temp = skills_dir / fmt::format(".installing-{}", ::getpid());
    std::error_code ec;
    // Clears what an earlier failed run left, which would otherwise be mixed into this skill.
    fs::remove_all(temp, ec);
    if (auto got = download_github_folder(source, candidate, temp, 0); !got) return fail(got.error());

    fs::directory_iterator it(temp, ec);
    if (ec) return fail(ec.message());
    fs::path skill_file;
    // A failing increment turns the iterator into the end iterator, so the loop stops and the
    // check of `ec` below tells an error from a finished listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ascii_iequals(it->path().filename().string(), "SKILL.md")) {
        skill_file = it->path();
        break;
      }
    }
    if (ec) return fail(ec.message());
    // A "skill.md" in other letter case gets the exact name, under which it is read just below.
    if (!skill_file.empty() && skill_file.filename() != "SKILL.md") {
      std::error_code ignored;
      fs::rename(skill_file, temp / "SKILL.md", ignored);
    }
    const std::string text = read_regular_file(temp / "SKILL.md", SKILL_MAX_BYTES).value_or("");

    // The folder name comes from the front matter, else from the last part of the candidate's
    // path, else from the repository when the skill sits at its root. For "skills/pdf" without a
    // usable front-matter name, "pdf" is turned into the slug.
    std::string slug = skill_slug(front_matter_name(text));
    if (slug.empty()) {
      std::string_view folder = candidate;
      if (size_t slash = folder.rfind('/'); slash != std::string_view::npos) folder = folder.substr(slash + 1);
      slug = skill_slug(folder.empty() ? std::string_view(source.repository) : folder);
    }
    // A candidate that gives no usable name is skipped, and the others still get their turn.
    if (slug.empty()) {
      fs::remove_all(temp, ec);
      continue;
    }

    const fs::path dest = skills_dir / slug;
    // Only a folder an install put there may be replaced; a skill the user
    // or the agent wrote is never overwritten by a repository's choice of name.
    const auto dest_status = fs::symlink_status(dest, ec);
    // The status is that of the entry itself, so a symlink at `dest`, even a dangling one, counts
    // as existing but not as a folder, and is refused.
    if (fs::exists(dest_status) &&
        !(fs::is_directory(dest_status) && fs::is_regular_file(fs::symlink_status(dest / INSTALLED_MARKER, ec)))) {
      fs::remove_all(temp, ec);
      return fail(fmt::format("A skill named {} already exists; remove it first", slug));
    }
    // Written after the download, so it replaces a file of that name from the repository, and
    // before the rename, so the skill never appears at `dest` without its marker.
    if (auto marked = write_plain_file(temp / INSTALLED_MARKER, source_link); !marked) return fail(marked.error());
    // rename cannot replace a folder that still has contents. If the removal fails and leaves
    // some, the rename fails too and reports it.
    fs::remove_all(dest, ec);
    fs::rename(temp, dest, ec);
    if (ec) return fail(ec.message());
    installed.push_back(slug);
  }
  // Reached when every candidate was skipped for lack of a name.
  if (installed.empty()) return fail(std::string(NOTHING_INSTALLED_TEXT));
  return installed;
}

// Runs the whole install before returning and owns its arguments, so the caller's copies may go
// away meanwhile.
void install_skill_task(std::string link, fs::path skills_dir, std::optional<std::string> token, SkillInstallSlot slot,
                        std::function<void()> wake, SkillInstallOptions options) {
  auto result = install_skill_from_link(link, skills_dir, std::move(token), options);
  SkillInstallState state = result ? SkillInstallState{SkillInstallState::Tag::Done, installed_notice(*result)}
                                   : SkillInstallState{SkillInstallState::Tag::Failed, result.error()};
  // The state is set before the wake-up, so whoever is woken finds the result there.
  slot->set(std::move(state));
  if (wake) wake();
}

}  // namespace brinvel
