/*
 * Turns a flat map of file paths into the folder listings and raw downloads that a repository
 * server would answer with. publish scripts each download while it walks the paths, gathers the
 * listings on the way and scripts those afterwards. Failing answers go last, because scripting a
 * path again replaces its earlier answers.
 */
#include "support/fake_github.h"

#include <set>

#include "skill_install/skill_install.h"

namespace brinvel::testing {

void FakeGitHubRepo::publish(FakeHttpServer& server) const {
  const std::string raw = raw_base.empty() ? server.url() + "/raw" : raw_base;
  std::map<std::string, std::vector<json>> listings;
  std::map<std::string, std::set<std::string>> seen;
  // The root gets a listing even without files, so it answers an empty array and not a 404.
  listings[""];
  auto add = [&](const std::string& folder, json entry) {
    if (seen[folder].insert(entry["name"].get<std::string>()).second) listings[folder].push_back(std::move(entry));
  };
  for (const auto& [path, body] : files) {
    // For "a/b/c.txt" this adds "a" to the root, "b" to "a", then the file to "a/b"; start is
    // where the current name begins.
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string parent = start == 0 ? "" : path.substr(0, start - 1);
      const std::string dir = path.substr(0, slash);
      add(parent, {{"name", path.substr(start, slash - start)}, {"path", dir}, {"type", "dir"}});
      listings[dir];
      start = slash + 1;
    }
    const std::string parent = start == 0 ? "" : path.substr(0, start - 1);
    auto size = listed.find(path);
    add(parent, {{"name", path.substr(start)},
                 {"path", path},
                 {"type", "file"},
                 {"size", size != listed.end() ? size->second : uint64_t{body.size()}},
                 {"download_url", raw + "/" + encode_path(path)}});
    server.script("/raw/" + path, {{.content_type = "application/octet-stream", .body = body}});
  }
  for (const auto& [folder, entries] : extra)
    for (const json& e : entries) listings[folder].push_back(e);
  for (const auto& [folder, entries] : listings)
    if (!failing.contains(folder)) server.script(contents_prefix() + folder, {{.body = json(entries).dump()}});
  for (const auto& [path, response] : failing)
    server.script(path.starts_with("/") ? path : contents_prefix() + path, {response});
}

}  // namespace brinvel::testing
