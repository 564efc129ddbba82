// A command-line front of the glob and grep tools, so that bench_search can
// time them as whole processes beside ripgrep. Not shipped.
//
//   brinvel_search_cli glob ROOT              every file the walker lists
//   brinvel_search_cli grep [-l] [-i] PATTERN ROOT
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/search.h"
#include "tools/walker.h"

using namespace brinvel;

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "glob") == 0) {
    std::string out;
    for (const auto& f : walk_files(argv[2])) {
      out += f;
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "grep") == 0) {
    json input = json::object();
    int i = 2;
    for (; i < argc - 2; ++i) {
      if (std::strcmp(argv[i], "-l") == 0) input["files_only"] = true;
      else if (std::strcmp(argv[i], "-i") == 0) input["case_insensitive"] = true;
    }
    input["pattern"] = argv[argc - 2];
    ToolContext ctx{.folder = argv[argc - 1], .home = "/nonexistent", .state = nullptr, .delegate_hook = nullptr};
    ToolOutput out = tool_grep(input, ctx);
    std::printf("%s\n", out.text.c_str());
    return out.is_error ? 2 : 0;
  }
  std::fprintf(stderr, "usage: %s glob ROOT | grep [-l] [-i] PATTERN ROOT\n", argv[0]);
  return 2;
}
