// The motion kinematics asset: derived from the portal DAT's setup models, motion
// tables and animations after every entry has been streamed, and added to the
// archive under its own namespace.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "dat/database.hpp"
#include "dat2qpk/motion_kinematics.hpp"
#include "dat2qpk/tool_error.hpp"
#include "qpk/writer.hpp"

namespace dat2qpk {

inline constexpr std::string_view MOTION_KINEMATICS_NAMESPACE = "quillmere/core";

// Each setup model's default motion table and, per motion table, each cycle's
// velocity (stated, or derived from the root motion of its animations for cycles
// whose key has the low 16 bits 5 or 7) and second vector. Any file that cannot be
// read or parsed ends the derivation with an error.
[[nodiscard]] std::expected<dat2qpk::MotionKinematics, ToolError> derive_motion_kinematics(
    const dat::DatDatabase& portal);

// Serializes the asset and adds it to the archive (file id MOTION_KINEMATICS_MAGIC,
// type MOTION_KINEMATICS_TYPE); `output` only names the archive in errors.
[[nodiscard]] std::expected<void, ToolError> write_motion_kinematics_asset(
    const dat2qpk::MotionKinematics& kinematics, qpk::QpkStreamWriter& writer,
    const std::filesystem::path& output);

}  // namespace dat2qpk
