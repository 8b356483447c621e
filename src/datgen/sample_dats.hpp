// The sample DATs: a portal-like and a cell-like DAT made from a seed alone, with
// every family of assets in about the proportions of the game's own files. They
// stand in for the game's DATs in the demo, the tests and the benchmarks.
//
// Portal: graphics objects of 1 to 50 KB with both meshes and their BSP trees,
// setups that name those objects and the motion tables, animations with root
// motion, motion tables whose cycles name existing animations, textures of 16 to
// 256 KB, sounds, the five records the micro profile keeps, and blobs of the other
// recognised families. Cell: for a square of landblocks, each landblock's two
// records and its environment cells, whose portals and cell references name their
// siblings. Both hold the iteration record 0xFFFF0001; a share of the entries is
// stored LRS-compressed; the blocks are scattered over the file unless asked not to be.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>

#include "common/binary.hpp"
#include "common/error.hpp"

namespace datgen {

// Content bytes per entry that make files of the game's size per entry: about
// 930 MB for 80,000 entries, and 350 MB for 805,000 (whose small entries leave
// a quarter of the 256-byte blocks empty).
inline constexpr std::uint64_t PORTAL_BYTES_PER_ENTRY = 11'600;
inline constexpr std::uint64_t CELL_BYTES_PER_ENTRY = 320;

// What to make: `bytes` is the content to aim at (0: the game's bytes per entry
// times `entries`). The entry count is met exactly; the bytes roughly, since every
// asset keeps its family's size range.
struct SamplePlan {
  std::uint32_t entries = 0;
  std::uint64_t bytes = 0;
};

struct SampleOptions {
  std::uint64_t seed = 1;
  // Share of the entries stored LRS-compressed, in percent (0 to 100).
  int lrs_percent = 10;
  // Blocks scattered over the file; otherwise every chain's blocks follow one
  // another, in the order the entries are made, as in a freshly written DAT.
  bool scatter = true;
};

// Sees every entry once as it is made: its id and its content, the bytes that
// `get_file` returns for it.
using EntrySink = std::function<void(std::uint32_t id, common::ByteSpan content)>;

struct FamilyTotal {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
};

struct DatSummary {
  std::size_t entries = 0;
  std::size_t lrs_entries = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t file_bytes = 0;
  // By the type code of the ids in the DAT's kind (0x01 graphics objects, 0xFD
  // environment cells, ...).
  std::map<std::uint32_t, FamilyTotal> families;
};

// Fewest entries that hold every family.
std::uint32_t min_portal_entries();
inline constexpr std::uint32_t MIN_CELL_ENTRIES = 4;

// Writes a portal-like DAT (block size 1024, dataset 1) to `path`. Fails for fewer
// than min_portal_entries() entries, or when the file cannot be written.
[[nodiscard]] std::expected<DatSummary, common::DatError> write_portal_dat(
    const SamplePlan& plan, const SampleOptions& options, const std::filesystem::path& path,
    const EntrySink& sink = {});
// Writes a cell-like DAT (block size 256, dataset 2) to `path`. Fails for fewer
// than MIN_CELL_ENTRIES entries, or when the file cannot be written.
[[nodiscard]] std::expected<DatSummary, common::DatError> write_cell_dat(
    const SamplePlan& plan, const SampleOptions& options, const std::filesystem::path& path,
    const EntrySink& sink = {});

}  // namespace datgen
