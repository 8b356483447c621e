#include "dat2qpk/motion_derivation.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "dat/file_type/animation.hpp"
#include "dat/file_type/motion_table.hpp"
#include "dat/file_type/setup_model.hpp"

namespace dat2qpk {
namespace {

using common::Vector3;

// Animation id (as read from the animation's own data) → origins of its root-motion
// frames, the only part of an animation the derivation uses.
using RootMotion = std::unordered_map<std::uint32_t, std::vector<Vector3>>;

// Reads file `id` and parses it with `parse`; `what` names the asset in the error.
template <class Parse>
auto read_asset(const dat::DatDatabase& db, std::uint32_t id, std::string_view what, Parse parse)
    -> std::expected<typename decltype(parse(std::declval<common::Reader&>()))::value_type,
                     ToolError> {
  auto bytes = db.get_file(id);
  if (!bytes) return std::unexpected(ToolError::dat_read(id, std::move(bytes.error())));
  common::Reader in(*bytes);
  auto parsed = parse(in);
  if (!parsed) {
    return std::unexpected(ToolError::asset_derivation(
        fmt::format("failed to parse {} 0x{:08X}: {}", what, id, parsed.error().message())));
  }
  return std::move(*parsed);
}

// Cycles of motions 5 and 7 that state no velocity get one from their animations.
bool derives_velocity(std::uint32_t key, const dat::MotionData& data) {
  return !data.velocity && !data.anims.empty() && ((key & 0xFFFF) | 0x2) == 0x7;
}

// The length of the summed root-motion displacement per frame, times the first
// reference's frame rate, along x. Single precision throughout, in this order of
// operations, so that the result is bit-for-bit reproducible.
std::expected<std::optional<Vector3>, ToolError> derive_velocity(const dat::MotionData& data,
                                                                 const RootMotion& root_motion) {
  float sx = 0;
  float sy = 0;
  float sz = 0;
  std::uint64_t n = 0;
  for (const dat::AnimRef& ref : data.anims) {
    const auto found = root_motion.find(ref.anim_id);
    if (found == root_motion.end()) {
      return std::unexpected(ToolError::asset_derivation(
          fmt::format("missing animation 0x{:08X} while deriving motion kinematics", ref.anim_id)));
    }
    for (const Vector3& origin : found->second) {
      sx += origin.x;
      sy += origin.y;
      sz += origin.z;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  const float d2 = (sy * sy + sx * sx) + sz * sz;
  if (d2 == 0.0f) return Vector3{0.0f, 0.0f, 0.0f};
  const float speed = (std::sqrt(d2) / static_cast<float>(n)) * data.anims.front().framerate;
  return Vector3{speed, 0.0f, 0.0f};
}

}  // namespace

std::expected<dat2qpk::MotionKinematics, ToolError> derive_motion_kinematics(
    const dat::DatDatabase& portal) {
  std::vector<std::uint32_t> setup_ids;
  std::vector<std::uint32_t> table_ids;
  for (const std::uint32_t id : portal.sorted_ids()) {
    const std::uint32_t code = dat::DatFileType::from_id_in_dat(id, portal.kind());
    if (code == dat::DatFileType::Setup) setup_ids.push_back(id);
    if (code == dat::DatFileType::MotionTable) table_ids.push_back(id);
  }

  // Every setup is parsed, even though only two of its fields are kept: a setup
  // that does not parse ends the conversion.
  struct SetupDefault {
    std::uint32_t setup_id;
    std::optional<std::uint32_t> motion_table;
  };
  std::vector<SetupDefault> setups;
  setups.reserve(setup_ids.size());
  for (const std::uint32_t id : setup_ids) {
    auto model = read_asset(portal, id, "setup model", dat::SetupModel::unpack);
    if (!model) return std::unexpected(std::move(model.error()));
    setups.push_back({model->id, model->default_motion_table});
  }

  std::vector<dat::MotionTable> tables;
  tables.reserve(table_ids.size());
  std::set<std::uint32_t> needed_animations;
  for (const std::uint32_t id : table_ids) {
    auto table = read_asset(portal, id, "motion table", dat::MotionTable::read);
    if (!table) return std::unexpected(std::move(table.error()));
    for (const auto& [key, data] : table->cycles) {
      if (!derives_velocity(key, data)) continue;
      for (const dat::AnimRef& ref : data.anims)
        needed_animations.insert(ref.anim_id);
    }
    tables.push_back(std::move(*table));
  }

  RootMotion root_motion;
  for (const std::uint32_t id : needed_animations) {
    auto animation = read_asset(portal, id, "animation", dat::Animation::read);
    if (!animation) return std::unexpected(std::move(animation.error()));
    std::vector<Vector3> origins;
    origins.reserve(animation->pos_frames.size());
    for (const common::Frame& frame : animation->pos_frames)
      origins.push_back(frame.origin);
    // Filed under the animation's own id; a later one with the same id replaces it.
    root_motion.insert_or_assign(animation->id, std::move(origins));
  }

  dat2qpk::MotionKinematics result;
  for (const SetupDefault& setup : setups) {
    if (setup.motion_table)
      result.setup_defaults.insert_or_assign(setup.setup_id, *setup.motion_table);
  }
  for (const dat::MotionTable& table : tables) {
    dat2qpk::MotionKinematicsTable kinematics(table.id, table.default_value);
    for (const auto& [key, data] : table.cycles) {
      dat2qpk::CycleKinematics cycle{.velocity = data.velocity,
                                     .second_vector = data.second_vector};
      if (derives_velocity(key, data)) {
        auto velocity = derive_velocity(data, root_motion);
        if (!velocity) return std::unexpected(std::move(velocity.error()));
        cycle.velocity = *velocity;
      }
      kinematics.cycles.insert_or_assign(key, cycle);
    }
    result.tables.insert_or_assign(table.id, std::move(kinematics));
  }
  return result;
}

std::expected<void, ToolError> write_motion_kinematics_asset(
    const dat2qpk::MotionKinematics& kinematics, qpk::QpkStreamWriter& writer,
    const std::filesystem::path& output) {
  common::Writer out;
  if (auto written = kinematics.write(out); !written) {
    return std::unexpected(ToolError::asset_derivation(
        fmt::format("failed to serialize motion kinematics asset: {}", written.error().message())));
  }
  auto added = writer.add(MOTION_KINEMATICS_NAMESPACE, dat2qpk::MOTION_KINEMATICS_MAGIC,
                          dat::MOTION_KINEMATICS_TYPE, out.take());
  if (!added) return std::unexpected(ToolError::qpk_write(output, added.error().message()));
  return {};
}

}  // namespace dat2qpk
