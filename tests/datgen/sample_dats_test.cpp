// The sample DATs: the same files again from the same seed, and DATs that the
// converter reads through: every decoded family decodes and encodes back to its
// bytes, and every reference the motion kinematics derivation follows resolves.
#include "datgen/sample_dats.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "dat/database.hpp"
#include "dat/file_type.hpp"
#include "dat/file_type/animation.hpp"
#include "dat/file_type/env_cell.hpp"
#include "dat/file_type/gfx_obj.hpp"
#include "dat/file_type/motion_table.hpp"
#include "dat/file_type/setup_model.hpp"
#include "dat2qpk/motion_derivation.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using common::Bytes;
using dat::DatFileType::from_id_in_dat;
using testing_support::read_file;
using testing_support::ScratchDir;

using WriteDat = decltype(&datgen::write_portal_dat);

// Default options for make: seed 7, with lrs_percent 20.
constexpr datgen::SampleOptions OPTIONS{.seed = 7, .lrs_percent = 20};

// A sample DAT, opened, with the contents its sink saw.
struct Sample {
  // What the writer reports, each entry's bytes as handed to the sink, and the DAT reopened for
  // reading.
  datgen::DatSummary summary;
  std::map<std::uint32_t, Bytes> contents;
  dat::DatDatabase db;
};

// Writes a DAT while the sink records every entry; an id handed to the sink twice fails the
// emplace. Failures are non-fatal and give nullopt, so callers must ASSERT on the result.
std::optional<Sample> make(WriteDat write, datgen::SamplePlan plan,
                           const std::filesystem::path& path,
                           datgen::SampleOptions options = OPTIONS) {
  std::map<std::uint32_t, Bytes> contents;
  const auto summary = write(plan, options, path, [&](std::uint32_t id, common::ByteSpan content) {
    EXPECT_TRUE(contents.emplace(id, Bytes(content.begin(), content.end())).second) << id;
  });
  if (!summary) {
    ADD_FAILURE() << summary.error().message();
    return std::nullopt;
  }
  auto db = dat::DatDatabase::open(path);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return std::nullopt;
  }
  return Sample{.summary = *summary, .contents = std::move(contents), .db = std::move(*db)};
}

// The entry's bytes as the converter reads them; they must be what the sink saw.
Bytes content(const Sample& sample, std::uint32_t id) {
  auto bytes = sample.db.get_file(id);
  EXPECT_TRUE(bytes.has_value()) << std::hex << id << ": " << bytes.error().message();
  EXPECT_EQ(*bytes, sample.contents.at(id)) << std::hex << id;
  // On a read failure the expectation has already failed; returning empty bytes lets the caller's
  // loop go on.
  return bytes.value_or(Bytes{});
}

// The family comes from the id and the kind of DAT it sits in.
std::uint32_t type_in(const Sample& sample, std::uint32_t id) {
  return from_id_in_dat(id, sample.db.kind());
}

// The three paths are reused for both cases, each write replacing the last. The same seed must
// repeat both the file and every entry's bytes, and seed 8 must change both.
TEST(SampleDats, SameSeedSameFilesOtherSeedOtherFiles) {
  ScratchDir dir;
  const struct {
    WriteDat write;
    datgen::SamplePlan plan;
  } cases[] = {{&datgen::write_portal_dat, {.entries = 200}},
               {&datgen::write_cell_dat, {.entries = 1500}}};
  for (const auto& c : cases) {
    const auto first = make(c.write, c.plan, dir / "first.dat");
    const auto again = make(c.write, c.plan, dir / "again.dat");
    const auto other = make(c.write, c.plan, dir / "other.dat", {.seed = 8, .lrs_percent = 20});
    ASSERT_TRUE(first && again && other);
    EXPECT_EQ(read_file(dir / "first.dat"), read_file(dir / "again.dat"));
    EXPECT_EQ(first->contents, again->contents);
    EXPECT_NE(read_file(dir / "first.dat"), read_file(dir / "other.dat"));
    EXPECT_NE(first->contents, other->contents);
  }
}

TEST(SampleDats, PortalDecodesAsTheConverterReadsIt) {
  ScratchDir dir;
  const auto made = make(&datgen::write_portal_dat, {.entries = 400}, dir / "portal.dat");
  ASSERT_TRUE(made);
  const Sample& sample = *made;
  const auto& header = sample.db.header();
  EXPECT_EQ(sample.db.kind(), dat::DatKind::PortalDat);
  EXPECT_EQ(header.block_size, 1024u);
  EXPECT_EQ(header.dataset, 1u);
  ASSERT_EQ(sample.db.entry_count(), 400u);
  ASSERT_EQ(sample.contents.size(), 400u);

  std::map<std::uint32_t, int> types;
  int stored_lrs = 0;
  int physics_meshes = 0;
  int qualifying_cycles = 0;
  // Walks every entry in id order, counting families and checking each one's bytes against what
  // the sink saw.
  for (const std::uint32_t id : sample.db.sorted_ids()) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    const std::uint32_t type = type_in(sample, id);
    ++types[type];
    // Counts entries stored compressed; the bool adds as 0 or 1.
    stored_lrs += sample.db.find(id)->compressed();
    const Bytes bytes = content(sample, id);
    common::Reader in(bytes);
    common::Writer out;
    switch (type) {
      // A graphics object must consume all of its bytes and pack back to them exactly. Every one
      // has a drawing tree, and some also have a physics tree.
      case dat::DatFileType::GfxObj: {
        auto object = dat::GfxObj::unpack(in);
        ASSERT_TRUE(object.has_value()) << object.error().message();
        EXPECT_EQ(in.position(), bytes.size());
        ASSERT_TRUE(object->pack(out).has_value());
        EXPECT_EQ(out.bytes(), bytes);
        EXPECT_TRUE(object->drawing_bsp.has_value());
        physics_meshes += object->physics_bsp.has_value();
        break;
      }
      case dat::DatFileType::Setup: {
        const auto model = dat::SetupModel::unpack(in);
        ASSERT_TRUE(model.has_value()) << model.error().message();
        ASSERT_TRUE(model->pack(out).has_value());
        EXPECT_EQ(out.bytes(), bytes);
        // Every part of a setup model must be an entry of type 0x01, the graphics-object type.
        for (const std::uint32_t part : model->parts)
          EXPECT_EQ(type_in(sample, part), 0x01u);
        if (model->default_motion_table) {
          EXPECT_NE(sample.db.find(*model->default_motion_table), nullptr);
        }
        break;
      }
      case dat::DatFileType::Animation: {
        // An animation records its own id, which must equal the id it is stored under.
        const auto animation = dat::Animation::read(in);
        ASSERT_TRUE(animation.has_value()) << animation.error().message();
        EXPECT_EQ(animation->id, id);
        break;
      }
      case dat::DatFileType::MotionTable: {
        const auto table = dat::MotionTable::read(in);
        ASSERT_TRUE(table.has_value()) << table.error().message();
        for (const auto& [key, data] : table->cycles) {
          // A cycle qualifies when it has no velocity, has at least one animation, and the key's
          // low 16 bits are 5 or 7, since x | 2 == 7 holds only for those two: 5 | 2 = 7 and 7 | 2
          // = 7, but 6 | 2 = 6. Each animation such a cycle names must exist and be an Animation.
          const bool qualifies = !data.velocity && !data.anims.empty() && ((key & 0xFFFF) | 2) == 7;
          if (!qualifies) continue;
          ++qualifying_cycles;
          for (const dat::AnimRef& ref : data.anims) {
            EXPECT_NE(sample.db.find(ref.anim_id), nullptr) << std::hex << ref.anim_id;
            EXPECT_EQ(type_in(sample, ref.anim_id), dat::DatFileType::Animation);
          }
        }
        break;
      }
      // Entries of type 0x06 must be between 16 KiB and 256 KiB plus 1024 bytes.
      case 0x06:
        EXPECT_GE(bytes.size(), 16u << 10);
        EXPECT_LE(bytes.size(), (256u << 10) + 1024);
        break;
    }
  }
  // These ids must be present in every portal sample.
  for (const std::uint32_t id : {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u})
    EXPECT_NE(sample.db.find(id), nullptr) << std::hex << id;
  // Every entry is of a recognised family.
  EXPECT_EQ(types.count(dat::DatFileType::Unknown), 0u);
  EXPECT_GE(types.size(), 20u);
  EXPECT_GT(types[dat::DatFileType::GfxObj], types[dat::DatFileType::Setup]);
  EXPECT_GT(stored_lrs, 0);
  EXPECT_GT(physics_meshes, 0);
  // Some graphics objects have physics trees, but not all of them.
  EXPECT_LT(physics_meshes, types[dat::DatFileType::GfxObj]);
  EXPECT_GT(qualifying_cycles, 0);

  // The derivation the converter runs on every portal input goes through, and
  // derives velocities from root motion.
  const auto kinematics = dat2qpk::derive_motion_kinematics(sample.db);
  ASSERT_TRUE(kinematics.has_value()) << kinematics.error().message();
  EXPECT_EQ(kinematics->tables.size(), static_cast<std::size_t>(types[0x09]));
  EXPECT_FALSE(kinematics->setup_defaults.empty());
  int moving = 0;
  for (const auto& [id, table] : kinematics->tables) {
    for (const auto& [key, cycle] : table.cycles)
      moving += cycle.velocity && cycle.velocity->x > 0;
  }
  EXPECT_GT(moving, 0);
}

TEST(SampleDats, CellDecodesAsTheConverterReadsIt) {
  ScratchDir dir;
  const auto made = make(&datgen::write_cell_dat, {.entries = 3000}, dir / "cell.dat");
  ASSERT_TRUE(made);
  const Sample& sample = *made;
  const auto& header = sample.db.header();
  EXPECT_EQ(sample.db.kind(), dat::DatKind::CellDat);
  EXPECT_EQ(header.block_size, 256u);
  EXPECT_EQ(header.dataset, 2u);
  ASSERT_EQ(sample.db.entry_count(), 3000u);

  std::map<std::uint32_t, int> types;
  int with_stabs = 0;
  // 0xFFFF counts as a cell without any lookup; any other number must, joined to the landblock,
  // name an existing entry.
  const auto names_a_cell = [&](std::uint32_t landblock, std::uint16_t cell) {
    return cell == 0xFFFF || sample.db.find(landblock | cell) != nullptr;
  };
  for (const std::uint32_t id : sample.db.sorted_ids()) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    const std::uint32_t type = type_in(sample, id);
    ++types[type];
    const Bytes bytes = content(sample, id);
    if (type != dat::DatFileType::EnvCell) continue;
    common::Reader in(bytes);
    const auto cell = dat::EnvCell::unpack(in);
    ASSERT_TRUE(cell.has_value()) << cell.error().message();
    common::Writer out;
    ASSERT_TRUE(cell->pack(out).has_value());
    EXPECT_EQ(out.bytes(), bytes);
    EXPECT_EQ(cell->id, id);
    // The landblock is the id's high 16 bits; its 0xFFFF and 0xFFFE entries must both exist.
    const std::uint32_t landblock = id & 0xFFFF0000;
    EXPECT_NE(sample.db.find(landblock | 0xFFFF), nullptr);
    EXPECT_NE(sample.db.find(landblock | 0xFFFE), nullptr);
    for (const dat::CellPortal& portal : cell->portals)
      EXPECT_TRUE(names_a_cell(landblock, portal.other_cell_id)) << portal.other_cell_id;
    for (const std::uint16_t ref : cell->cell_refs)
      EXPECT_TRUE(names_a_cell(landblock, ref)) << ref;
    with_stabs += !cell->stabs.empty();
  }
  // Each landblock has one entry of each of the two kinds, more than four environment cells on
  // average, and the DAT holds exactly one record of type 0xFFFF0001.
  EXPECT_EQ(types[dat::DatFileType::LandblockFfff], types[dat::DatFileType::LandblockFffe]);
  EXPECT_GT(types[dat::DatFileType::EnvCell], 4 * types[dat::DatFileType::LandblockFfff]);
  EXPECT_EQ(types[dat::DatFileType::DatRecordFfff0001], 1);
  EXPECT_GT(with_stabs, 0);
}

// Entry counts must match the plan exactly. Where a byte target is set (a nonzero value), the
// content bytes must fall within 15% of it, for example 9 << 20 = 9 MiB.
TEST(SampleDats, EntryCountsAreMetAndBytesFollowThePlan) {
  ScratchDir dir;
  const struct {
    WriteDat write;
    datgen::SamplePlan plan;
  } cases[] = {
      {&datgen::write_portal_dat, {.entries = datgen::min_portal_entries()}},
      {&datgen::write_portal_dat, {.entries = 600, .bytes = 9 << 20}},
      {&datgen::write_portal_dat, {.entries = 600, .bytes = 6 << 20}},
      {&datgen::write_cell_dat, {.entries = datgen::MIN_CELL_ENTRIES}},
      {&datgen::write_cell_dat, {.entries = 4000, .bytes = 3 << 20}},
      {&datgen::write_cell_dat, {.entries = 4000, .bytes = 1 << 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plan.entries << " entries, " << c.plan.bytes << " bytes");
    const auto sample = make(c.write, c.plan, dir / "sample.dat");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->db.entry_count(), c.plan.entries);
    EXPECT_EQ(sample->summary.entries, c.plan.entries);
    if (c.plan.bytes == 0) continue;
    EXPECT_NEAR(static_cast<double>(sample->summary.content_bytes),
                static_cast<double>(c.plan.bytes), 0.15 * static_cast<double>(c.plan.bytes));
  }
}

// One entry fewer than the minimum is refused with this message, and no file is left at the path.
TEST(SampleDats, TooFewEntriesAreRefused) {
  ScratchDir dir;
  const struct {
    WriteDat write;
    std::uint32_t entries;
    std::string message;
  } cases[] = {
      {&datgen::write_portal_dat, datgen::min_portal_entries() - 1,
       "Other error: a portal sample needs at least 29 entries"},
      {&datgen::write_cell_dat, datgen::MIN_CELL_ENTRIES - 1,
       "Other error: a cell sample needs at least 4 entries"},
  };
  for (const auto& c : cases) {
    const auto summary = c.write({.entries = c.entries}, OPTIONS, dir / "sample.dat", {});
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "sample.dat"));
  }
}

// The program is run with no --lrs-percent, so the in-process writes below use seed 3 and
// lrs_percent 10 and expect identical files.
TEST(MakeSampleDats, WritesBothDatsAndEveryEntrysContent) {
  ScratchDir dir;
  const auto program = std::filesystem::path(DAT2QPK_BINARY_DIR) / "make_sample_dats";
  const auto run = testing_support::run_program(
      program,
      {"--seed", "3", "--portal-entries", "100", "--cell-entries", "500", "--entries-out",
       (dir / "entries.bin").string(), (dir / "out").string()},
      {}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("client_portal.dat: 100 entries"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("client_cell_1.dat: 500 entries"), std::string::npos) << run.out;

  // The same seed and plan in process: the same files, the entries file holds
  // every entry's content in the order made, portal first, and the sizes file each
  // entry's size as a little-endian u32 in the same order.
  Bytes entries;
  Bytes sizes;
  // Appends each entry's bytes, then its size as four little-endian bytes: 700 = 0x2BC is written
  // as BC 02 00 00.
  const auto sink = [&](std::uint32_t, common::ByteSpan made) {
    entries.insert(entries.end(), made.begin(), made.end());
    for (int shift = 0; shift < 32; shift += 8)
      sizes.push_back(static_cast<std::uint8_t>(made.size() >> shift));
  };
  const datgen::SampleOptions options{.seed = 3, .lrs_percent = 10};
  // The same sink serves both writes, so portal entries come before cell entries, as in the
  // program's files.
  ASSERT_TRUE(datgen::write_portal_dat({.entries = 100}, options, dir / "portal.dat", sink));
  ASSERT_TRUE(datgen::write_cell_dat({.entries = 500}, options, dir / "cell.dat", sink));
  EXPECT_EQ(read_file(dir / "out" / "client_portal.dat"), read_file(dir / "portal.dat"));
  EXPECT_EQ(read_file(dir / "out" / "client_cell_1.dat"), read_file(dir / "cell.dat"));
  EXPECT_EQ(read_file(dir / "entries.bin"), entries);
  EXPECT_EQ(read_file(dir / "entries.bin.sizes"), sizes);
  // Four bytes per entry, over 100 portal and 500 cell entries.
  EXPECT_EQ(sizes.size(), 4 * (100 + 500));

  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } failures[] = {
      {{"--lrs-percent", "101", (dir / "x").string()}, 2, "--lrs-percent"},
      {{"--portal-entries", "5", (dir / "x").string()}, 1, "needs at least 29 entries"},
  };
  for (const auto& f : failures) {
    const auto failed = testing_support::run_program(program, f.args, {}, dir.path());
    EXPECT_EQ(failed.status, f.status) << failed.err;
    EXPECT_NE(failed.err.find(f.err), std::string::npos) << failed.err;
  }
}

}  // namespace
