// The motion kinematics asset, the one asset this system derives rather than
// copies: each setup model's default motion table, and per motion table its
// default value and the velocity and second vector of each cycle. Written with
// every table in ascending unsigned key order, so the bytes are deterministic.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "common/binary.hpp"
#include "common/math_records.hpp"

namespace dat2qpk {

// Also the archive file id of the asset; the bytes spell "KTOM".
inline constexpr std::uint32_t MOTION_KINEMATICS_MAGIC = 0x4D4F544B;
inline constexpr std::uint32_t MOTION_KINEMATICS_VERSION = 1;

struct CycleKinematics {
  // Bits of the flags byte that says which vectors follow.
  static constexpr std::uint8_t HAS_VELOCITY = 0x1;
  static constexpr std::uint8_t HAS_SECOND_VECTOR = 0x2;

  std::optional<common::Vector3> velocity;
  std::optional<common::Vector3> second_vector;
};

struct MotionKinematicsTable {
  MotionKinematicsTable(std::uint32_t table_id, std::uint32_t default_value)
      : table_id(table_id), default_value(default_value) {}

  std::map<std::uint32_t, CycleKinematics> cycles;
  std::uint32_t table_id;
  std::uint32_t default_value;
};

struct MotionKinematics {
  std::map<std::uint32_t, std::uint32_t> setup_defaults;  // setup id → motion table id
  std::map<std::uint32_t, MotionKinematicsTable> tables;  // motion table id → kinematics
  std::uint32_t magic = MOTION_KINEMATICS_MAGIC;
  std::uint32_t version = MOTION_KINEMATICS_VERSION;

  // Appends the asset's bytes.
  [[nodiscard]] std::expected<void, common::BinError> write(common::Writer& out) const;
};

}  // namespace dat2qpk
