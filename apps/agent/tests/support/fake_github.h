// A GitHub repository served by the test HTTP server: contents-API listings
// made from a map of files, raw downloads behind each "download_url", and
// room for odd entries, understated sizes and failing answers.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_http.h"

namespace brinvel::testing {

struct FakeGitHubRepo {
  std::string owner = "o";
  std::string repo = "r";
  std::map<std::string, std::string> files;        // path in the repository -> bytes
  std::map<std::string, uint64_t> listed;          // a listed size other than the true one
  std::map<std::string, std::vector<json>> extra;  // more entries appended to a folder's listing
  // A folder's listing, or a "/raw/..." download, answered with this instead.
  std::map<std::string, FakeResponse> failing;
  std::string raw_base;  // where download URLs point; empty: the server's "/raw"

  // "/repos/{owner}/{repo}/contents/"
  std::string contents_prefix() const { return "/repos/" + owner + "/" + repo + "/contents/"; }
  // Scripts every folder (the root included) and every file into `server`.
  void publish(FakeHttpServer& server) const;
};

}  // namespace brinvel::testing
