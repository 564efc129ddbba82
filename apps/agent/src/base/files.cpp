#include "base/files.h"

#include "base/home_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace brinvel {

std::string errno_text(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

namespace {
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string temp_suffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{:x}{:x}.tmp", getpid(), counter++, rng() & 0xffffff);
}
}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view data, AtomicWriteOptions opts) {
  auto staged = StagedFile::stage(path, data, opts);
  if (!staged) return fail(staged.error());
  return staged->commit();
}

Result<StagedFile> StagedFile::stage(const fs::path& path_in, std::string_view data, AtomicWriteOptions opts) {
  if (auto refusal = nul_path_refusal(path_in.native())) return fail(*refusal);
  fs::path path = path_in;
  std::error_code ec;
  // The whole chain: renaming onto a link in the middle would replace that
  // link with a file and leave the real target as it was.
  for (int hops = 0; opts.follow_symlink && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    if (hops == 40) return fail(errno_text(ELOOP));
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  // A link to a device or a FIFO (a home file pointed at /dev/zero) must not
  // have its target replaced by a regular file: for root that would be the
  // system's own node.
  if (path != path_in) {
    struct stat target_st{};
    if (::stat(path.c_str(), &target_st) == 0 && !S_ISREG(target_st.st_mode)) return fail(std::string(NOT_A_REGULAR_FILE));
  }
  // An existing file keeps its mode; a new one gets `mode` less the umask,
  // as any file the user's programs create.
  std::optional<mode_t> chmod_to;
  struct stat st{};
  if (opts.force_mode) chmod_to = opts.mode;
  else if (::stat(path.c_str(), &st) == 0) chmod_to = st.st_mode & 07777;

  // Beside the target, so the rename stays on its file system; a name too
  // long to take the suffix gets a short one of its own.
  std::string suffix = temp_suffix();
  fs::path tmp = path;
  if (path.filename().native().size() + suffix.size() <= NAME_MAX)
    tmp += suffix;
  else
    tmp.replace_filename(".brinvel" + suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, chmod_to ? 0600 : opts.mode);
  if (fd < 0) return fail(errno_text(errno));
  auto cleanup = [&](std::string err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };
  if (auto r = write_all(fd, data); !r) return cleanup(r.error());
  if (chmod_to && ::fchmod(fd, *chmod_to) != 0) return cleanup(errno_text(errno));
  if (::fsync(fd) != 0) return cleanup(errno_text(errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(errno_text(errno));
  }
  return StagedFile(std::move(path), std::move(tmp));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : target_(std::move(o.target_)), tmp_(std::exchange(o.tmp_, fs::path())) {}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<void> StagedFile::commit() {
  if (tmp_.empty()) return fail("nothing staged");
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(errno_text(errno));
  tmp_.clear();
  return {};
}

namespace {

// Reads `fd` to its end, or until `out` holds `want` bytes; closes `fd`.
Result<std::string> read_and_close(int fd, std::string out, size_t want) {
  char buf[65536];
  while (out.size() < want) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  return read_and_close(fd, {}, SIZE_MAX);
}

Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes) {
  if (auto refusal = nul_path_refusal(path.native())) return fail(*refusal);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string(NOT_A_REGULAR_FILE));
  }
  std::string out;
  size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  out.reserve(std::min<uint64_t>(want, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) + 1));
  return read_and_close(fd, std::move(out), want);
}

Result<std::string> read_home_file(const fs::path& path, size_t max_bytes) {
  auto bytes = read_regular_file(path, max_bytes);
  if (bytes && bytes->size() > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));
  return bytes;
}

std::optional<std::string> nul_path_refusal(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  std::string shown;
  for (char c : path) shown += c ? std::string(1, c) : std::string("\\0");
  return fmt::format("{}: a path cannot hold a NUL byte", shown);
}

Result<void> create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto r = create_dirs(dir.parent_path(), mode); !r) return r;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  return {};
}

FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {.present = true,
          .device = st.st_dev,
          .inode = st.st_ino,
          .size = static_cast<uint64_t>(st.st_size),
          .modified_ns = ns(st.st_mtim),
          .changed_ns = ns(st.st_ctim)};
}

Result<void> append_file(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  // One write call: O_APPEND makes the seek and the write one step.
  ssize_t n;
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(errno_text(err));
  if (static_cast<size_t>(n) != data.size()) return fail("short write");
  return {};
}

Result<void> append_line(const fs::path& path, std::string_view line, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  std::string data;
  data.reserve(line.size() + 1);
  char last = '\n';
  // Without the "\n" the new line would be glued onto the torn one and be lost with it.
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data += '\n';
  data += line;
  ssize_t n;
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  int err = errno;
  if (n >= 0 && static_cast<size_t>(n) != data.size()) {
    // A partial line would tear the file; put it back as it was.
    (void)!::ftruncate(fd, st.st_size);
    ::close(fd);
    return fail("short write");
  }
  ::close(fd);
  if (n < 0) return fail(errno_text(err));
  return {};
}

namespace {
std::mutex& lock_table_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<std::mutex>>& lock_table() {
  static std::map<std::string, std::weak_ptr<std::mutex>> t;
  return t;
}
}  // namespace

FileLock::FileLock(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  std::string key = (ec ? path : abs).lexically_normal().string();
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard g(lock_table_mutex());
    auto& slot = lock_table()[key];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
  }
  m->lock();
  mutex_ = m;
  std::string lock_path = key + ".lock";
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  static_cast<std::mutex*>(mutex_.get())->unlock();
}

}  // namespace brinvel
