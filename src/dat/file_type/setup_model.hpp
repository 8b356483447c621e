// Setup models: objects made of parts, with their locations, placements, collision
// shapes and lights. Unpacked from an entry's bytes, pruned of their lights and
// packed again in the same layout with every keyed table in ascending signed key
// order, so that the output does not depend on how the data ordered its keys.
//
// The per-frame record of animations (AnimationFrame, with its hooks) lives here too,
// since placements are made of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "common/flat_map.hpp"
#include "dat/shared_types.hpp"

namespace dat {

// A setup model's table of records by signed key, in ascending key order.
template <class T>
using KeyedTable = common::FlatMap<std::int32_t, T>;

// A part and where it sits. 32 bytes.
struct LocationType {
  std::uint32_t part_id = 0;
  Frame frame;

  static LocationType read(Reader& in);
  void write(Writer& out) const;
};

// A vertical cylinder with a spherical cap. 20 bytes.
struct CylSphere {
  Vector3 origin;
  float radius = 0;
  float height = 0;

  static CylSphere read(Reader& in);
  void write(Writer& out) const;
};

// A light attached to the model. 44 bytes.
struct LightInfo {
  Frame viewer_space_location;
  std::uint32_t color = 0;
  float intensity = 0;
  float falloff = 0;
  float cone_angle = 0;

  static LightInfo read(Reader& in);
  void write(Writer& out) const;
};

// An event attached to a frame: its type decides the payload size. The payload is
// kept as stored, including the padding that aligns the next hook to 4 bytes
// counted from this hook's first byte.
struct AnimationHook {
  static constexpr std::uint32_t MAX_TYPE = 26;
  // The one type whose payload size depends on its contents.
  static constexpr std::uint32_t VARIABLE_TYPE = 5;

  std::uint32_t hook_type = 0;
  std::uint32_t hook_param = 0;
  Bytes payload;

  // Fails with "Unsupported AnimationHook type: 0x{type:08X}" for types above 26.
  static AnimationHook read(Reader& in);
  void write(Writer& out) const;
};

// One pose per part, then the frame's hooks. The part count is not stored.
struct AnimationFrame {
  std::vector<Frame> frames;
  std::vector<AnimationHook> hooks;

  static AnimationFrame read(Reader& in, std::uint32_t part_count);
  void write(Writer& out) const;
};

struct PlacementType {
  AnimationFrame anim_frame;

  static PlacementType read(Reader& in, std::uint32_t part_count);
  void write(Writer& out) const { anim_frame.write(out); }
};

struct SetupModel {
  static constexpr std::uint32_t HAS_PART_VALUES = 0x1;
  static constexpr std::uint32_t HAS_PART_VECTORS = 0x2;

  std::uint32_t id = 0;
  // Kept exactly as read; only the two bits above select anything.
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> parts;
  // One entry per part when the matching flag is set, empty otherwise.
  std::vector<std::uint32_t> part_values;
  std::vector<Vector3> part_vectors;
  // Keyed tables: a key that occurs twice keeps the record read last.
  KeyedTable<LocationType> locations_a;
  KeyedTable<LocationType> locations_b;
  KeyedTable<PlacementType> placements;
  std::vector<CylSphere> cyl_spheres;
  std::vector<Sphere> spheres;
  float scalar_1 = 0;
  float scalar_2 = 0;
  float scalar_3 = 0;
  float scalar_4 = 0;
  Sphere sphere_a;
  Sphere sphere_b;
  KeyedTable<LightInfo> lights;
  // Stored as 0 when absent; a present id is never 0.
  std::optional<std::uint32_t> ref_id_1;
  std::optional<std::uint32_t> ref_id_2;
  std::optional<std::uint32_t> default_motion_table;
  std::optional<std::uint32_t> ref_id_4;
  std::optional<std::uint32_t> ref_id_5;

  // The model at the cursor, or the first read error; bytes after the last field
  // are left unread.
  [[nodiscard]] static std::expected<SetupModel, BinError> unpack(Reader& in);
  // Drops every light; nothing else changes.
  void prune() { lights.clear(); }
  // Appends the model in the layout `unpack` reads, keyed tables in ascending
  // signed key order.
  [[nodiscard]] std::expected<void, BinError> pack(Writer& out) const;
};

}  // namespace dat
