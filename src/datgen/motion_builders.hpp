// Builders for the setup and motion formats: random records in canonical form (keys
// unique and sorted, hooks of every type with their payloads sized and padded as
// stored), and writers for the formats that the converter only reads, laid out as
// a DAT stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "common/binary.hpp"
#include "dat/file_type/animation.hpp"
#include "dat/file_type/motion_table.hpp"
#include "dat/file_type/setup_model.hpp"

namespace datgen {

// Payload bytes of a hook of `hook_type` (0 to 26) when stored, padding included;
// for type 5 the size depends on bit 15 of its 16-bit value.
std::size_t hook_payload_size(std::uint32_t hook_type, bool second_value = false);

// A hook of the given type with random contents; floats are random bit patterns.
dat::AnimationHook random_hook(std::mt19937& rng, std::uint32_t hook_type);
// `part_count` random poses and up to three random hooks.
dat::AnimationFrame random_animation_frame(std::mt19937& rng, std::uint32_t part_count);
// A model that packs and unpacks to itself; its first placement carries one hook of
// every type.
dat::SetupModel random_setup_model(std::mt19937& rng);
// A table whose bytes (motion_table_bytes) read back to itself.
dat::MotionTable random_motion_table(std::mt19937& rng);

// A MotionData whose flags match the vectors given.
dat::MotionData motion_data(std::vector<dat::AnimRef> anims,
                            std::optional<common::Vector3> velocity = std::nullopt,
                            std::optional<common::Vector3> second_vector = std::nullopt);
// An animation of `origins.size()` frames with no parts and no hooks; the origins are
// its root motion (none at all when `origins` is empty and `with_root_motion` false).
dat::Animation root_motion_animation(std::uint32_t id, const std::vector<common::Vector3>& origins,
                                     bool with_root_motion = true);
// A setup model with no parts whose only meaningful field is its default motion table.
dat::SetupModel setup_with_motion_table(std::uint32_t id, std::uint32_t motion_table);

// The stored bytes of an animation: the header as given, root-motion frames when bit
// 0x1 of `flags` is set, then the part frames.
common::Bytes animation_bytes(const dat::Animation& animation);
// The stored bytes of a motion table: each MotionData's flags byte as given, and its
// references aligned to 4 bytes from the first byte of the table.
common::Bytes motion_table_bytes(const dat::MotionTable& table);
common::Bytes setup_model_bytes(const dat::SetupModel& model);

}  // namespace datgen
