// SVG documents rasterised into square textures, and the process-wide caches
// of such textures keyed by what was drawn and its pixel size.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.h"
#include "gui/context.h"

namespace brinvel {

// Renders `svg` into a transparent px x px canvas: the document's larger side
// (its viewBox, else its size) fills the square and the picture is centred.
// The pixels are premultiplied RGBA, as textures take them.
Result<gui::ImageRgba> render_svg_square(std::string_view svg, uint32_t px);

// The square of `px` pixels centred on (x, y), in points, its top-left moved
// onto a whole physical pixel.
gui::Rect snapped_square(float x, float y, uint32_t px, float pixels_per_point);

// (key, pixel size) -> texture, where a null texture records an attempt that
// failed and must not be repeated. The mutex covers only the lookup and the
// insert, so callers rasterise without holding it.
template <class Key>
class TextureCache {
 public:
  // Nothing when (key, px) was never tried.
  std::optional<gui::TextureHandle> find(const Key& key, uint32_t px) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find({key, px});
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Empties the cache when the textures were made by another context than
  // `context` (a serial): a new context may reuse the old one's GL names.
  void use_context(uint64_t context) {
    std::lock_guard lock(mutex_);
    if (context_ == context) return;
    map_.clear();
    context_ = context;
  }
  // Replaces whatever another caller inserted meanwhile.
  void insert(const Key& key, uint32_t px, gui::TextureHandle texture) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign({key, px}, std::move(texture));
  }

 private:
  struct Hash {
    uint64_t seed = std::random_device{}() * 0x9e3779b97f4a7c15ull + std::random_device{}();
    size_t operator()(const std::pair<Key, uint32_t>& k) const {
      uint64_t z = seed ^ (std::hash<Key>{}(k.first) * 0xff51afd7ed558ccdull) ^ k.second;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return static_cast<size_t>(z ^ (z >> 31));
    }
  };
  mutable std::mutex mutex_;
  uint64_t context_ = 0;
  std::unordered_map<std::pair<Key, uint32_t>, gui::TextureHandle, Hash> map_;
};

}  // namespace brinvel
