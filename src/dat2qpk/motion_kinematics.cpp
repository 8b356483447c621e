#include "dat2qpk/motion_kinematics.hpp"

#include <cassert>

namespace dat2qpk {
namespace {

void write_cycle(common::Writer& out, std::uint32_t key, const CycleKinematics& cycle) {
  out.u32(key);
  std::uint8_t flags = 0;
  if (cycle.velocity) flags |= CycleKinematics::HAS_VELOCITY;
  if (cycle.second_vector) flags |= CycleKinematics::HAS_SECOND_VECTOR;
  out.u8(flags);
  if (cycle.velocity) common::write_vector3(out, *cycle.velocity);
  if (cycle.second_vector) common::write_vector3(out, *cycle.second_vector);
}

}  // namespace

// std::map iterates in ascending unsigned key order, which is the order written.
std::expected<void, common::BinError> MotionKinematics::write(common::Writer& out) const {
  out.u32(magic);
  out.u32(version);
  out.u32(static_cast<std::uint32_t>(setup_defaults.size()));
  for (const auto& [setup_id, table_id] : setup_defaults) {
    out.u32(setup_id);
    out.u32(table_id);
  }
  out.u32(static_cast<std::uint32_t>(tables.size()));
  for (const auto& [key, table] : tables) {
    // The key is not written: the record starts with the table's own id.
    assert(key == table.table_id);
    out.u32(table.table_id);
    out.u32(table.default_value);
    out.u32(static_cast<std::uint32_t>(table.cycles.size()));
    for (const auto& [cycle_key, cycle] : table.cycles)
      write_cycle(out, cycle_key, cycle);
  }
  return out.status();
}

}  // namespace dat2qpk
