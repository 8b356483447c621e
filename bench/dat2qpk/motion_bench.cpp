// Throughput of the setup model re-encoding (unpack, prune, pack), of the setup
// model unpack and the motion table reader that the kinematics derivation runs
// over every setup and every table.
#include <benchmark/benchmark.h>

#include <random>

#include "dat/file_type/motion_table.hpp"
#include "dat/file_type/setup_model.hpp"
#include "datgen/motion_builders.hpp"

namespace {

// A setup model with every keyed table filled and hooks of every type.
const common::Bytes& setup_model() {
  static const common::Bytes bytes = [] {
    std::mt19937 rng(2024);
    return datgen::setup_model_bytes(datgen::random_setup_model(rng));
  }();
  return bytes;
}

const common::Bytes& motion_table() {
  static const common::Bytes bytes = [] {
    std::mt19937 rng(2024);
    return datgen::motion_table_bytes(datgen::random_motion_table(rng));
  }();
  return bytes;
}

void set_bytes(benchmark::State& state, const common::Bytes& bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
}

void BM_SetupModelUnpack(benchmark::State& state) {
  const auto& bytes = setup_model();
  for (auto _ : state) {
    common::Reader in(bytes);
    auto model = dat::SetupModel::unpack(in);
    benchmark::DoNotOptimize(model);
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_SetupModelUnpack);

void BM_SetupModelReencode(benchmark::State& state) {
  const auto& bytes = setup_model();
  for (auto _ : state) {
    common::Reader in(bytes);
    auto model = dat::SetupModel::unpack(in);
    model->prune();
    common::Writer out;
    benchmark::DoNotOptimize(model->pack(out));
    benchmark::DoNotOptimize(out.bytes().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_SetupModelReencode);

void BM_MotionTableRead(benchmark::State& state) {
  const auto& bytes = motion_table();
  for (auto _ : state) {
    common::Reader in(bytes);
    auto table = dat::MotionTable::read(in);
    benchmark::DoNotOptimize(table);
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_MotionTableRead);

}  // namespace
