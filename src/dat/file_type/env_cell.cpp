/*
 * Reads and writes environment cells field by field in one fixed order, and pack mirrors unpack.
 * The counts precede the lists in fixed widths: one byte each for surfaces and portals, two bytes
 * for cell references, and, under HAS_STABS only, four bytes for stabs. write_count enforces those
 * widths through the writer's failure state, and pack returns the writer's status.
 */
#include "dat/file_type/env_cell.hpp"

#include <limits>

namespace dat {

namespace {

constexpr std::size_t CELL_PORTAL_SIZE = 8;
constexpr std::size_t STAB_SIZE = 32;

std::uint16_t read_u16(Reader& in) {
  return in.u16();
}

// Writes `count` in the width of T, or fails at this position when it does not fit.
template <class T>
void write_count(Writer& out, std::size_t count) {
  // For example, 256 surfaces with T as uint8_t fail here and write no count byte, while 255 fits.
  if (count > std::numeric_limits<T>::max()) {
    out.fail("out of range integral type conversion attempted");
    return;
  }
  // The writer method is chosen by the width of T at compile time; this file uses only 1-, 2- and
  // 4-byte widths.
  if constexpr (sizeof(T) == 1) {
    out.u8(static_cast<T>(count));
  } else if constexpr (sizeof(T) == 2) {
    out.u16(static_cast<T>(count));
  } else {
    out.u32(static_cast<T>(count));
  }
}

}  // namespace

CellPortal read_cell_portal(Reader& in) {
  auto r = in.record("CellPortal");
  return {.flags = r.u16("flags"),
          .polygon_id = r.u16("polygon_id"),
          .other_cell_id = r.u16("other_cell_id"),
          .other_portal_id = r.u16("other_portal_id")};
}

void write_cell_portal(Writer& out, const CellPortal& portal) {
  out.u16(portal.flags);
  out.u16(portal.polygon_id);
  out.u16(portal.other_cell_id);
  out.u16(portal.other_portal_id);
}

Stab read_stab(Reader& in) {
  auto r = in.record("Stab");
  return {.stab_id = r.u32("stab_id"), .position = r.field("position", read_frame)};
}

void write_stab(Writer& out, const Stab& stab) {
  out.u32(stab.stab_id);
  write_frame(out, stab.position);
}

std::expected<EnvCell, BinError> EnvCell::unpack(Reader& in) {
  auto r = in.record("EnvCell");
  EnvCell cell;
  cell.id = in.u32();
  cell.flags = in.u32();
  cell.second_id = in.u32();
  // All three counts come before any list. The lists are then spread through the rest of the
  // record: surfaces, then the env refs and frame, then portals and cell refs.
  const std::uint8_t surface_count = in.u8();
  const std::uint8_t portal_count = in.u8();
  const std::uint16_t cell_ref_count = in.u16();
  // A one-byte count bounds this list at 255 entries.
  cell.surfaces = read_list<std::uint16_t>(in, surface_count, 2, read_u16);
  cell.env_ref_1 = in.u16();
  cell.env_ref_2 = in.u16();
  cell.position = read_frame(in);
  cell.portals = read_list<CellPortal>(in, portal_count, CELL_PORTAL_SIZE, read_cell_portal);
  cell.cell_refs = read_list<std::uint16_t>(in, cell_ref_count, 2, read_u16);
  // The flags alone decide whether stabs are present; without HAS_STABS the list stays empty and
  // no count is read.
  if (cell.flags & HAS_STABS) {
    const std::uint32_t stab_count = in.u32();
    cell.stabs = read_list<Stab>(in, stab_count, STAB_SIZE, read_stab);
  }
  if (cell.flags & HAS_TRAILING_ID) cell.trailing_id = in.u32();
  return in.result(std::move(cell));
}

std::expected<void, BinError> EnvCell::pack(Writer& out) const {
  out.u32(id);
  out.u32(flags);
  out.u32(second_id);
  // The counts are written in the same widths the reader uses, so oversize lists fail instead of
  // being truncated.
  write_count<std::uint8_t>(out, surfaces.size());
  write_count<std::uint8_t>(out, portals.size());
  write_count<std::uint16_t>(out, cell_refs.size());
  for (const std::uint16_t surface : surfaces)
    out.u16(surface);
  out.u16(env_ref_1);
  out.u16(env_ref_2);
  write_frame(out, position);
  for (const CellPortal& portal : portals)
    write_cell_portal(out, portal);
  for (const std::uint16_t cell_ref : cell_refs)
    out.u16(cell_ref);
  // A cell without HAS_STABS writes no stabs even if its stabs list holds some.
  if (flags & HAS_STABS) {
    write_count<std::uint32_t>(out, stabs.size());
    for (const Stab& stab : stabs)
      write_stab(out, stab);
  }
  // Both the flag and a value are needed: with the flag set but no trailing_id, nothing is written
  // here.
  if ((flags & HAS_TRAILING_ID) && trailing_id) out.u32(*trailing_id);
  // Carries the first failure from any write_count call above.
  return out.status();
}

}  // namespace dat
