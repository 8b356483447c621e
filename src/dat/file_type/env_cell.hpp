// An environment cell: a header, surface indices, a placement frame, portals to
// other cells, cell references, optional placed objects and an optional trailing
// id. Its pruned form is the same cell with an empty surface list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dat/shared_types.hpp"

namespace dat {

struct CellPortal {
  std::uint16_t flags = 0;
  std::uint16_t polygon_id = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;
};

// An object placed in the cell.
struct Stab {
  std::uint32_t stab_id = 0;
  Frame position{};
};

CellPortal read_cell_portal(Reader& in);
void write_cell_portal(Writer& out, const CellPortal& portal);
Stab read_stab(Reader& in);
void write_stab(Writer& out, const Stab& stab);

struct EnvCell {
  static constexpr std::uint32_t HAS_STABS = 0x2;
  static constexpr std::uint32_t HAS_TRAILING_ID = 0x8;

  std::uint32_t id = 0;
  std::uint32_t flags = 0;  // written as stored; it alone decides what is written
  std::uint32_t second_id = 0;
  std::vector<std::uint16_t> surfaces{};  // at most 255
  std::uint16_t env_ref_1 = 0;
  std::uint16_t env_ref_2 = 0;
  Frame position{};
  std::vector<CellPortal> portals{};       // at most 255
  std::vector<std::uint16_t> cell_refs{};  // at most 65,535
  std::vector<Stab> stabs{};
  std::optional<std::uint32_t> trailing_id{};

  // Reads one cell from the cursor's position; bytes after it are left unread.
  [[nodiscard]] static std::expected<EnvCell, BinError> unpack(Reader& in);
  // Appends the cell; fails at a count that does not fit its field.
  [[nodiscard]] std::expected<void, BinError> pack(Writer& out) const;
};

}  // namespace dat
