#include "base/files.h"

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
  fs::path path = path_in;
  std::error_code ec;
  if (opts.follow_symlink && fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::read_symlink(path, ec);
    if (!ec) path = target.is_absolute() ? target : path.parent_path() / target;
  }
  mode_t mode = opts.mode;
  struct stat st{};
  if (!opts.force_mode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  fs::path tmp = path;
  tmp += temp_suffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  auto cleanup = [&](std::string err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };
  if (auto r = write_all(fd, data); !r) return cleanup(r.error());
  if (::fchmod(fd, mode) != 0) return cleanup(errno_text(errno));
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

Result<std::string> read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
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

Result<void> create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto r = create_dirs(dir.parent_path(), mode); !r) return r;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  return {};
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
