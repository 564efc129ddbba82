// Lines out of bytes that arrive in pieces, for both transports' readers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brinvel {

// Each byte is searched for a line break once, however many reads a long
// line takes (searching the whole unfinished line after every read grows
// with the square of its length).
class LineSplitter {
 public:
  void append(std::string_view bytes) {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      searched_to_ -= start_;
      start_ = 0;
    }
    buffer_.append(bytes);
  }
  // The next whole line without its "\n", valid until the next append.
  std::optional<std::string_view> next() {
    size_t from = searched_to_ > start_ ? searched_to_ : start_;
    size_t nl = buffer_.find('\n', from);
    searched_bytes_ += (nl == std::string::npos ? buffer_.size() : nl + 1) - from;
    if (nl == std::string::npos) {
      searched_to_ = buffer_.size();
      return std::nullopt;
    }
    std::string_view line(buffer_.data() + start_, nl - start_);
    start_ = searched_to_ = nl + 1;
    return line;
  }
  // The bytes of the line not finished yet.
  size_t unfinished() const { return buffer_.size() - start_; }
  // Every byte searched so far, counted as often as it was searched.
  uint64_t searched_bytes() const { return searched_bytes_; }

 private:
  std::string buffer_;
  size_t start_ = 0;        // where the next line begins
  size_t searched_to_ = 0;  // buffer_[start_, searched_to_) holds no line break
  uint64_t searched_bytes_ = 0;
};

}  // namespace brinvel
