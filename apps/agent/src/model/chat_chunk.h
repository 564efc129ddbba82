// What one chat-completions chunk asks of the stream reader, and a scanner
// that reads it straight from the payload's bytes for the common chunk shapes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel {

// One element of a delta's "tool_calls".
struct ChatCallPiece {
  std::optional<uint64_t> index;  // a non-negative integer "index"
  std::optional<std::string_view> id, name, arguments;
};

// The members of a chunk's first choice that the reader acts on. Views point
// into the payload or into the scanner that filled them, and live until the
// next chunk is read. Those a scanner fills are followed by at least
// ChatChunkScanner::PADDING readable bytes.
struct ChatChunk {
  std::optional<std::string_view> content, reasoning, finish_reason;
  std::vector<ChatCallPiece> calls;  // when the delta's "tool_calls" is a list
  void clear() {
    content = reasoning = finish_reason = std::nullopt;
    calls.clear();
  }
};

// Reads the chunks a stream is made of (an object whose first choice carries
// a delta of text, reasoning or tool-call pieces) without building a document.
// It checks the whole payload as a JSON parser would, UTF-8 included, and
// declines anything it does not read exactly as the general reader would: a
// chunk with an "error" that is not null or a "usage" object, a member name
// that is escaped or given twice,
// a \u escape, a number with an exponent or more than 18 digits, deep
// nesting, and every fault. A declined chunk goes to the general reader,
// which has the last word on it.
//
// A stream's chunks mostly differ from the one before only in the one text
// they carry: the same "id", "object", "created" and "model", the same choice
// and delta around a new piece of text or of a call's arguments. After a
// chunk with one text, the next chunk that holds the same bytes before and
// after its text is read by checking only that text.
class ChatChunkScanner {
 public:
  static constexpr size_t PADDING = 32;

  // The payload must be followed by at least PADDING readable bytes.
  bool scan(std::string_view payload, ChatChunk& out);

  // An event line "data: {payload}\n" at the start of `bytes` (after blank
  // lines) whose payload has the last chunk's shape, read without looking for
  // the line's end first: the chunk, which lives until the next call, with
  // `taken` set to the bytes up to the line break; or nullptr for anything
  // else, which the caller frames and scans as usual. `bytes` must be
  // followed by at least PADDING readable bytes.
  const ChatChunk* scan_line(std::string_view bytes, size_t& taken);

  // Which of a chunk's texts a shape leaves open.
  enum class Field { content, reasoning, finish_reason, call_id, call_name, call_arguments };

 private:
  static std::optional<std::string_view>& text_of(ChatChunk& chunk, Field field, size_t call);
  // A payload from `at` with the last shape's bytes around a new text, which
  // goes into the shape's chunk: the end of the shape's bytes, or nullptr.
  // `end` bounds what may be read.
  const char* read_shaped(const char* at, const char* end);

  std::string decoded_;
  // The last chunk with one text: its bytes up to the text's opening quote
  // and from its closing quote, and what it held (the text is the latest
  // read in that shape).
  std::optional<ChatChunk> shape_;
  std::string before_, after_;
  Field field_{};
  size_t call_ = 0;
};

// Appends `piece`, which is followed by at least ChatChunkScanner::PADDING
// readable bytes. A chunk's texts are a few bytes of any length, where
// copying a fixed PADDING bytes into room the string has costs less than
// the length's branches in a copy of exactly that many.
inline void append_padded(std::string& to, std::string_view piece) {
  constexpr size_t N = ChatChunkScanner::PADDING;
  size_t len = to.size(), n = piece.size();
  if (n > N || to.capacity() - len < N) {
    to.append(piece);
    return;
  }
  const char* from = piece.data();
  // The string keeps what it holds and the new size; the bytes past it are
  // room it had, overwritten.
  to.resize_and_overwrite(len + N, [&](char* p, size_t) {
    std::memcpy(p + len, from, N);
    return len + n;
  });
}

}  // namespace brinvel
