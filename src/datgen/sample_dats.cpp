#include "datgen/sample_dats.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "dat/file_type.hpp"
#include "datgen/asset_builders.hpp"
#include "datgen/dat_writer.hpp"

namespace datgen {
namespace {

enum class Family { GfxObj, Setup, Animation, MotionTable, Texture, Wave, Blob };

struct PortalFamily {
  std::uint32_t prefix;
  // Share of the entries; a family with share 0 has one record.
  double share;
  Family family;
  // Size range of graphics objects, textures, sounds and blobs.
  std::size_t min_size = 0;
  std::size_t max_size = 0;
};

// After the proportions of the game's portal DAT. Graphics objects take the entries
// that the shares leave; textures take the bytes that the other families leave.
constexpr PortalFamily PORTAL_FAMILIES[] = {
    {0x01, 0, Family::GfxObj, 1 << 10, 50 << 10},
    {0x02, 0.09, Family::Setup},
    {0x03, 0.06, Family::Animation},
    {0x04, 0.03, Family::Blob, 1 << 10, 8 << 10},  // palettes
    {0x05, 0.08, Family::Blob, 24, 64},            // surface textures
    {0x06, 0.04, Family::Texture, 16 << 10, 256 << 10},
    {0x08, 0.08, Family::Blob, 20, 80},  // surfaces
    {0x09, 0.005, Family::MotionTable},
    {0x0A, 0.03, Family::Wave, 4 << 10, 64 << 10},
    {0x0D, 0.015, Family::Blob, 1 << 10, 24 << 10},  // environments
    {0x0F, 0.01, Family::Blob, 40, 400},             // palette sets
    {0x10, 0.03, Family::Blob, 200, 3000},           // clothing
    {0x11, 0.03, Family::Blob, 40, 200},             // degrade info
    {0x12, 0.01, Family::Blob, 100, 2000},           // scenes
    {0x13, 0, Family::Blob, 64 << 10, 64 << 10},     // the region
    {0x20, 0.005, Family::Blob, 200, 2000},          // sound tables
    {0x22, 0.0005, Family::Blob, 1 << 10, 16 << 10},
    {0x32, 0.02, Family::Blob, 100, 300},  // particle emitters
    {0x33, 0.03, Family::Blob, 40, 400},   // physics scripts
    {0x34, 0.005, Family::Blob, 100, 1000},
    {0x40, 0.0002, Family::Blob, 8 << 10, 64 << 10},  // fonts
    {0x41, 0.005, Family::Blob, 200, 8 << 10},        // string tables
    {0x78, 0.0002, Family::Blob, 1 << 10, 4 << 10},
};

// The records the micro profile keeps, and the iteration record of every DAT.
constexpr std::uint32_t MICRO_RECORDS[] = {0x0E000002, 0x0E000004, 0x0E000007, 0x0E00000E,
                                           0x0E000018};
constexpr std::uint32_t ITERATION_RECORD = 0xFFFF0001;
// Further 0x0E records, one per this many entries.
constexpr std::uint32_t ENTRIES_PER_EXTRA_TABLE = 8000;

// Landblock records (low halves 0xFFFF and 0xFFFE) per cell DAT entry; the rest
// are environment cells, in about a third of the landblocks.
constexpr double LANDBLOCK_SHARE = 0.08;
constexpr int LANDBLOCKS_WITH_CELLS_PERCENT = 35;
constexpr int MAX_CELLS_PER_LANDBLOCK = 0xFFFD - 0x0100 + 1;
// Typical sizes, for spreading the byte budget: a landblock's two records, and an
// environment cell without placed objects, but for its cell references.
constexpr double LANDBLOCK_PAIR_BYTES = 552;
constexpr double CELL_BASE_BYTES = 48 + 9 + 28 + 0.7 * 4;
constexpr double CELLS_WITH_STABS = 0.7;
constexpr double STAB_BYTES = 32;

// An independent seed for each use of the one seed the user gives.
std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t use) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15 * (use + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

enum SeedUse : std::uint64_t { PortalAssets, PortalIds, PortalLayout, CellAssets, CellLayout };

// Takes every made entry to the DAT writer, the sink and the summary.
class EntryStore {
 public:
  EntryStore(std::uint32_t block_size, dat::DatKind kind, const SampleOptions& options,
             std::uint64_t layout_seed, const EntrySink& sink)
      : writer_(block_size),
        kind_(kind),
        lrs_percent_(std::clamp(options.lrs_percent, 0, 100)),
        scatter_(options.scatter),
        layout_seed_(layout_seed),
        rng_(layout_seed),
        sink_(sink) {}

  void add(std::uint32_t id, common::Bytes content) {
    if (sink_) sink_(id, content);
    auto& family = summary_.families[dat::DatFileType::from_id_in_dat(id, kind_)];
    ++family.entries;
    family.bytes += content.size();
    ++summary_.entries;
    summary_.content_bytes += content.size();
    if (std::uniform_int_distribution(1, 100)(rng_) <= lrs_percent_) {
      writer_.add_lrs(id, content);
      ++summary_.lrs_entries;
    } else {
      writer_.add(id, std::move(content));
    }
  }

  std::uint64_t content_bytes() const { return summary_.content_bytes; }

  std::expected<DatSummary, common::DatError> write(const std::filesystem::path& path) {
    if (scatter_) writer_.scatter(layout_seed_);
    const auto written = writer_.write(path);
    if (!written) return std::unexpected(written.error());
    summary_.file_bytes = written->file_length;
    return summary_;
  }

 private:
  DatWriter writer_;
  dat::DatKind kind_;
  int lrs_percent_;
  bool scatter_;
  std::uint64_t layout_seed_;
  std::mt19937_64 rng_;
  const EntrySink& sink_;
  DatSummary summary_;
};

std::size_t uniform_size(std::mt19937& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// Sizes of graphics objects spread evenly over the orders of magnitude, as the
// game's are: many small ones, a few large.
std::size_t log_uniform_size(std::mt19937& rng, std::size_t low, std::size_t high) {
  const double exponent = std::uniform_real_distribution<double>(
      std::log(static_cast<double>(low)), std::log(static_cast<double>(high)))(rng);
  return std::clamp(static_cast<std::size_t>(std::exp(exponent)), low, high);
}

// Entry counts per family (in PORTAL_FAMILIES order): one each, and the entries
// beyond the fewest spread by share, graphics objects taking the rest.
std::vector<std::uint32_t> portal_counts(std::uint32_t entries, std::uint32_t fixed,
                                         std::uint32_t fewest) {
  std::vector<std::uint32_t> counts;
  std::uint64_t taken = fixed;
  for (const PortalFamily& family : PORTAL_FAMILIES) {
    counts.push_back(1 + static_cast<std::uint32_t>(family.share * (entries - fewest)));
    if (family.family != Family::GfxObj) taken += counts.back();
  }
  counts.front() = static_cast<std::uint32_t>(entries - taken);
  return counts;
}

std::uint32_t extra_tables(std::uint32_t entries) {
  return entries / ENTRIES_PER_EXTRA_TABLE;
}

// `count` ascending ids with the given prefix, dense with a gap now and then.
std::vector<std::uint32_t> family_ids(std::mt19937& rng, std::uint32_t prefix,
                                      std::uint32_t count) {
  std::vector<std::uint32_t> ids;
  ids.reserve(count);
  std::uint32_t low = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    low += std::uniform_int_distribution(0, 9)(rng) == 0 ? 2 : 1;
    ids.push_back((prefix << 24) | low);
  }
  return ids;
}

}  // namespace

std::uint32_t min_portal_entries() {
  // One entry per family and the fixed records.
  return static_cast<std::uint32_t>(std::size(PORTAL_FAMILIES) + std::size(MICRO_RECORDS) + 1);
}

std::expected<DatSummary, common::DatError> write_portal_dat(const SamplePlan& plan,
                                                             const SampleOptions& options,
                                                             const std::filesystem::path& path,
                                                             const EntrySink& sink) {
  if (plan.entries < min_portal_entries()) {
    return std::unexpected(common::DatError::other(
        fmt::format("a portal sample needs at least {} entries", min_portal_entries())));
  }
  const std::uint32_t fixed =
      static_cast<std::uint32_t>(std::size(MICRO_RECORDS)) + 1 + extra_tables(plan.entries);
  const auto counts = portal_counts(plan.entries, fixed, min_portal_entries());
  const std::uint64_t target = plan.bytes != 0 ? plan.bytes : PORTAL_BYTES_PER_ENTRY * plan.entries;

  std::mt19937 id_rng(static_cast<std::uint32_t>(derive_seed(options.seed, PortalIds)));
  std::map<std::uint32_t, std::vector<std::uint32_t>> ids;
  for (std::size_t f = 0; f < std::size(PORTAL_FAMILIES); ++f) {
    ids[PORTAL_FAMILIES[f].prefix] = family_ids(id_rng, PORTAL_FAMILIES[f].prefix, counts[f]);
  }

  const std::uint64_t asset_seed = derive_seed(options.seed, PortalAssets);
  AssetBuilder assets(static_cast<std::uint32_t>(asset_seed));
  std::mt19937 sizes(static_cast<std::uint32_t>(asset_seed >> 32));
  EntryStore store(1024, dat::DatKind::PortalDat, options, derive_seed(options.seed, PortalLayout),
                   sink);

  for (const std::uint32_t id : MICRO_RECORDS)
    store.add(id, assets.record_blob(id, uniform_size(sizes, 64, 4096)));
  for (std::uint32_t i = 0; i < extra_tables(plan.entries); ++i) {
    const std::uint32_t id = 0x0E000100 + i;
    store.add(id, assets.record_blob(id, uniform_size(sizes, 64, 4096)));
  }
  store.add(ITERATION_RECORD, assets.record_blob(ITERATION_RECORD, 48));

  // Every family but the textures, then the textures from the bytes left over.
  const SetupRefs setup_refs{.gfx_objs = ids[0x01],
                             .motion_tables = ids[0x09],
                             .sound_tables = ids[0x20],
                             .script_tables = ids[0x34]};
  const PortalFamily* textures = nullptr;
  for (const PortalFamily& family : PORTAL_FAMILIES) {
    const auto size = [&] { return uniform_size(sizes, family.min_size, family.max_size); };
    for (const std::uint32_t id : ids[family.prefix]) {
      switch (family.family) {
        case Family::GfxObj:
          store.add(id,
                    assets.gfx_obj(id, log_uniform_size(sizes, family.min_size, family.max_size)));
          break;
        case Family::Setup:
          store.add(id, assets.setup_model(id, setup_refs));
          break;
        case Family::Animation:
          store.add(id, assets.animation(id));
          break;
        case Family::MotionTable:
          store.add(id, assets.motion_table(id, ids[0x03]));
          break;
        case Family::Wave:
          store.add(id, assets.wave(id, size()));
          break;
        case Family::Blob:
          store.add(id, assets.record_blob(id, size()));
          break;
        case Family::Texture:
          textures = &family;
          break;
      }
    }
  }
  const auto& texture_ids = ids[textures->prefix];
  const std::uint64_t left = target > store.content_bytes() ? target - store.content_bytes() : 0;
  const std::size_t mean =
      std::clamp<std::size_t>(left / texture_ids.size(), textures->min_size, textures->max_size);
  const std::size_t spread = std::min(mean - textures->min_size, textures->max_size - mean);
  for (const std::uint32_t id : texture_ids)
    store.add(id, assets.texture(id, uniform_size(sizes, mean - spread, mean + spread)));
  return store.write(path);
}

std::expected<DatSummary, common::DatError> write_cell_dat(const SamplePlan& plan,
                                                           const SampleOptions& options,
                                                           const std::filesystem::path& path,
                                                           const EntrySink& sink) {
  if (plan.entries < MIN_CELL_ENTRIES) {
    return std::unexpected(common::DatError::other(
        fmt::format("a cell sample needs at least {} entries", MIN_CELL_ENTRIES)));
  }
  const std::uint64_t target = plan.bytes != 0 ? plan.bytes : CELL_BYTES_PER_ENTRY * plan.entries;
  // Two records per landblock, the iteration record, and cells for the rest.
  const std::uint32_t landblocks = std::clamp<std::uint32_t>(
      static_cast<std::uint32_t>(std::lround(LANDBLOCK_SHARE / 2 * plan.entries)), 1,
      std::min<std::uint32_t>(255 * 255, (plan.entries - 1) / 2));
  const std::uint32_t cells = plan.entries - 2 * landblocks - 1;

  const std::uint64_t asset_seed = derive_seed(options.seed, CellAssets);
  AssetBuilder assets(static_cast<std::uint32_t>(asset_seed));
  std::mt19937 rng(static_cast<std::uint32_t>(asset_seed >> 32));
  EntryStore store(256, dat::DatKind::CellDat, options, derive_seed(options.seed, CellLayout),
                   sink);

  // Cells go to about a third of the landblocks, some holding many (a dungeon),
  // most a few (a cottage).
  std::vector<double> weights(landblocks, 0.0);
  for (double& weight : weights) {
    if (std::uniform_int_distribution(1, 100)(rng) <= LANDBLOCKS_WITH_CELLS_PERCENT) {
      weight = std::exp(std::uniform_real_distribution(0.0, 4.0)(rng));
    }
  }
  if (cells > 0 && std::ranges::all_of(weights, [](double w) { return w == 0; })) {
    weights.front() = 1;
  }
  double total_weight = 0;
  for (const double weight : weights)
    total_weight += weight;
  std::vector<int> cells_of(landblocks, 0);
  std::uint64_t placed = 0;
  for (std::uint32_t i = 0; i < landblocks; ++i) {
    const auto share =
        static_cast<std::uint64_t>(static_cast<double>(cells) * weights[i] / total_weight);
    cells_of[i] = static_cast<int>(std::min<std::uint64_t>(share, MAX_CELLS_PER_LANDBLOCK));
    placed += static_cast<std::uint64_t>(cells_of[i]);
  }
  // What the rounding left, one at a time to the landblocks that have room.
  for (std::uint32_t i = 0; placed < cells; i = (i + 1) % landblocks) {
    if (weights[i] > 0 && cells_of[i] < MAX_CELLS_PER_LANDBLOCK) {
      ++cells_of[i];
      ++placed;
    }
  }

  // Placed objects take the bytes that the other fields leave.
  const double cell_budget =
      cells == 0
          ? 0
          : std::max(0.0, static_cast<double>(target) - LANDBLOCK_PAIR_BYTES * landblocks) / cells;

  // A square of landblocks in the middle of the map.
  const auto side = static_cast<std::uint32_t>(std::ceil(std::sqrt(landblocks)));
  const std::uint32_t first = (256 - side) / 2;
  for (std::uint32_t i = 0; i < landblocks; ++i) {
    const std::uint32_t x = first + i / side;
    const std::uint32_t y = first + i % side;
    const std::uint32_t landblock = (x << 24) | (y << 16);
    const int count = cells_of[i];
    const double refs_bytes = std::min(40, 2 * count);  // half the most, two bytes each
    const double stab_mean = std::max(
        0.0, (cell_budget - CELL_BASE_BYTES - refs_bytes) / (CELLS_WITH_STABS * STAB_BYTES));
    for (int c = 0; c < count; ++c) {
      const std::uint32_t id = landblock | static_cast<std::uint32_t>(0x0100 + c);
      store.add(id, assets.env_cell(id, count, stab_mean));
    }
    store.add(landblock | 0xFFFE, assets.landblock_info(landblock | 0xFFFE, count));
    store.add(landblock | 0xFFFF, assets.landblock(landblock | 0xFFFF));
  }
  store.add(ITERATION_RECORD, assets.record_blob(ITERATION_RECORD, 48));
  return store.write(path);
}

}  // namespace datgen
