/*
 * Works out what kind of DAT a header describes and what type code each file id within it gets.
 * dat_kind_from_header picks the kind. from_id_in_dat then dispatches on that kind: portal and
 * other DATs classify by the id's top byte through a table built at compile time, and cell DATs
 * classify by the low 16 bits. An unrecognised DAT tries both rules in a fixed order.
 */
#include "dat/file_type.hpp"

#include <array>

namespace dat {

// A matching magic with block size 1024 and dataset 1 gives PortalDat, but 1024 with dataset 2
// matches neither pair and gives OtherDat.
DatKind dat_kind_from_header(std::uint32_t magic, std::uint32_t block_size, std::uint32_t dataset) {
  if (magic != DAT_MAGIC) return DatKind::UnrecognizedDat;
  if (block_size == 1024 && dataset == 1) return DatKind::PortalDat;
  if (block_size == 256 && dataset == 2) return DatKind::CellDat;
  return DatKind::OtherDat;
}

std::string_view dat_kind_name(DatKind kind) {
  switch (kind) {
    case DatKind::PortalDat:
      return "PortalDat";
    case DatKind::CellDat:
      return "CellDat";
    case DatKind::OtherDat:
      return "OtherDat";
    case DatKind::UnrecognizedDat:
      return "UnrecognizedDat";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a raw byte.
  return "UnrecognizedDat";
}

namespace DatFileType {
namespace {

// With 256 entries the table covers every uint8_t, so indexing it with any prefix stays in range.
constexpr std::array<bool, 256> kRecognisedPrefixes = [] {
  std::array<bool, 256> table{};
  for (const int prefix :
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0D, 0x0E, 0x0F, 0x10,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23, 0x24,
        0x25, 0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34, 0x38, 0x39, 0x40, 0x41, 0x42, 0x78}) {
    table[prefix] = true;
  }
  return table;
}();

std::uint32_t classify_cell_low_half(std::uint32_t low) {
  if (low == 0xFFFF) return LandblockFfff;
  if (low == 0xFFFE) return LandblockFffe;
  // A zero low half is Unknown, and every other low half is EnvCell: id 0x12340105 has low half
  // 0x0105 and gives EnvCell.
  if (low == 0) return Unknown;
  return EnvCell;
}

}  // namespace

std::uint32_t classify_portal_prefix(std::uint8_t prefix) {
  if (!kRecognisedPrefixes[prefix]) return Unknown;
  // Prefix 0x07 shares code 0x06, and every other recognised prefix is its own code: prefix 0x0D
  // gives 0x0D, Environment.
  return prefix == 0x07 ? 0x06 : prefix;
}

std::uint32_t from_id_in_dat(std::uint32_t id, DatKind kind) {
  // This id is tested before the kind, so it gets its own code in every DAT.
  if (id == 0xFFFF0001) return DatRecordFfff0001;
  const std::uint32_t low = id & 0xFFFF;
  const auto prefix = static_cast<std::uint8_t>(id >> 24);
  switch (kind) {
    case DatKind::PortalDat:
    case DatKind::OtherDat:
      return classify_portal_prefix(prefix);
    case DatKind::CellDat:
      return classify_cell_low_half(low);
    case DatKind::UnrecognizedDat:
      // The landblock halves win over the prefix; the prefix over the cell rule.
      if (low == 0xFFFF || low == 0xFFFE) return classify_cell_low_half(low);
      // Id 0x01000005 has low half 0x0005, which is not a landblock half, and prefix 0x01, which
      // is recognised, so it gives 0x01. Id 0x00000005 has an unrecognised prefix and falls to the
      // cell rule, giving EnvCell.
      if (const std::uint32_t code = classify_portal_prefix(prefix); code != Unknown) return code;
      return classify_cell_low_half(low);
  }
  // Reached only by a kind outside the enumerators.
  return Unknown;
}

}  // namespace DatFileType
}  // namespace dat
