#include "dat/file_type/animation.hpp"

namespace dat {

std::expected<Animation, BinError> Animation::read(Reader& in) {
  Animation a;
  a.id = in.u32();
  a.flags = in.u32() & HAS_POS_FRAMES;
  a.num_parts = in.u32();
  a.num_frames = in.u32();
  if (a.flags & HAS_POS_FRAMES) a.pos_frames = read_list<Frame>(in, a.num_frames, 28, read_frame);
  // Every part frame holds at least its poses and its hook count, which bounds how
  // many a corrupt frame count can make room for.
  const std::uint64_t min_frame_size = std::uint64_t{28} * a.num_parts + 4;
  const std::uint32_t num_parts = a.num_parts;
  a.part_frames = read_list<AnimationFrame>(
      in, a.num_frames, min_frame_size,
      [num_parts](Reader& r) { return AnimationFrame::read(r, num_parts); });
  return in.result(std::move(a));
}

}  // namespace dat
