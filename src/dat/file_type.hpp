// What an opened DAT is (DatKind) and the type code of each of its file ids
// (DatFileType), which decides how an entry is treated, which profiles keep it,
// and what the archive index records.
#pragma once

#include <cstdint>
#include <string_view>

namespace dat {

enum class DatKind : std::uint8_t { PortalDat = 0, CellDat = 1, OtherDat = 2, UnrecognizedDat = 3 };

inline constexpr std::uint32_t DAT_MAGIC = 0x5442;

// The kind of a DAT from three of its header values.
DatKind dat_kind_from_header(std::uint32_t magic, std::uint32_t block_size, std::uint32_t dataset);
std::string_view dat_kind_name(DatKind kind);

// Type codes are plain u32 values; the named ones have a role in the system.
namespace DatFileType {
inline constexpr std::uint32_t Unknown = 0;
inline constexpr std::uint32_t GfxObj = 0x01;
inline constexpr std::uint32_t Setup = 0x02;
inline constexpr std::uint32_t Animation = 0x03;
inline constexpr std::uint32_t MotionTable = 0x09;
inline constexpr std::uint32_t Environment = 0x0D;
inline constexpr std::uint32_t EnvCell = 0xFD;
inline constexpr std::uint32_t LandblockFfff = 0xFE;
inline constexpr std::uint32_t LandblockFffe = 0xFF;
inline constexpr std::uint32_t DatRecordFfff0001 = 0xFE01;
inline constexpr std::uint32_t AnyType = 0xFE02;

// The code of `id` within a DAT of the given kind.
std::uint32_t from_id_in_dat(std::uint32_t id, DatKind kind);
// The code of a portal id's top byte; 0 when the prefix is not recognised.
std::uint32_t classify_portal_prefix(std::uint8_t prefix);
}  // namespace DatFileType

// The type code of the derived motion kinematics asset.
inline constexpr std::uint32_t MOTION_KINEMATICS_TYPE = 0xFFFFFF01;

}  // namespace dat
