// The dat2qpk program on corrupt and crafted DATs: each run ends, within a memory and
// a time bound, in the outcome its fault calls for: the run refused with the DAT's
// error and status 1, an unreadable entry skipped with a warning, or an entry that
// does not decode stored as it was read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>

#include "dat/database.hpp"
#include "dat/file_type.hpp"
#include "dat2qpk/motion_derivation.hpp"
#include "dat2qpk/reencode.hpp"
#include "datgen/asset_builders.hpp"
#include "datgen/dat_writer.hpp"
#include "datgen/motion_builders.hpp"
#include "qpk/reader.hpp"
#include "testing/bytes.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Bytes;
using datgen::DatWriter;
using testing_support::le32;
using testing_support::patch_file;
using testing_support::ProgramRun;
using testing_support::ScratchDir;

const fs::path DAT2QPK = fs::path(DAT2QPK_BINARY_DIR) / "dat2qpk";

// A run that allocates what a corrupt size or count claims, or never ends, fails
// here instead of exhausting the machine. AddressSanitizer reserves terabytes of
// address space for its shadow memory, so under it only the time is bounded.
testing_support::ProgramLimits run_limits() {
  testing_support::ProgramLimits limits{.wall_time = std::chrono::seconds(60)};
#ifndef __SANITIZE_ADDRESS__
  limits.address_space_bytes = std::uint64_t{1} << 30;
#endif
  return limits;
}

// Converts `inputs` (each "namespace=path") under `profile` with warnings shown.
ProgramRun convert(const ScratchDir& dir, const std::vector<std::string>& inputs,
                   const fs::path& output, const std::string& profile = "full") {
  std::vector<std::string> args = {"--profile", profile};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.push_back(output.string());
  auto run = testing_support::run_program(DAT2QPK, args,
                                          {{"DAT2QPK_LOG", "warn"}, {"DAT2QPK_LOG_STYLE", "never"}},
                                          dir.path(), "DAT2QPK_", run_limits());
  EXPECT_FALSE(run.timed_out) << "dat2qpk " << fmt::format("{}", fmt::join(args, " "));
  return run;
}

void truncate_file(const fs::path& path, std::uint64_t length) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0) << path;
}

// Four files of distinct bytes, two of them spanning several blocks.
constexpr std::uint32_t FIXTURE_IDS[] = {0x0E000001, 0x0E000002, 0x0E000003, 0x0E000004};

Bytes fixture_bytes(std::uint32_t id) {
  Bytes bytes((id & 1) == 0 ? 2500 : 40);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(id * 7 + i * 13);
  return bytes;
}

DatWriter fixture_writer() {
  DatWriter writer(1024);
  for (const std::uint32_t id : FIXTURE_IDS)
    writer.add(id, fixture_bytes(id));
  return writer;
}

// What a corrupt DAT must lead to: `error` set: the run is refused with that DAT
// error; else each id of `skipped` is warned about with its read error, and `stored`
// names the bytes the archive holds for some of the others.
struct Outcome {
  std::optional<std::string> error{};
  std::map<std::uint32_t, std::string> skipped{};
  std::map<std::uint32_t, Bytes> stored{};
};

struct CorruptCase {
  std::string name;
  // Writes the DAT at `path` and says what converting it must give.
  std::function<Outcome(const fs::path& path)> make;
};

constexpr std::string_view END_OF_FILE = "IO error: failed to fill whole buffer";

std::vector<CorruptCase> corrupt_cases() {
  std::vector<CorruptCase> cases;
  const auto add = [&](std::string name, std::function<Outcome(const fs::path&)> make) {
    cases.push_back({std::move(name), std::move(make)});
  };
  const auto written = [](DatWriter writer, const fs::path& path) {
    auto result = writer.write(path);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? std::move(*result) : datgen::WrittenDat{};
  };

  // Truncations: inside the header, inside the root node (in its first and in its
  // second block) and inside a file's chain, which ends the file.
  add("cut inside the header", [=](const fs::path& path) {
    written(fixture_writer(), path);
    truncate_file(path, 0x150);
    return Outcome{.error =
                       "Binary read error: failed to fill whole buffer (While parsing field "
                       "'subset' in DatHeader)"};
  });
  for (const std::size_t block : {0, 1}) {
    add(fmt::format("cut inside block {} of the root node", block), [=](const fs::path& path) {
      const auto dat = written(fixture_writer(), path);
      truncate_file(path, dat.node_chains[0].blocks[block] + 100);
      return Outcome{.error = std::string(END_OF_FILE)};
    });
  }
  add("cut inside a file's chain", [=](const fs::path& path) {
    const auto dat = written(fixture_writer(), path);
    // The last file's blocks are the last of the file.
    truncate_file(path, dat.file_chains.back().blocks.back() + 8);
    return Outcome{.skipped = {{FIXTURE_IDS[3], std::string(END_OF_FILE)}},
                   .stored = {{FIXTURE_IDS[0], fixture_bytes(FIXTURE_IDS[0])}}};
  });

  // Block sizes that leave no data after the link: the root node spans two blocks.
  for (std::uint32_t block_size = 0; block_size <= 4; ++block_size) {
    add(fmt::format("block size {}", block_size), [=](const fs::path& path) {
      const auto dat = written(
          fixture_writer().header([=](dat::DatHeader& h) { h.block_size = block_size; }), path);
      return Outcome{.error = fmt::format(
                         "Corruption detected: block size {} leaves no room for data after the "
                         "block link (chain at offset 0x{:08X})",
                         block_size, dat.node_offsets[0])};
    });
  }

  // Loops: a file chain that circles while its size asks for more blocks than the
  // file has (small blocks: with large ones the bytes of a file that size fit in
  // fewer blocks than the file holds, and the loop merely repeats them), a branch
  // back to the root, a node that is its own child.
  add("a file chain that loops", [=](const fs::path& path) {
    const auto writer = [](std::uint32_t declared) {
      DatWriter writer(16);
      writer.dataset(1).add(FIXTURE_IDS[0], fixture_bytes(FIXTURE_IDS[0]));
      writer.add(FIXTURE_IDS[1], fixture_bytes(FIXTURE_IDS[1]));
      if (declared != 0) writer.declare_size(declared);
      return writer;
    };
    // The second entry claims the whole file's length, which its layout does not change.
    const auto plain = written(writer(0), path);
    const auto dat = written(writer(static_cast<std::uint32_t>(plain.file_length)), path);
    const auto& blocks = dat.file_chains[1].blocks;
    patch_file(path, blocks.back(), le32(blocks.front()));
    return Outcome{
        .skipped = {{FIXTURE_IDS[1],
                     fmt::format("Corruption detected: block chain at offset 0x{:08X} runs "
                                 "through more blocks than the file holds",
                                 blocks.front())}},
        .stored = {{FIXTURE_IDS[0], fixture_bytes(FIXTURE_IDS[0])}}};
  });
  for (const std::size_t target : {0, 1}) {
    add(fmt::format("a branch from node 1 to node {}", target), [=](const fs::path& path) {
      DatWriter writer = fixture_writer();
      writer.directory({datgen::NodeShape({datgen::file(FIXTURE_IDS[0])}, {datgen::node(1)}),
                        datgen::NodeShape({datgen::file(FIXTURE_IDS[1])}, {datgen::node(target)})});
      const auto dat = written(writer, path);
      return Outcome{.error = fmt::format(
                         "Corruption detected: directory node at offset 0x{:08X} is reached more "
                         "than once",
                         dat.node_offsets[target])};
    });
  }

  // Sizes, counts and offsets near 2^32.
  add("an entry count of 2^32 - 1", [=](const fs::path& path) {
    DatWriter writer = fixture_writer();
    writer.directory({datgen::NodeShape({datgen::file(FIXTURE_IDS[0])}, {}, 0xFFFFFFFF)});
    written(writer, path);
    return Outcome{.error =
                       "Binary read error: failed to fill whole buffer (While parsing field "
                       "'bit_flags' in DatFileEntry)"};
  });
  add("a root offset near 2^32", [=](const fs::path& path) {
    written(fixture_writer().header([](dat::DatHeader& h) { h.root_offset = 0xFFFFFFF0; }), path);
    return Outcome{.error = std::string(END_OF_FILE)};
  });
  add("a header that claims a 4 GiB file", [=](const fs::path& path) {
    written(fixture_writer().header([](dat::DatHeader& h) { h.file_size = 0xFFFFFFFF; }), path);
    return Outcome{.stored = {{FIXTURE_IDS[3], fixture_bytes(FIXTURE_IDS[3])}}};
  });
  add("sizes and offsets near 2^32", [=](const fs::path& path) {
    DatWriter writer = fixture_writer();
    // A stored size of 4 GiB; an expansion that claims 4 GiB from a few bytes; an
    // entry at an offset 16 bytes short of 4 GiB.
    writer.add(0x0E000010, Bytes{1, 2, 3}).declare_size(0xFFFFFFFF);
    writer.add_stored(0x0E000011, testing_support::hex("FF FF FF FF 00 61 62"), 1);
    dat::DatFileEntry far{.id = 0x0E000012, .offset = 0xFFFFFFF0, .size = 40};
    std::vector<datgen::EntrySlot> slots = {datgen::file(0x0E000010), datgen::file(0x0E000011),
                                            far};
    for (const std::uint32_t id : FIXTURE_IDS)
      slots.push_back(datgen::file(id));
    writer.directory({datgen::NodeShape(slots)});
    written(writer, path);
    return Outcome{
        .skipped = {{0x0E000010, std::string(END_OF_FILE)}, {0x0E000012, std::string(END_OF_FILE)}},
        .stored = {{0x0E000011, Bytes{'a', 'b'}}, {FIXTURE_IDS[1], fixture_bytes(FIXTURE_IDS[1])}}};
  });
  return cases;
}

TEST(CorruptInput, EachDatFaultEndsInItsOutcome) {
  ScratchDir dir;
  for (const CorruptCase& c : corrupt_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path dat_path = dir / "corrupt.dat";
    const fs::path output = dir / "out.qpk";
    fs::remove(output);
    const Outcome outcome = c.make(dat_path);
    const ProgramRun run = convert(dir, {"corrupt=" + dat_path.string()}, output);
    if (outcome.error) {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err,
                fmt::format("Error: DatOpen(\"{}\", \"{}\")\n", dat_path.string(), *outcome.error));
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [id, error] : outcome.skipped) {
      EXPECT_NE(run.err.find(fmt::format("[warning] Failed to read file 0x{:08X} from DAT: {}\n",
                                         id, error)),
                std::string::npos)
          << run.err;
    }
    const auto reader = qpk::QpkReader::open(output);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    const auto db = dat::DatDatabase::open(dat_path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(reader->entries().size(), db->entry_count() - outcome.skipped.size());
    EXPECT_TRUE(run.err.ends_with(fmt::format("Kept {}/{} files (Pruned 0, Profile Full)\n",
                                              reader->entries().size(), db->entry_count())))
        << run.err;
    for (const auto& [id, bytes] : outcome.stored) {
      const auto data = reader->read("corrupt", id);
      ASSERT_TRUE(data.has_value()) << fmt::format("0x{:08X}", id);
      EXPECT_EQ(*data, bytes) << fmt::format("0x{:08X}", id);
    }
  }
}

// One valid asset of each decoded family, from the sample generator's builders.
struct AssetFamily {
  std::string name;
  std::uint32_t id;  // the first id; the prefix of length k is filed under id + k
  Bytes bytes;
};

// Every prefix of each asset, from empty to whole, filed under its own id: every
// prefix short of the whole asset fails to decode and is stored exactly as read; the
// whole asset is stored pruned.
TEST(CorruptInput, TruncatedAssetsAreStoredAsRead) {
  datgen::AssetBuilder build(11);
  const std::uint32_t gfx_refs[] = {0x01000001};
  const AssetFamily portal_families[] = {
      {"graphics object", 0x01000000, build.gfx_obj(0x01000000, 600)},
      {"setup model", 0x02000000, build.setup_model(0x02000000, {.gfx_objs = gfx_refs})},
  };
  const AssetFamily cell_families[] = {
      {"environment cell", 0xA9B40100, build.env_cell(0xA9B40100, 4, 2)},
  };
  ScratchDir dir;
  const auto write = [&](std::uint32_t block_size, std::span<const AssetFamily> families,
                         const fs::path& path) {
    DatWriter writer(block_size);
    for (const AssetFamily& family : families) {
      for (std::size_t k = 0; k <= family.bytes.size(); ++k)
        writer.add(family.id + static_cast<std::uint32_t>(k),
                   Bytes(family.bytes.begin(), family.bytes.begin() + static_cast<long>(k)));
    }
    ASSERT_TRUE(writer.write(path).has_value());
  };
  write(1024, portal_families, dir / "assets.dat");
  write(256, cell_families, dir / "cells.dat");

  const fs::path output = dir / "out.qpk";
  // Namespaces of their own: the motion derivation reads only the input named
  // eor/portal, and it is not what this test is about.
  const ProgramRun run = convert(
      dir, {"assets=" + (dir / "assets.dat").string(), "cells=" + (dir / "cells.dat").string()},
      output, "pruned");
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t total = 0;
  for (const auto& family : portal_families)
    total += family.bytes.size() + 1;
  for (const auto& family : cell_families)
    total += family.bytes.size() + 1;
  EXPECT_TRUE(
      run.err.ends_with(fmt::format("Kept {0}/{0} files (Pruned 3, Profile Pruned)\n", total)))
      << run.err;

  const auto reader = qpk::QpkReader::open(output);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  const auto check = [&](std::string_view ns, const AssetFamily& family, dat::DatKind kind) {
    SCOPED_TRACE(family.name);
    for (std::size_t k = 0; k <= family.bytes.size(); ++k) {
      const std::uint32_t id = family.id + static_cast<std::uint32_t>(k);
      const auto* entry = reader->find(ns, id);
      ASSERT_NE(entry, nullptr) << k;
      const auto data = reader->read(*entry);
      ASSERT_TRUE(data.has_value()) << k;
      const Bytes prefix(family.bytes.begin(), family.bytes.begin() + static_cast<long>(k));
      if (k < family.bytes.size()) {
        EXPECT_FALSE(entry->pruned()) << k;
        ASSERT_EQ(*data, prefix) << k;
      } else {
        EXPECT_TRUE(entry->pruned());
        const auto type = dat::DatFileType::from_id_in_dat(family.id, kind);
        EXPECT_EQ(*data, dat2qpk::reencode_pruned(type, prefix).data);
      }
    }
  };
  for (const auto& family : portal_families)
    check("assets", family, dat::DatKind::PortalDat);
  for (const auto& family : cell_families)
    check("cells", family, dat::DatKind::CellDat);
}

// A portal DAT whose one setup names one motion table, whose walk cycle derives its
// velocity from one animation; truncating any of the three at any byte ends the
// derivation with that asset's parse error.
TEST(CorruptInput, TruncatedMotionAssetsEndTheDerivation) {
  constexpr std::uint32_t kSetup = 0x02000001;
  constexpr std::uint32_t kTable = 0x09000001;
  constexpr std::uint32_t kAnim = 0x03000001;
  std::mt19937 rng(5);
  dat::Animation animation;
  animation.id = kAnim;
  animation.flags = dat::Animation::HAS_POS_FRAMES;
  animation.num_parts = 2;
  animation.num_frames = 3;
  for (int frame = 0; frame < 3; ++frame) {
    animation.pos_frames.push_back(common::Frame{.origin = {0, 1, 0}, .orientation = {1, 0, 0, 0}});
    animation.part_frames.push_back(datgen::random_animation_frame(rng, 2));
  }
  dat::MotionTable table;
  table.id = kTable;
  table.cycles[0x41000007] = datgen::motion_data({dat::AnimRef{kAnim, 0, 0, 30.0f}});
  const struct {
    std::string what;
    std::uint32_t id;
    Bytes bytes;
  } assets[] = {
      {"setup model", kSetup,
       datgen::setup_model_bytes(datgen::setup_with_motion_table(kSetup, kTable))},
      {"motion table", kTable, datgen::motion_table_bytes(table)},
      {"animation", kAnim, datgen::animation_bytes(animation)},
  };
  ScratchDir dir;
  const fs::path path = dir / "portal.dat";
  const auto write = [&](std::uint32_t cut_id, std::size_t length) {
    DatWriter writer(1024);
    for (const auto& asset : assets) {
      const std::size_t size = asset.id == cut_id ? length : asset.bytes.size();
      writer.add(asset.id,
                 Bytes(asset.bytes.begin(), asset.bytes.begin() + static_cast<long>(size)));
    }
    return writer.write(path).has_value();
  };
  ASSERT_TRUE(write(0, 0));
  {
    const auto db = dat::DatDatabase::open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(dat2qpk::derive_motion_kinematics(*db).has_value());
  }
  for (const auto& asset : assets) {
    SCOPED_TRACE(asset.what);
    const std::string expected = fmt::format(
        "Failed to derive required asset: failed to parse {} 0x{:08X}: ", asset.what, asset.id);
    for (std::size_t k = 0; k < asset.bytes.size(); ++k) {
      ASSERT_TRUE(write(asset.id, k));
      const auto db = dat::DatDatabase::open(path);
      ASSERT_TRUE(db.has_value());
      const auto derived = dat2qpk::derive_motion_kinematics(*db);
      ASSERT_FALSE(derived.has_value()) << k;
      ASSERT_TRUE(derived.error().message().starts_with(expected))
          << k << ": " << derived.error().message();
    }
    // The program ends the run with the same error, whatever the profile keeps.
    ASSERT_TRUE(write(asset.id, asset.bytes.size() / 2));
    const ProgramRun run = convert(dir, {path.string()}, dir / "out.qpk", "pruned");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with(fmt::format(
        "Error: AssetDerivation(\"failed to parse {} 0x{:08X}: ", asset.what, asset.id)))
        << run.err;
    // The run ends before the archive is finished.
    EXPECT_FALSE(qpk::QpkReader::open(dir / "out.qpk").has_value());
  }
}

}  // namespace
