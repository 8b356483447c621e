// Throughput of the geometry re-encoding: a graphics object of a few hundred
// textured vertices with both meshes, and an environment cell.
#include <benchmark/benchmark.h>

#include "dat/file_type.hpp"
#include "dat/file_type/env_cell.hpp"
#include "dat/file_type/gfx_obj.hpp"
#include "dat2qpk/reencode.hpp"
#include "datgen/geometry_builders.hpp"

namespace {

const common::Bytes& realistic_gfx_obj() {
  // The static lambda builds the object once, on the first call, and the fixed seed makes the
  // bytes the same on every run.
  static const common::Bytes bytes = [] {
    datgen::GeometryBuilder builder(2024);
    return builder
        .gfx_obj({.trailing_id = true,
                  .surfaces = 6,
                  .vertices = 400,
                  .max_uvs = 2,
                  .physics_polygons = 120,
                  .drawing_polygons = 380,
                  .tree_depth = 10})
        .bytes;
  }();
  return bytes;
}

const common::Bytes& realistic_env_cell() {
  // This uses its own builder with the same seed, so the cell does not depend on whether the
  // graphics object was built first.
  static const common::Bytes bytes = [] {
    datgen::GeometryBuilder builder(2024);
    return builder
        .env_cell({.stabs = true, .surfaces = 8, .portals = 6, .cell_refs = 40, .stab_count = 12})
        .bytes;
  }();
  return bytes;
}

// Both benchmarks report input bytes times iterations as throughput, and the size of one input as
// the input_bytes counter.
void set_bytes(benchmark::State& state, const common::Bytes& bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
}

void BM_GfxObjUnpack(benchmark::State& state) {
  const auto& bytes = realistic_gfx_obj();
  for (auto _ : state) {
    common::Reader in(bytes);
    // Only the unpack is timed here; the object is kept live so the work stays.
    auto object = dat::GfxObj::unpack(in);
    benchmark::DoNotOptimize(object);
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_GfxObjUnpack);

void BM_GfxObjPrunePack(benchmark::State& state) {
  const auto& bytes = realistic_gfx_obj();
  for (auto _ : state) {
    // The unpack is left out of the timing so that only prune and pack are measured; pausing and
    // resuming in every iteration has a cost of its own that shows in the result.
    state.PauseTiming();
    common::Reader in(bytes);
    auto object = dat::GfxObj::unpack(in);
    state.ResumeTiming();
    // prune changes the object in place, so it must come before pack.
    object->prune();
    common::Writer out;
    // Both the pack result and the output buffer are kept live so that neither step is optimised
    // away.
    benchmark::DoNotOptimize(object->pack(out));
    benchmark::DoNotOptimize(out.bytes().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_GfxObjPrunePack);

// The whole chain is timed without pauses; the gap to BM_GfxObjPrunePack roughly gives the cost of
// the unpack.
void BM_GfxObjReencode(benchmark::State& state) {
  const auto& bytes = realistic_gfx_obj();
  for (auto _ : state) {
    common::Reader in(bytes);
    auto object = dat::GfxObj::unpack(in);
    object->prune();
    common::Writer out;
    benchmark::DoNotOptimize(object->pack(out));
    benchmark::DoNotOptimize(out.bytes().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_GfxObjReencode);

// The converter's own step: decoded straight to the pruned form and encoded.
void BM_GfxObjPrunedReencoding(benchmark::State& state) {
  const auto& bytes = realistic_gfx_obj();
  for (auto _ : state) {
    // This is a single call from the type and the raw bytes, to compare with the three separate
    // steps above.
    auto pruned = dat2qpk::pruned_reencoding(dat::DatFileType::GfxObj, bytes);
    benchmark::DoNotOptimize(pruned);
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_GfxObjPrunedReencoding);

void BM_EnvCellRoundTrip(benchmark::State& state) {
  const auto& bytes = realistic_env_cell();
  for (auto _ : state) {
    common::Reader in(bytes);
    auto cell = dat::EnvCell::unpack(in);
    // The surfaces are cleared before packing, so the cell written back is shorter than the one
    // read.
    cell->surfaces.clear();
    common::Writer out;
    benchmark::DoNotOptimize(cell->pack(out));
    benchmark::DoNotOptimize(out.bytes().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_EnvCellRoundTrip);

}  // namespace
