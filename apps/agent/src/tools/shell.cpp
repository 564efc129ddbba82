/*
 * Runs a shell command for the agent and manages the commands it leaves in the background.
 * tool_shell spawns the command and starts two reader threads, which pump stdout and stderr into
 * one shared OutputBuffer. It then either records the process under an id and returns at once, or
 * polls until exit or timeout and answers with the collected text. tool_process later finds a
 * recorded process by id to list, poll, wait for or kill it. The process lists are guarded by the
 * tool state's mutex, and each buffer's text and finished-reader count by the buffer's own mutex.
 */
#include "tools/shell.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "tools/handlers.h"
#include "tools/registry.h"

namespace brinvel {

namespace {

int64_t steady_ms() { return system_clock()->steady_ms(); }

void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// bash without start-up files where it exists, else the system shell.
std::vector<std::string> shell_argv(const std::string& command) {
  const char* path = std::getenv("PATH");
  if (find_program("bash", path ? path : "/usr/bin:/bin")) return {"bash", "--noprofile", "--norc", "-c", command};
  return {"/bin/sh", "-c", command};
}

// peek answers in two layers: an error gives "unknown: ...", success with no status means still
// running, and success with a status gives the exit code.
std::string state_text(Process& child) {
  auto st = child.peek();
  if (!st) return "unknown: " + st.error();
  if (!*st) return "running";
  return fmt::format("exited ({})", (*st)->exit_code());
}

std::shared_ptr<BackgroundProcess> find_process(const ToolState& state, const std::string& id) {
  for (const auto& p : state.processes)
    if (p && p->id == id) return p;
  return nullptr;
}

}  // namespace

// A missing, non-integer or negative value gives the fallback, which is not clamped. Other values
// are held to 1..600, so 0 becomes 1, 5000 becomes 600, and -5 or 2.5 gives the fallback.
uint64_t timeout_secs_input(const json& input, uint64_t fallback) {
  auto it = input.find("timeout_secs");
  if (it == input.end() || !it->is_number_integer()) return fallback;
  // The sign is tested before the unsigned read below, where a negative number would wrap to a
  // huge one and be clamped to 600.
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return fallback;
  return std::clamp<uint64_t>(it->get<uint64_t>(), 1, 600);
}

OutputBuffer::OutputBuffer() : stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Nothing here reads the eventfd back, so it stays readable after one write and wakes both
// readers, even one that polls later.
void stop_readers(OutputBuffer& buffer) {
  uint64_t one = 1;
  if (buffer.stop) (void)!::write(buffer.stop.get(), &one, sizeof one);
}

// The order matters: end the processes, wake the readers, then join. Without the wake-up, join
// could block for as long as some process keeps a pipe's write end open.
BackgroundProcess::~BackgroundProcess() {
  kill_process_tree(child);
  if (output) stop_readers(*output);
  for (auto& t : readers)
    if (t.joinable()) t.join();
}

void append_output(OutputBuffer& buffer, std::string_view bytes) {
  std::string decoded = sanitize_utf8(bytes);
  std::lock_guard lock(buffer.mutex);
  buffer.text += decoded;
  if (buffer.text.size() > OUTPUT_BUFFER_MAX) {
    // Drops the oldest text down to about OUTPUT_BUFFER_KEEP bytes, moving the cut to a character
    // boundary so the rest doesn't begin inside a multi-byte character.
    size_t cut = ceil_char_boundary(buffer.text, buffer.text.size() - OUTPUT_BUFFER_KEEP);
    buffer.text.erase(0, cut);
  }
}

// Runs on its own thread until end of file, a read error or a stop request. It holds a share of
// the buffer, so the buffer outlives whichever side finishes first.
void pump_output(UniqueFd pipe, std::shared_ptr<OutputBuffer> buffer) {
  char chunk[8192];
  pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {buffer->stop.get(), POLLIN, 0}};
  for (;;) {
    // Without a valid eventfd only the pipe is polled; fds[1].revents then keeps its initial 0 and
    // the stop check below never fires.
    if (::poll(fds, buffer->stop ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;  // asked to stop
    // A hang-up sets revents without POLLIN, so any event leads to the read, which returns 0 once
    // the pipe is drained and closed.
    if (!fds[0].revents) continue;
    ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    append_output(*buffer, std::string_view(chunk, static_cast<size_t>(n)));
  }
  pipe.reset();
  {
    // Counting under the mutex keeps tool_shell from missing the notification between testing the
    // count and going to sleep.
    std::lock_guard lock(buffer->mutex);
    ++buffer->readers_done;
  }
  buffer->reader_done.notify_all();
}

void kill_process_tree(Process& child) {
  // The child is never reaped before this, so its process group cannot have
  // been handed to anyone else; once reaped there is nothing left to kill.
  child.kill_tree();
}

void kill_process_tree(BackgroundProcess& process) { kill_process_tree(process.child); }

std::string process_status_line(BackgroundProcess& process) {
  // Whole seconds since the start, rounded down: 1999 ms shows as 1s. The count keeps growing
  // after the process exits.
  int64_t secs = (steady_ms() - process.start) / 1000;
  return fmt::format("{} [{}, {}s] {}", process.id, state_text(process.child), secs, process.command);
}

std::string process_list_line(BackgroundProcess& process) { return process_status_line(process); }

std::string process_output_tail(const BackgroundProcess& process) {
  if (!process.output) return {};
  std::lock_guard lock(process.output->mutex);
  const std::string& text = process.output->text;
  if (text.size() <= OUTPUT_TAIL_BYTES) return terminal_text(text);
  return terminal_text(std::string_view(text).substr(ceil_char_boundary(text, text.size() - OUTPUT_TAIL_BYTES)));
}

ToolOutput tool_shell(const json& input, const ToolContext& ctx) {
  std::string command = json_str(input, "command");
  auto bg = input.find("background");
  bool background = bg != input.end() && bg->is_boolean() && bg->get<bool>();
  uint64_t limit_secs = timeout_secs_input(input, SHELL_TIMEOUT_SECS);

  SpawnOptions opts{.argv = shell_argv(command), .cwd = ctx.folder};
  auto spawned = Process::spawn(opts);
  if (!spawned) return ToolOutput::error("could not start shell: " + spawned.error());
  Process child = std::move(*spawned);

  auto buffer = std::make_shared<OutputBuffer>();
  // One thread per pipe, so a command that fills stderr can't stall while only stdout is being
  // drained. Both append to the same buffer in order of arrival.
  std::thread out_reader(pump_output, child.take_stdout(), buffer);
  std::thread err_reader(pump_output, child.take_stderr(), buffer);

  if (background) {
    std::string id;
    // Read before child is moved into the record, since the answer below still needs it.
    pid_t pid = child.pid();
    {
      std::lock_guard lock(ctx.state->mutex);
      auto& list = ctx.state->state.processes;
      // The size is read and the record added under one lock, so two simultaneous starts can't get
      // the same id. With two processes listed, the next is p3.
      id = fmt::format("p{}", list.size() + 1);
      auto record = std::make_shared<BackgroundProcess>();
      record->child = std::move(child);
      record->id = id;
      record->command = command;
      record->start = steady_ms();
      record->output = buffer;
      record->readers.push_back(std::move(out_reader));
      record->readers.push_back(std::move(err_reader));
      list.push_back(std::move(record));
    }
    return ToolOutput::ok(fmt::format(
        "started background process {} (pid {}). Use process with action poll/wait/kill and id \"{}\".", id, pid, id));
  }

  // Whatever still runs or reads when the answer is given goes to the tool
  // state, which ends it with the agent; nothing is left detached.
  auto keep_held = [&] {
    // The record gets no id and goes to held rather than processes, so tool_process can't find it.
    // The lambda moves child and both threads away, so nothing after a call may use them, and it
    // takes the state lock itself.
    auto record = std::make_shared<BackgroundProcess>();
    record->child = std::move(child);
    record->command = command;
    record->start = steady_ms();
    record->output = buffer;
    record->readers.push_back(std::move(out_reader));
    record->readers.push_back(std::move(err_reader));
    std::lock_guard lock(ctx.state->mutex);
    ctx.state->state.held.push_back(std::move(record));
  };

  int64_t start = steady_ms();
  bool timed_out = false;
  std::optional<ExitStatus> status;
  for (;;) {
    auto st = child.peek();
    if (!st) {
      // The readers must be handed over even on this error path: destroying a joinable std::thread
      // terminates the program.
      keep_held();
      return ToolOutput::error(st.error());
    }
    if (*st) {
      status = *st;
      break;
    }
    if (steady_ms() - start > static_cast<int64_t>(limit_secs) * 1000) {
      kill_process_tree(child);
      timed_out = true;
      break;
    }
    (void)child.wait_exit(20);  // a 20 ms pause that ends early when the child does
  }

  // Pipes still open after the command ended belong to something it started
  // in the background; answer without them after a short grace.
  bool pipes_held = false;
  {
    std::unique_lock lock(buffer->mutex);
    // wait_for returns the predicate's final value, so pipes_held is true only if the grace ran
    // out before both readers, stdout's and stderr's, had finished.
    pipes_held = !buffer->reader_done.wait_for(lock, std::chrono::milliseconds(PIPE_GRACE_MS),
                                               [&] { return buffer->readers_done == 2; });
  }
  std::string text;
  {
    // The lock is still needed here: with pipes held open, a reader may be appending right now.
    std::lock_guard lock(buffer->mutex);
    text = buffer->text;
  }
  if (pipes_held) {
    // A child started on purpose in the background keeps running; its
    // command stays unreaped so its process group can be ended with the agent.
    keep_held();
  } else {
    out_reader.join();
    err_reader.join();
    if (!timed_out) {
      // Reaping waits until both readers have ended. If it fails, the status seen by peek stands.
      auto reaped = child.reap();
      if (reaped) status = *reaped;
    }
  }
  // The model reads what a terminal would show, not colour codes and every
  // state of a progress line.
  text = truncate_middle(terminal_text(text), SHELL_OUTPUT_CHARS);
  std::string held_note =
      pipes_held ? "\n(a background child process still holds the output; later output is not shown)" : "";

  if (timed_out)
    return ToolOutput::error(fmt::format("timed out after {}s (for long-running commands use background: true)\n{}{}",
                                         limit_secs, text, held_note));
  int code = status ? status->exit_code() : -1;
  // A non-zero exit is reported as an error, but the output goes with it so the cause can be read.
  if (code != 0) return ToolOutput::error(fmt::format("exit code {}\n{}{}", code, text, held_note));
  if (trim(text).empty()) text = "(no output)";
  return ToolOutput::ok(text + held_note);
}

ToolOutput tool_process(const json& input, const ToolContext& ctx) {
  std::string action = json_str(input, "action");
  auto& shared = *ctx.state;

  if (action == "list") {
    std::lock_guard lock(shared.mutex);
    auto& list = shared.state.processes;
    if (list.empty()) return ToolOutput::ok("no background processes");
    std::string out;
    for (auto& p : list) {
      if (!p) continue;
      if (!out.empty()) out += "\n";
      out += process_list_line(*p);
    }
    return ToolOutput::ok(out);
  }

  std::string id = json_str(input, "id");
  // A unique_lock, because the wait loop has to release it between checks.
  std::unique_lock lock(shared.mutex);
  auto proc = find_process(shared.state, id);
  if (!proc) return ToolOutput::error(fmt::format("no process '{}'", id));

  if (action == "wait") {
    int64_t deadline = steady_ms() + static_cast<int64_t>(timeout_secs_input(input, WAIT_TIMEOUT_SECS)) * 1000;
    for (;;) {
      auto st = proc->child.peek();
      // A failed peek ends the wait as well; the status line then shows the error. Reaching the
      // deadline is no error either: the answer simply says "running".
      if (!st || *st) break;
      if (steady_ms() >= deadline) break;
      // Other tool calls can use the process list during the pause. It may have changed by then,
      // so the id is looked up again afterwards.
      lock.unlock();
      sleep_ms(200);
      lock.lock();
      proc = find_process(shared.state, id);
      if (!proc) return ToolOutput::error(fmt::format("no process '{}'", id));
    }
    sleep_ms(150);  // lets the reader threads append the last output
    return ToolOutput::ok(fmt::format("{}\n{}", process_status_line(*proc), process_output_tail(*proc)));
  }
  if (action == "poll")
    return ToolOutput::ok(fmt::format("{}\n{}", process_status_line(*proc), process_output_tail(*proc)));
  if (action == "kill") {
    // The record stays in the list, so its status and last output can still be polled after the
    // kill.
    kill_process_tree(*proc);
    return ToolOutput::ok(fmt::format("killed {}", process_status_line(*proc)));
  }
  // The id is checked first, so an unknown action with an unknown id reports the missing process
  // instead.
  return ToolOutput::error(fmt::format("unknown action '{}'", action));
}

}  // namespace brinvel
