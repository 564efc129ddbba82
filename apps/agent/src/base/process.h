// Child processes: the one spawn helper every caller uses (shell commands,
// git, lint, MCP servers, the terminal, the browser).
//
// A child gets an argument vector (no shell in between unless the caller
// runs one on purpose), its own process group, /dev/null or a pipe as input,
// and piped output. It is never reaped behind the caller's back: status
// queries peek without reaping, so while a Process is not reaped its pid and
// process group cannot belong to anyone else and a kill always hits the
// right processes.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brinvel {

namespace fs = std::filesystem;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class ChildOutput : uint8_t {
  Pipe,     // its own pipe
  Merge,    // standard error only: into the standard output pipe
  Null,     // /dev/null
  Inherit,  // ours
};

struct SpawnOptions {
  // argv[0] without a '/' is looked up on PATH (the child's PATH when `env`
  // sets one).
  std::vector<std::string> argv = {};
  fs::path cwd = {};  // empty: ours
  // Set (or override) in the child's environment, on top of ours.
  std::vector<std::pair<std::string, std::string>> env = {};
  bool pipe_stdin = false;  // otherwise /dev/null
  // Its own session (setsid) instead of only its own group: no controlling
  // terminal, so nothing it runs can prompt on the terminal we started from.
  // It still leads a process group of its own.
  bool new_session = false;
  ChildOutput stdout_mode = ChildOutput::Pipe;
  ChildOutput stderr_mode = ChildOutput::Pipe;
  // Our descriptors the child gets at the given numbers, which must run 3, 4,
  // ... without gaps (e.g. the browser's DevTools pipe); every other one stays
  // closed. Ours stay open: the caller closes its copies after the spawn.
  std::vector<std::pair<int, int>> inherit = {};  // (ours, the child's number)
};

struct ExitStatus {
  int code = 0;    // exit code when it exited normally
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
  // As a shell reports it: the exit code, or 128 + the signal.
  int exit_code() const { return signal ? 128 + signal : code; }
  bool operator==(const ExitStatus&) const = default;
};

// Ignores SIGPIPE process-wide (a write to a closed pipe must give EPIPE, not
// end the program). Spawning does it on first use; idempotent.
void ignore_sigpipe();

// The full path of `program` on `path_list` (":"-separated; empty entries mean
// the current folder), or none. A name holding '/' is returned as it is.
std::optional<fs::path> find_program(const std::string& program, const std::string& path_list);

// One spawned child, leader of its own process group. Not thread-safe: callers
// sharing one guard it with their own mutex. Destroying a Process that has not
// been reaped kills its process group and reaps it.
class Process {
 public:
  // Error texts: "<program>: No such file or directory" when it is not found,
  // otherwise the system's text for the failure.
  static Result<Process> spawn(const SpawnOptions& opts);

  Process() = default;  // no child: reaped, nothing to kill

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Becomes readable when the child ends (for a caller's poll loop); -1 where
  // the system has no pidfd.
  int exit_fd() const { return pidfd_.get(); }

  // The parent's ends of the pipes asked for (invalid otherwise); each can be
  // taken once, e.g. to hand to a reader thread.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without waiting and without reaping: none while it runs, else how it ended.
  Result<std::optional<ExitStatus>> peek();
  // Waits up to `timeout_ms` (negative: without limit) for it to end, without
  // reaping; none when the time ran out.
  Result<std::optional<ExitStatus>> wait_exit(int64_t timeout_ms);
  // Waits for it to end and reaps it. Afterwards nothing can be sent to it.
  Result<ExitStatus> reap();
  // Sends `sig` to its whole process group (and to the child itself, in case
  // it left the group). Does nothing once reaped.
  void kill_group(int sig);
  // SIGKILL to the group, then reaps it. Failures are ignored.
  void kill_tree();

 private:
  void close_all();

  pid_t pid_ = -1;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
  UniqueFd pidfd_;  // readable once the child has ended; invalid where unsupported
  UniqueFd stdin_, stdout_, stderr_;
};

struct RunLimits {
  int64_t timeout_ms = 60'000;  // then the process group is killed
  // Bytes kept of each output stream; the rest is read and dropped.
  size_t output_cap = 1 << 20;
  // After the child ends, how long to keep reading from pipes that something
  // it started still holds open.
  int64_t pipe_grace_ms = 2'000;
  // Written to the child's input, which is then closed (needs pipe_stdin).
  std::optional<std::string> input = {};
  // Called with the child's pid (its process group) once it has started.
  std::function<void(pid_t)> on_started = {};
  // Called with the pid once the child has ended, before it is reaped: until
  // then the pid and group cannot be reused, so a kill sent meanwhile is safe.
  std::function<void(pid_t)> on_ended = {};
};

struct RunOutput {
  ExitStatus status;
  std::string out;  // standard output (with standard error when merged)
  std::string err;
  bool timed_out = false;   // killed at the time limit
  bool truncated = false;   // an output passed output_cap
  bool pipes_held = false;  // a process it started still held the output
};

// Runs a child to completion within `limits`, capturing its outputs.
Result<RunOutput> run_process(const SpawnOptions& opts, const RunLimits& limits = {});

struct ForkLimits {
  int64_t timeout_ms = 30'000;
  // Address space the child may add to what it starts with; 0: no limit.
  // (Not applied under AddressSanitizer, whose shadow memory it would break.)
  uint64_t memory_bytes = uint64_t{1} << 30;
  size_t output_cap = size_t{64} << 20;  // bytes of result
};

// Runs `work` in a forked copy of this process, bounded in time and memory,
// and hands back its result: for untrusted input fed to a library that has no
// limits of its own. The child runs only `work` (its exceptions become the
// failure text) and leaves with _exit. Failures: "took longer than {} s" (or ms),
// "ran out of memory", "result larger than {} bytes", "worker ended by signal {}".
Result<std::string> run_forked(const std::function<Result<std::string>()>& work, const ForkLimits& limits = {});

// SIGKILL to the process group of every spawned child not yet reaped, for the
// program's exit, where no destructor runs. Safe from any thread: a child is
// reaped only under the same lock, so no group id here can have been reused.
void end_all_process_groups();

}  // namespace brinvel
