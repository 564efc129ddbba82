// The shell and process tools: one command line run in the session folder,
// in the foreground with a time-out or in the background, and the background
// processes those leave in the agent's ToolState.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tools/tool.h"

namespace brinvel {

inline constexpr size_t OUTPUT_BUFFER_MAX = 400'000;   // bytes, after any append
inline constexpr size_t OUTPUT_BUFFER_KEEP = 200'000;  // kept once MAX is passed
inline constexpr size_t OUTPUT_TAIL_BYTES = 4'000;     // shown by poll and wait
inline constexpr size_t SHELL_OUTPUT_CHARS = 30'000;   // shell answers, cut in the middle
inline constexpr uint64_t SHELL_TIMEOUT_SECS = 120;
inline constexpr uint64_t WAIT_TIMEOUT_SECS = 60;
// How long a finished foreground command's answer waits for output pipes that
// a process it started in the background still holds open.
inline constexpr int64_t PIPE_GRACE_MS = 2'000;

// Standard output and error of one command in arrival order, shared by its
// two reader threads and whoever reports it.
struct OutputBuffer {
  OutputBuffer();
  std::mutex mutex;
  std::string text;
  int readers_done = 0;  // reader threads that reached the end of their pipe
  std::condition_variable reader_done;
  // Readable once the readers are to end without waiting for their pipes'
  // end (something outside the process group may hold them open forever).
  UniqueFd stop;
};

// Ends the reader threads of `buffer` at once; what they have not read is lost.
void stop_readers(OutputBuffer& buffer);

struct BackgroundProcess {
  Process child;
  std::string id;       // "p1", "p2", ...
  std::string command;
  int64_t start = 0;    // monotonic milliseconds
  std::shared_ptr<OutputBuffer> output;
  std::vector<std::thread> readers;  // of `output`; none outlives the record

  // Kills the process tree unless it was already killed and reaped, then
  // ends and joins the reader threads.
  ~BackgroundProcess();
};

// The input's "timeout_secs" clamped to 1..600, or `fallback` when it is not
// a non-negative whole number.
uint64_t timeout_secs_input(const json& input, uint64_t fallback);
// Appends bytes read from a pipe, invalid UTF-8 replaced by U+FFFD, then
// keeps the buffer within its bounds.
void append_output(OutputBuffer& buffer, std::string_view bytes);
// A reader thread's body: copies `pipe` into `buffer` until end of file.
void pump_output(UniqueFd pipe, std::shared_ptr<OutputBuffer> buffer);
// Kills the child's whole process group and reaps the child; failures ignored.
void kill_process_tree(Process& child);
void kill_process_tree(BackgroundProcess& process);
// "{id} [{state}, {secs}s] {command}", state "running", "exited (N)" or "unknown: ...".
std::string process_status_line(BackgroundProcess& process);
std::string process_list_line(BackgroundProcess& process);
// The last 4,000 bytes of the output, starting on a character boundary.
std::string process_output_tail(const BackgroundProcess& process);

}  // namespace brinvel
