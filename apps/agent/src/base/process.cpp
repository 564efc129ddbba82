/*
 * Starts child processes, follows them to their end and collects their output. Process::spawn
 * records each pid in live_children under live_mutex; peek and wait_exit look at the child without
 * collecting it, and reap takes the pid off the list and collects the child under that same lock,
 * which is what lets end_all_process_groups signal the listed pids. run_process drives one Process
 * through a poll loop over its pipes and its end. run_forked stands apart: it forks this program,
 * reads the result through a pipe and does its own kill and wait, without the list.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"

extern char** environ;

namespace brinvel {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<fs::path> find_program(const std::string& program, const std::string& path_list) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return fs::path(program);
  size_t start = 0;
  // The <= lets an empty last entry count: "/bin:" has size 5, so after "/bin" start is 5 and one
  // more round tries the current folder.
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      // A directory also passes the X_OK test, since that bit means search permission there.
      if (!fs::is_directory(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

ExitStatus status_from_siginfo(const siginfo_t& si) {
  // si_status holds the exit code for CLD_EXITED and the signal number for a child that was killed
  // or dumped core.
  if (si.si_code == CLD_EXITED) return {.code = si.si_status, .signal = 0};
  return {.code = 0, .signal = si.si_status};
}

ExitStatus status_from_wait(int st) {
  if (WIFEXITED(st)) return {.code = WEXITSTATUS(st), .signal = 0};
  if (WIFSIGNALED(st)) return {.code = 0, .signal = WTERMSIG(st)};
  return {};
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A kernel without this call gives -1, which leaves pidfd_ invalid; wait_exit and run_process
  // then check at short intervals instead.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Owns what posix_spawn needs and frees it on every path.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of a
  // write end would keep the reader from ever seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

namespace {

// Children spawned and not yet reaped, by pid (= process group id). Never
// destroyed: a handle that a static or a detached thread owns reaps during
// exit, after the statics of this file would be gone.
std::mutex& live_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::vector<pid_t>& live_children() {
  static std::vector<pid_t>& pids = *new std::vector<pid_t>;
  return pids;
}

}  // namespace

Result<std::string> run_forked(const std::function<Result<std::string>()>& work, const ForkLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text(errno));
  if (pid == 0) {
    read_end.reset();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (limits.memory_bytes) {
      // On top of what the copy already maps (libraries, other threads' stacks).
      long pages = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      // The first field of statm is the mapped size in pages. With 50,000 pages of 4,096 bytes and
      // a limit of 1 GiB the cap is 204,800,000 + 1,073,741,824 = 1,278,541,824 bytes.
      rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + limits.memory_bytes;
      rlimit lim{cap, cap};
      ::setrlimit(RLIMIT_AS, &lim);
    }
#endif
    std::string message;
    // The first byte sent tells the parent what follows: 'o' a result, 'e' an error text. It
    // starts as 'e' so that an exception caught below is reported as a failure.
    char tag = 'e';
    try {
      auto r = work();
      tag = r ? 'o' : 'e';
      message = r ? std::move(*r) : std::move(r.error());
    } catch (const std::bad_alloc&) {
      message = "ran out of memory";
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "failed";
    }
    // The tag goes out even when the message is empty, so an empty result arrives as "o" and
    // differs from a worker that died without writing.
    bool ok = ::write(write_end.get(), &tag, 1) == 1;
    for (std::string_view rest = message; ok && !rest.empty();) {
      ssize_t n = ::write(write_end.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(ok ? 0 : 1);
  }
  // The parent must drop its own copy of the write end, or the read below would not reach end of
  // file when the worker exits.
  write_end.reset();

  std::string out;
  std::optional<std::string> error;
  int64_t deadline = steady_now_ms() + limits.timeout_ms;
  char buf[65536];
  for (;;) {
    int64_t left = deadline - steady_now_ms();
    if (left <= 0) {
      // Whole seconds are shown as such: 30000 gives "30 s", 1500 gives "1500 ms".
      error = limits.timeout_ms % 1000 ? fmt::format("took longer than {} ms", limits.timeout_ms)
                                       : fmt::format("took longer than {} s", limits.timeout_ms / 1000);
      break;
    }
    pollfd pfd{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    // The cap keeps the value within poll's int; a longer wait just goes round again, as the
    // deadline is checked on each turn.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1'000'000)));
    if (ready < 0 && errno != EINTR) {
      error = errno_text(errno);
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The extra 1 is the tag byte: with a cap of 10, "o" and 10 bytes of result pass and one byte
    // more fails.
    if (out.size() + static_cast<size_t>(n) > limits.output_cap + 1) {
      error = fmt::format("result larger than {} bytes", limits.output_cap);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  // On these errors the worker may still be running, so it has to be killed first or the waitpid
  // below could block for as long as it runs.
  if (error) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (error) return fail(*error);
  if (WIFSIGNALED(status)) return fail(fmt::format("worker ended by signal {}", WTERMSIG(status)));
  // The worker exits with 1 when it could not write everything, so a result cut short is refused
  // here rather than returned as complete.
  if (out.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("worker ended without a result");
  if (out[0] == 'o') return out.substr(1);
  return fail(out.substr(1));
}

void end_all_process_groups() {
  std::lock_guard g(live_mutex());
  for (pid_t pid : live_children()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

Result<Process> Process::spawn(const SpawnOptions& opts) {
  ignore_sigpipe();
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("no program given");
  // The system ends each argument at its first NUL byte: what ran would not
  // be what was asked for (and approved).
  auto holds_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (std::any_of(opts.argv.begin(), opts.argv.end(), holds_nul) ||
      std::any_of(opts.env.begin(), opts.env.end(), [&](const auto& kv) { return holds_nul(kv.first) || holds_nul(kv.second); }) ||
      holds_nul(opts.cwd.native()))
    return fail("a command cannot hold a NUL byte");

  // The child's environment: ours with the caller's settings on top.
  std::vector<std::string> env;
  // Names the caller sets are left out here, so that the child does not find two entries for one
  // name.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = std::any_of(opts.env.begin(), opts.env.end(),
                                  [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env.emplace_back(entry);
  }
  std::string path_list = ::getenv("PATH") ? ::getenv("PATH") : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& [name, value] : opts.env) {
    env.push_back(name + "=" + value);
    // The program is looked up on the PATH the child will get, not on ours; if the caller lists
    // PATH more than once, the last one is used for the lookup.
    if (name == "PATH") path_list = value;
  }

  auto program = find_program(opts.argv[0], path_list);
  if (!program) return fail(fmt::format("{}: {}", opts.argv[0], errno_text(ENOENT)));

  // The child uses in.read, out.write and err.write. The parent's copies of these close when this
  // function returns, so reading stdout or stderr can reach end of file once the child's side is
  // closed.
  Pipe in, out, err;
  if (opts.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  bool out_pipe = opts.stdout_mode == ChildOutput::Pipe || opts.stdout_mode == ChildOutput::Merge;
  if (out_pipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  // Merge needs a standard output pipe to join. Without one, as with stdout Null and stderr Merge,
  // standard error gets a pipe of its own.
  if (opts.stderr_mode == ChildOutput::Pipe || (opts.stderr_mode == ChildOutput::Merge && !out_pipe)) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err = std::move(*p);
  }

  // The numbers must have no gaps because the close step further down starts at 3 + the count: two
  // descriptors take 3 and 4, and everything from 5 up is closed.
  for (size_t i = 0; i < opts.inherit.size(); ++i)
    if (opts.inherit[i].second != int(3 + i) || opts.inherit[i].first < 0)
      return fail("inherited descriptors must be numbered 3, 4, ... in order");
  SpawnParts parts;
  auto* fa = &parts.actions;
  // Two steps, so that no target number overwrites a source still to be
  // placed; a dup2 onto a new number leaves close-on-exec clear.
  // Parked above every descriptor still to be read, the pipes for 0, 1 and 2
  // included: parking onto one of those would replace it.
  int parked = 3 + int(opts.inherit.size());
  // To place our 4 at 3 and our 3 at 4, with no pipes, parked becomes 5: 4 goes to 5 and 3 to 6,
  // then 5 to 3 and 6 to 4. Copying 4 straight onto 3 would lose the second source.
  for (const auto& [ours, _] : opts.inherit) parked = std::max(parked, ours + 1);
  for (const UniqueFd* fd : {&in.read, &out.write, &err.write})
    if (*fd) parked = std::max(parked, fd->get() + 1);
  for (size_t i = 0; i < opts.inherit.size(); ++i)
    posix_spawn_file_actions_adddup2(fa, opts.inherit[i].first, parked + int(i));
  if (in.read)
    posix_spawn_file_actions_adddup2(fa, in.read.get(), 0);
  else
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  // Inherit matches neither branch, so no action is added and the child keeps our descriptor 1.
  // Standard error below works the same way.
  if (out.write)
    posix_spawn_file_actions_adddup2(fa, out.write.get(), 1);
  else if (opts.stdout_mode == ChildOutput::Null)
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  // In the Merge case without a pipe of its own, out.write is copied to 2. It must come before the
  // close step, which shuts that descriptor in the child.
  if (err.write)
    posix_spawn_file_actions_adddup2(fa, err.write.get(), 2);
  else if (opts.stderr_mode == ChildOutput::Merge)
    posix_spawn_file_actions_adddup2(fa, out.write.get(), 2);
  else if (opts.stderr_mode == ChildOutput::Null)
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours leaks into the child, even descriptors opened
  // without close-on-exec by a library.
  for (size_t i = 0; i < opts.inherit.size(); ++i)
    posix_spawn_file_actions_adddup2(fa, parked + int(i), opts.inherit[i].second);
  // This also closes the parked copies, so it has to follow the loop that puts them in place.
  posix_spawn_file_actions_addclosefrom_np(fa, 3 + int(opts.inherit.size()));
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa, opts.cwd.c_str());

  // Own process group; default signal handling and an empty mask, since an
  // ignored SIGPIPE (ours) would otherwise carry over into the child.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A new session also makes a new group (a session leader may not then be
  // moved into one), so the two flags never go together.
  const short group_flag = opts.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&parts.attr, group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means the child's own pid becomes its group id, which is why kill(-pid) elsewhere
  // reaches the whole group.
  posix_spawnattr_setpgroup(&parts.attr, 0);
  posix_spawnattr_setsigdefault(&parts.attr, &all);
  posix_spawnattr_setsigmask(&parts.attr, &none);

  // These arrays hold pointers into opts.argv and env, so neither may change before posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    // Starting and recording share one hold of the lock; otherwise end_all_process_groups could
    // run between them and miss the new child.
    std::lock_guard g(live_mutex());
    rc = ::posix_spawn(&pid, program->c_str(), fa, &parts.attr, argv.data(), envp.data());
    if (rc == 0) live_children().push_back(pid);
  }
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return fail(errno_text(rc));

  Process p;
  p.pid_ = pid;
  // From here on the destructor of p kills and reaps the child.
  p.reaped_ = false;
  // The pid still names our child even if it has already ended, because it has not been reaped.
  p.pidfd_ = UniqueFd(open_pidfd(pid));
  p.stdin_ = std::move(in.write);
  p.stdout_ = std::move(out.read);
  p.stderr_ = std::move(err.read);
  return p;
}

// The source is left with pid -1 and marked reaped, so its destructor kills nothing and the child
// has one owner.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // A child still held here is killed and reaped before the new one moves in. The self check
    // above keeps an object from killing its own child.
    close_all();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Process::~Process() { close_all(); }

void Process::close_all() {
  // This blocks until the child has been collected. It runs before the pipes are closed, so the
  // child is ended by SIGKILL and not by a broken pipe.
  if (!reaped_ && pid_ > 0) kill_tree();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
}

Result<std::optional<ExitStatus>> Process::peek() {
  // Once seen, the end is remembered and no further system call is made. reaped_ stays false, so
  // the child still has to be reaped.
  if (status_) return status_;
  if (pid_ <= 0) return fail("no process");
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    // ECHILD: reaped elsewhere, so its pid may belong to someone else now.
    if (e == ECHILD) reaped_ = true;
    return fail(errno_text(e));
  }
  // With WNOHANG, waitid also succeeds when the child is still running; si_pid left at 0 is what
  // tells the two cases apart.
  if (si.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from_siginfo(si);
  return status_;
}

Result<std::optional<ExitStatus>> Process::wait_exit(int64_t timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? INT64_MAX : steady_now_ms() + timeout_ms;
  for (;;) {
    auto st = peek();
    if (!st || *st) return st;
    int64_t now = steady_now_ms();
    // The check comes after peek, so a timeout of 0 still looks once and reports a child that has
    // already ended.
    if (now >= deadline) return std::optional<ExitStatus>{};
    int64_t left = deadline - now;
    if (pidfd_) {
      // The result of poll is not needed: whether it woke for the child, a signal or the time, the
      // next peek decides.
      pollfd pfd{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1'000'000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 10)));
    }
  }
}

Result<ExitStatus> Process::reap() {
  if (reaped_) {
    if (status_) return *status_;
    return fail("no process");
  }
  // Wait for the end without reaping, then reap under the lock that
  // end_all_process_groups takes, so it never signals a reused pid.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int st = 0;
  // The child has already ended, so the waitpid under this lock does not hold up other threads for
  // as long as a child runs.
  std::unique_lock g(live_mutex());
  auto& live = live_children();
  live.erase(std::remove(live.begin(), live.end(), pid_), live.end());
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno == EINTR) continue;
    int e = errno;
    reaped_ = true;  // someone else reaped it; nothing of ours is left to kill
    pidfd_.reset();
    return fail(errno_text(e));
  }
  g.unlock();
  reaped_ = true;
  pidfd_.reset();
  status_ = status_from_wait(st);
  return *status_;
}

void Process::kill_group(int sig) {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

void Process::kill_tree() {
  kill_group(SIGKILL);
  (void)reap();
}

namespace {

// drain and the input write in run_process rely on this: without it, a read from an empty pipe or
// a write to a full one would block and the time limit would not be checked.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is there; closes the descriptor at end of file or on an error.
void drain(UniqueFd& fd, std::string& into, size_t cap, bool& truncated) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      // With a cap of 10 and 8 bytes held, a read of 5 keeps 2 and sets truncated. Reading goes on
      // past the cap so that the child does not stall on a full pipe.
      size_t room = into.size() < cap ? cap - into.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is empty but still open, so the descriptor is kept for the next poll.
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
    return;
  }
}

}  // namespace

Result<RunOutput> run_process(const SpawnOptions& opts_in, const RunLimits& limits) {
  SpawnOptions opts = opts_in;
  if (limits.input) opts.pipe_stdin = true;
  auto spawned = Process::spawn(opts);
  if (!spawned) return fail(spawned.error());
  Process& proc = *spawned;
  if (limits.on_started) limits.on_started(proc.pid());

  UniqueFd in = proc.take_stdin(), out = proc.take_stdout(), err = proc.take_stderr();
  std::string_view pending = limits.input ? std::string_view(*limits.input) : std::string_view();
  // With no bytes to send, the child's input is closed at once, so it reads end of file instead of
  // waiting.
  if (in && pending.empty()) in.reset();
  for (UniqueFd* fd : {&in, &out, &err})
    if (*fd) set_nonblocking(fd->get());
  // Borrowed, not taken: proc keeps owning this descriptor, so proc must not be reaped while the
  // loop polls it.
  int pidfd = proc.exit_fd();

  RunOutput result;
  int64_t start = steady_now_ms();
  int64_t deadline = start + std::max<int64_t>(limits.timeout_ms, 0);
  // Unset while the child runs. Once set, it stops the checks for the end and the time limit and
  // starts the grace period for the pipes.
  std::optional<int64_t> ended_at;

  for (;;) {
    if (!ended_at) {
      auto st = proc.peek();
      if (!st) return fail(st.error());
      if (*st) ended_at = steady_now_ms();
    }
    int64_t now = steady_now_ms();
    if (!ended_at && now >= deadline) {
      proc.kill_group(SIGKILL);
      result.timed_out = true;
      (void)proc.wait_exit(-1);
      // The grace period counts from the kill: with the default limits, a child killed at 60 s
      // whose pipe is held elsewhere ends the loop at about 62 s.
      ended_at = now = steady_now_ms();
    }
    // The end of the child alone is not enough, as its last output may still be in the pipes; both
    // must reach end of file or the grace must run out.
    if (ended_at && !out && !err) break;
    if (ended_at && now >= *ended_at + limits.pipe_grace_ms) {
      result.pipes_held = true;
      break;
    }

    std::vector<pollfd> fds;
    if (out) fds.push_back({out.get(), POLLIN, 0});
    if (err) fds.push_back({err.get(), POLLIN, 0});
    if (in) fds.push_back({in.get(), POLLOUT, 0});
    // No branch below handles this entry. It is there to wake poll, so that the peek at the top of
    // the loop sees the end.
    if (!ended_at && pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
    int64_t wait = ended_at ? *ended_at + limits.pipe_grace_ms - now : deadline - now;
    // Without a pidfd the child's end is only seen by polling.
    if (!ended_at && pidfd < 0) wait = std::min<int64_t>(wait, 10);
    ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait, 0, 1'000'000)));

    for (const pollfd& p : fds) {
      // A hang-up or error also sets revents; drain then meets end of file or a failed read and
      // closes the descriptor.
      if (p.revents == 0) continue;
      if (out && p.fd == out.get()) drain(out, result.out, limits.output_cap, result.truncated);
      else if (err && p.fd == err.get()) drain(err, result.err, limits.output_cap, result.truncated);
      else if (in && p.fd == in.get()) {
        ssize_t n = ::write(in.get(), pending.data(), std::min<size_t>(pending.size(), 65536));
        if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
        // A child that closes its input early gives EPIPE here, since spawn ignores SIGPIPE. The
        // rest of the input is dropped and the run goes on.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
      }
    }
  }

  in.reset();
  // The child is still unreaped here, so its group id is reserved and on_ended can signal members
  // that outlived it, such as one holding a pipe.
  if (limits.on_ended) {
    (void)proc.wait_exit(-1);
    limits.on_ended(proc.pid());
  }
  // The child's end was already seen in the loop, so this collects it without a long wait, and
  // proc's destructor then has nothing to kill.
  auto st = proc.reap();
  if (!st) return fail(st.error());
  result.status = *st;
  return result;
}

}  // namespace brinvel
