// Motion tables: keyed collections of animation references with their frame rates,
// each optionally carrying a velocity and a second vector. Read only; kept entries
// are copied as stored.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "dat/shared_types.hpp"

namespace dat {

// A reference to an animation, played at `framerate` frames per second. 16 bytes.
struct AnimRef {
  std::uint32_t anim_id = 0;
  std::uint32_t word_1 = 0;  // kept as read, not interpreted
  std::uint32_t word_2 = 0;  // kept as read, not interpreted
  float framerate = 0;

  static AnimRef read(Reader& in);
  friend bool operator==(const AnimRef& a, const AnimRef& b) {
    return a.anim_id == b.anim_id && a.word_1 == b.word_1 && a.word_2 == b.word_2 &&
           common::same_bits(a.framerate, b.framerate);
  }
};

struct MotionData {
  static constexpr std::uint8_t HAS_VELOCITY = 0x1;
  static constexpr std::uint8_t HAS_SECOND_VECTOR = 0x2;

  std::vector<AnimRef> anims;  // at most 255, in stored order
  std::uint8_t extra_byte = 0;
  // The stored flags byte with every other bit cleared.
  std::uint8_t flags = 0;
  std::optional<Vector3> velocity;       // present exactly when HAS_VELOCITY
  std::optional<Vector3> second_vector;  // present exactly when HAS_SECOND_VECTOR

  friend bool operator==(const MotionData&, const MotionData&) = default;
};

// Keys carry no structure the reader knows of; a repeated key keeps the last record.
using MotionDataMap = std::map<std::uint32_t, MotionData>;

// A count, then that many (u32 key, MotionData) entries. The references of each
// entry start on a multiple of 4 counted from the first byte of the reader's
// buffer, which must therefore be the first byte of the entry's data.
MotionDataMap parse_motion_data_map(Reader& in);

struct MotionTable {
  std::uint32_t id = 0;
  std::uint32_t default_value = 0;
  std::map<std::uint32_t, std::uint32_t> value_map;
  MotionDataMap cycles;
  MotionDataMap motion_map_b;
  std::map<std::uint32_t, MotionDataMap> motion_map_c;

  // The table over the whole of the entry's data, or the first read error; bytes
  // after the last entry are left unread.
  [[nodiscard]] static std::expected<MotionTable, BinError> read(Reader& in);
  friend bool operator==(const MotionTable&, const MotionTable&) = default;
};

}  // namespace dat
