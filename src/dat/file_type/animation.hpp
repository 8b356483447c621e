// Animations: per frame a pose of each part, optionally a root-motion frame, and
// the frame's hooks. Read only; kept entries are copied as stored.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "dat/file_type/setup_model.hpp"
#include "dat/shared_types.hpp"

namespace dat {

struct Animation {
  static constexpr std::uint32_t HAS_POS_FRAMES = 0x1;

  std::uint32_t id = 0;
  // Only HAS_POS_FRAMES is kept; the other bits mean nothing.
  std::uint32_t flags = 0;
  std::uint32_t num_parts = 0;
  std::uint32_t num_frames = 0;
  // One root-motion frame per frame when HAS_POS_FRAMES is set, empty otherwise.
  std::vector<Frame> pos_frames;
  // `num_frames` entries of `num_parts` poses each.
  std::vector<AnimationFrame> part_frames;

  // The animation at the cursor, or the first read error; bytes after the last
  // part frame are left unread.
  [[nodiscard]] static std::expected<Animation, BinError> read(Reader& in);
};

}  // namespace dat
