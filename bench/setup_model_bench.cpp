// Setup models as the pruned profile re-encodes them: unpack, drop the lights,
// pack; and unpack alone, as the motion kinematics derivation reads every setup.
#include <benchmark/benchmark.h>

#include "dat/file_type/setup_model.hpp"
#include "datgen/asset_builders.hpp"

namespace {

// The largest of a few dozen plausible setups: many parts, placements with hooks.
const dat::Bytes& large_setup() {
  static const dat::Bytes bytes = [] {
    const std::uint32_t gfx_objs[] = {0x01000001, 0x01000002, 0x01000003};
    const std::uint32_t motion_tables[] = {0x09000001};
    datgen::AssetBuilder builder(2024);
    dat::Bytes largest;
    for (std::uint32_t i = 0; i < 50; ++i) {
      auto bytes = builder.setup_model(0x02000001 + i,
                                       {.gfx_objs = gfx_objs, .motion_tables = motion_tables});
      if (bytes.size() > largest.size()) largest = std::move(bytes);
    }
    return largest;
  }();
  return bytes;
}

void set_bytes(benchmark::State& state, const dat::Bytes& bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
}

void BM_SetupModelUnpack(benchmark::State& state) {
  const auto& bytes = large_setup();
  for (auto _ : state) {
    dat::Reader in(bytes);
    auto model = dat::SetupModel::unpack(in);
    benchmark::DoNotOptimize(model);
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_SetupModelUnpack);

void BM_SetupModelReencode(benchmark::State& state) {
  const auto& bytes = large_setup();
  for (auto _ : state) {
    dat::Reader in(bytes);
    auto model = dat::SetupModel::unpack(in);
    model->prune();
    dat::Writer out;
    benchmark::DoNotOptimize(model->pack(out));
    benchmark::DoNotOptimize(out.bytes().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_SetupModelReencode);

}  // namespace
