// What the transcript view keeps between frames, as plain data for the desk
// to hold: which tool groups are unfolded, and the measured height of every
// entry with what that height was measured from.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brinvel {

// A tool group: the session's identity for the run (not its position, which
// moves when a chat is created or deleted), its list, its first member.
struct GroupKey {
  uint64_t session_uid = 0;
  bool is_code = false;
  uint64_t first_entry = 0;
  auto operator<=>(const GroupKey&) const = default;
};

// Everything an entry's height depends on. An entry changes only through the
// agent's events, the desk's own pushes and answers, and the step toggle, and
// each of those changes one of these values; a reload of the whole transcript
// raises the session's generation instead.
struct HeightKey {
  float width = -1;  // the column, or a group's inner width for a member
  uint64_t font_generation = 0;
  size_t text_size = 0;  // the text, or a tool's output
  size_t aux_size = 0;   // an assistant's thinking
  uint8_t kind = 0xff;   // the entry's variant index
  uint8_t answer = 0;
  uint8_t flags = 0;     // streaming, final, expanded, output present, as a group member
  bool operator==(const HeightKey&) const = default;
  // The same entry in the same state, measured at another width or with other fonts.
  bool same_content(const HeightKey& o) const {
    return text_size == o.text_size && aux_size == o.aux_size && kind == o.kind && answer == o.answer &&
           flags == o.flags;
  }
};

struct TranscriptHeights {
  uint64_t generation = ~uint64_t{0};
  std::vector<HeightKey> keys;
  std::vector<float> heights;
  uint64_t measured = 0;  // entries measured afresh, over the cache's life (tests and benchmarks)
  // Far from the visible band after a width or font change, an entry keeps
  // its last height until a later frame measures it again, a slice at a time.
  std::vector<std::pair<size_t, HeightKey>> stale;
  float content = 0;  // the last frame's content height
};

}  // namespace brinvel
