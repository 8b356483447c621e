#include "dat/file_type/motion_table.hpp"

namespace dat {
namespace {

MotionData read_motion_data(Reader& in) {
  MotionData data;
  const std::uint8_t anim_count = in.u8();
  data.extra_byte = in.u8();
  const std::uint8_t flags = in.u8();
  data.flags = flags & (MotionData::HAS_VELOCITY | MotionData::HAS_SECOND_VECTOR);
  // The gap is measured from the start of the entry's data, not from this record:
  // the key and the three header bytes leave the cursor anywhere modulo 4.
  in.align(4);
  data.anims = read_list<AnimRef>(in, anim_count, 16, AnimRef::read);
  if (flags & MotionData::HAS_VELOCITY) data.velocity = read_vector3(in);
  if (flags & MotionData::HAS_SECOND_VECTOR) data.second_vector = read_vector3(in);
  return data;
}

}  // namespace

AnimRef AnimRef::read(Reader& in) {
  return {.anim_id = in.u32(), .word_1 = in.u32(), .word_2 = in.u32(), .framerate = in.f32()};
}

MotionDataMap parse_motion_data_map(Reader& in) {
  MotionDataMap map;
  const std::uint32_t count = in.u32();
  // Every entry takes at least its key and header, so a corrupt count ends at the
  // end of the input.
  for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
    const std::uint32_t key = in.u32();
    MotionData data = read_motion_data(in);
    if (!in.failed()) map.insert_or_assign(key, std::move(data));
  }
  return map;
}

std::expected<MotionTable, BinError> MotionTable::read(Reader& in) {
  MotionTable t;
  t.id = in.u32();
  t.default_value = in.u32();
  const std::uint32_t value_count = in.u32();
  for (std::uint32_t i = 0; i < value_count && !in.failed(); ++i) {
    const std::uint32_t key = in.u32();
    const std::uint32_t value = in.u32();
    if (!in.failed()) t.value_map.insert_or_assign(key, value);
  }
  t.cycles = parse_motion_data_map(in);
  t.motion_map_b = parse_motion_data_map(in);
  const std::uint32_t map_c_count = in.u32();
  for (std::uint32_t i = 0; i < map_c_count && !in.failed(); ++i) {
    const std::uint32_t key = in.u32();
    MotionDataMap inner = parse_motion_data_map(in);
    if (!in.failed()) t.motion_map_c.insert_or_assign(key, std::move(inner));
  }
  return in.result(std::move(t));
}

}  // namespace dat
