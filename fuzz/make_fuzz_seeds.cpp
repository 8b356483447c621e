// make_fuzz_seeds: writes a seed corpus for every fuzz target into OUT_DIR/<target>/,
// made with the sample generator's asset builders and the DAT writer: assets of every
// family, small DATs of several shapes, LRS streams and a small archive.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datgen/asset_builders.hpp"
#include "datgen/dat_writer.hpp"
#include "datgen/sample_dats.hpp"
#include "qpk/writer.hpp"

namespace {

namespace fs = std::filesystem;

bool write_seed(const fs::path& dir, const std::string& name, common::ByteSpan bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

common::Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void append_le32(common::Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Assets of each decoded family, a few of each, small enough for the fuzzers'
// input limits.
bool write_assets(const fs::path& out) {
  bool ok = true;
  const std::uint32_t anims[] = {0x03000001, 0x03000002, 0x03000003};
  const std::uint32_t gfx_objs[] = {0x01000001, 0x01000002};
  const std::uint32_t tables[] = {0x09000001};
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    datgen::AssetBuilder build(seed);
    const auto name = fmt::format("seed-{}", seed);
    ok &= write_seed(out / "gfx_obj", name, build.gfx_obj(0x01000000 + seed, 400 * seed));
    ok &= write_seed(
        out / "setup_model", name,
        build.setup_model(0x02000000 + seed, {.gfx_objs = gfx_objs, .motion_tables = tables}));
    ok &= write_seed(out / "animation", name, build.animation(0x03000000 + seed));
    ok &= write_seed(out / "motion_table", name, build.motion_table(0x09000000 + seed, anims));
    ok &= write_seed(out / "env_cell", name,
                     build.env_cell(0xA9B40100 + seed, static_cast<int>(seed) + 1, 1.5));
    // LRS streams of assets, and of a stretch of repeated bytes.
    ok &= write_seed(out / "lrs", name, datgen::lrs_compress(build.animation(0x03000010 + seed)));
    // The exporter's input: a choice byte, then a graphics object, or a setup and
    // the graphics object that stands for its parts.
    common::Bytes object_seed{0};
    const common::Bytes object = build.gfx_obj(0x01000010 + seed, 300 * seed);
    object_seed.insert(object_seed.end(), object.begin(), object.end());
    ok &= write_seed(out / "gltf_export", name + "-gfx-obj", object_seed);
    common::Bytes setup_seed{1};
    const common::Bytes setup =
        build.setup_model(0x02000010 + seed, {.gfx_objs = gfx_objs, .motion_tables = tables});
    setup_seed.insert(setup_seed.end(), setup.begin(), setup.end());
    setup_seed.insert(setup_seed.end(), object.begin(), object.end());
    ok &= write_seed(out / "gltf_export", name + "-setup", setup_seed);
  }
  ok &= write_seed(out / "lrs", "repeats", datgen::lrs_compress(common::Bytes(300, 0x41)));
  return ok;
}

// Small DATs of several shapes; each also seeds the chain reader, once per file it
// holds, as (offset, size, flags) followed by the image.
bool write_dats(const fs::path& out, const fs::path& scratch) {
  datgen::AssetBuilder build(7);
  std::vector<std::pair<std::string, datgen::DatWriter>> dats;
  dats.emplace_back("mixed-1024", datgen::DatWriter(1024)
                                      .add(0x01000001, build.gfx_obj(0x01000001, 600))
                                      .add_lrs(0x03000001, build.animation(0x03000001))
                                      .add(0x0E000002, common::Bytes{1, 2, 3}));
  datgen::DatWriter deep(64);
  deep.scatter(3).node_fill(2);
  for (std::uint32_t id = 1; id <= 9; ++id)
    deep.add(0x05000000 + id, build.record_blob(0x05000000 + id, 40 + id * 10));
  dats.emplace_back("deep-64", std::move(deep));
  dats.emplace_back("cell-256", datgen::DatWriter(256)
                                    .add(0xA9B40100, build.env_cell(0xA9B40100, 2, 1))
                                    .add(0xA9B4FFFF, build.landblock(0xA9B4FFFF)));
  dats.emplace_back("empty-16", datgen::DatWriter(16));

  bool ok = true;
  // A cell sample as the sample generator makes it: environment cells whose portals
  // name their siblings, landblock records, half of them LRS-compressed.
  const auto sample = scratch / "sample-cell.dat";
  if (!datgen::write_cell_dat({.entries = 8, .bytes = 0}, {.seed = 3, .lrs_percent = 50}, sample)) {
    return false;
  }
  ok &= write_seed(out / "dat_open", "sample-cell", slurp(sample));
  for (auto& [name, writer] : dats) {
    const auto written = writer.write(scratch / (name + ".dat"));
    if (!written) {
      std::fprintf(stderr, "Error: %s\n", written.error().message().c_str());
      return false;
    }
    const common::Bytes image = slurp(written->path);
    ok &= write_seed(out / "dat_open", name, image);
    for (const auto& entry : written->entries) {
      common::Bytes seed;
      append_le32(seed, entry.offset);
      append_le32(seed, entry.size);
      append_le32(seed, entry.bit_flags);
      seed.insert(seed.end(), image.begin(), image.end());
      ok &= write_seed(out / "get_file", fmt::format("{}-{:08X}", name, entry.id), seed);
    }
  }
  return ok;
}

// A small archive: two namespaces, entries stored compressed and as they are, one
// marked pruned.
bool write_archive(const fs::path& out, const fs::path& scratch) {
  const auto path = scratch / "seed.qpk";
  auto writer = qpk::QpkStreamWriter::create(path);
  if (!writer) return false;
  datgen::AssetBuilder build(9);
  bool ok = writer->add("eor/portal", 0x01000001, 0x01, build.gfx_obj(0x01000001, 500)).has_value();
  ok &= writer->add_pruned("eor/portal", 0x02000001, 0x02, build.record_blob(0x02000001, 60))
            .has_value();
  ok &= writer->add("eor/cell", 0xA9B4FFFF, 0xFE, common::Bytes(100, 0)).has_value();
  ok &= writer->add("eor/cell", 0xA9B40100, 0xFD, common::Bytes{1, 2, 3}).has_value();
  ok &= std::move(*writer).finish().has_value();
  return ok && write_seed(out / "qpk_reader", "two-namespaces", slurp(path));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: make_fuzz_seeds OUT_DIR\n");
    return 2;
  }
  const fs::path out(argv[1]);
  const fs::path scratch = out / ".scratch";
  std::error_code error;
  fs::create_directories(scratch, error);
  if (error) {
    std::fprintf(stderr, "Error: cannot create %s: %s\n", scratch.c_str(), error.message().c_str());
    return 1;
  }
  const bool ok = write_assets(out) && write_dats(out, scratch) && write_archive(out, scratch);
  fs::remove_all(scratch, error);
  if (!ok) {
    std::fprintf(stderr, "Error: cannot write the seeds under %s\n", out.c_str());
    return 1;
  }
  return 0;
}
