#include "desk/system/links.h"

#include <cstdio>
#include <thread>

#include "base/encoding.h"
#include "base/process.h"
#include "base/text.h"
#include "base/web_link.h"

namespace brinvel {

void open_url(const std::string& url) {
  if (!is_web_link(url)) {
    std::fprintf(stderr, "[brinvel] not opening a link that is not http(s): %s\n", sanitize_utf8(url).c_str());
    return;
  }
  auto proc = Process::spawn({.argv = {"xdg-open", url},
                              .stdout_mode = ChildOutput::Null,
                              .stderr_mode = ChildOutput::Null});
  if (!proc) return;  // no browser: the caller's own time limits report it
  // Reap it in the background so it neither lingers as a zombie nor gets
  // killed when our handle goes.
  std::thread([p = std::move(*proc)]() mutable { (void)p.reap(); }).detach();
}

std::string file_url(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) full = path;
  const std::string text = full.string();
  std::string url = "file://";
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = std::min(text.find('/', start), text.size());
    url += percent_encode(std::string_view(text).substr(start, slash - start));
    if (slash < text.size()) url += '/';
    start = slash + 1;
  }
  return url;
}

void open_sign_in_page(const std::string& url) { open_url(url); }

}  // namespace brinvel
