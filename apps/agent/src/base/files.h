// Files and folders. Every write of a user or home file goes through
// write_file_atomic: a temporary file in the same folder, fsync, rename.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel {

namespace fs = std::filesystem;

struct AtomicWriteOptions {
  // Mode of a new file; an existing file keeps its own mode unless `force_mode`.
  mode_t mode = 0644;
  bool force_mode = false;
  // Write through a symbolic link to its target instead of replacing the link.
  bool follow_symlink = true;
};

Result<void> write_file_atomic(const fs::path& path, std::string_view data, AtomicWriteOptions opts = {});

// The first half of write_file_atomic, for callers that put several files in
// place together: the content written and synced to a temporary file beside
// its destination. Dropping it uncommitted removes the temporary file.
class StagedFile {
 public:
  static Result<StagedFile> stage(const fs::path& path, std::string_view data, AtomicWriteOptions opts = {});
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  // Renames the temporary file into place.
  Result<void> commit();

 private:
  StagedFile(fs::path target, fs::path tmp) : target_(std::move(target)), tmp_(std::move(tmp)) {}
  fs::path target_, tmp_;  // tmp_ empty once committed or moved from
};
// Whole file as bytes; the error text is the system's ("No such file or directory").
Result<std::string> read_file_bytes(const fs::path& path);
// A file named by a model or a user: opened without blocking (a FIFO cannot
// hang the caller), regular files only, and at most `max_bytes` + 1 bytes
// read, so a file that grows after any size check still cannot pass the cap.
// A result longer than `max_bytes` means the file is larger.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";
Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes);
// The refusal for a path text holding a NUL byte, which the system would cut
// short there ("a.txt\0-old" names a.txt); none for a sound path.
std::optional<std::string> nul_path_refusal(std::string_view path);
// Creates the folder and its parents; new folders get `mode`.
Result<void> create_dirs(const fs::path& dir, mode_t mode = 0755);
// Appends `data` with a single write on an O_APPEND descriptor, so concurrent
// appends of whole lines never interleave.
Result<void> append_file(const fs::path& path, std::string_view data, mode_t mode = 0644);
// Appends one line ("\n" included) in a single write, first ending the file's
// last line when a torn write left it unfinished; a short write is undone.
Result<void> append_line(const fs::path& path, std::string_view line, mode_t mode = 0644);
std::string errno_text(int err);

// What a file looked like at one moment, for caches that read it again only
// when it is another file or its size or times moved.
struct FileStamp {
  bool present = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_ns = 0, changed_ns = 0;  // since the epoch
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path` now (following links); not present when stat fails.
FileStamp file_stamp(const fs::path& path);

// Exclusive lock for a read-modify-write of one file, across threads (a
// process-wide mutex per path) and processes (flock on "<path>.lock").
class FileLock {
 public:
  explicit FileLock(const fs::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::shared_ptr<void> mutex_;
  int fd_ = -1;
};

}  // namespace brinvel
