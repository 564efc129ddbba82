// The Memory page: how many entries MEMORY.md and USER.md hold, and Open for
// each, which creates a missing file empty and hands its file URL over.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"
#include "desk/system/links.h"

namespace brinvel {

using namespace setting_control;

namespace {

// Creates the file empty unless something of that name exists; never writes
// an existing file.
Result<void> ensure_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return fail(std::strerror(errno));
}

void open_memory_file(Desk& desk, const fs::path& home, const fs::path& target) {
  if (auto made = create_dirs(home, 0700); !made) {
    show_notice_owned(desk, fmt::format("Couldn't create {}: {}", home.string(), made.error()));
    return;
  }
  if (auto made = ensure_file(target); !made) {
    show_notice_owned(desk, fmt::format("Couldn't create {}: {}", target.string(), made.error()));
    return;
  }
  desk.pending_link = file_url(target);
}

}  // namespace

float memory_page(Desk& desk, const PageColumn& c) {
  const fs::path home = desk_home_dir();
  const std::array<fs::path, 2> paths = {home / "MEMORY.md", home / "USER.md"};
  const std::array<std::string_view, 2> labels = {"Facts", "About you"};
  std::vector<SettingRow> rows;
  for (size_t i = 0; i < paths.size(); ++i) {
    const unsigned n = count_bullet_lines_cached(desk.memory_counts[i], paths[i]);
    rows.push_back(settings_row(labels[i], fmt::format("{} entries  \u00b7  {}", n, paths[i].string()),
                                Button{"Open"}));
  }
  return settings_card(desk, c.ui, c.p, c.x, c.top, c.width, "What Brinvel remembers", std::move(rows), "mem",
                       c.opacity, [&](Desk& d, size_t row) {
                         open_memory_file(d, home, paths[row == 1 ? 1 : 0]);
                       });
}

}  // namespace brinvel
