// Reading DATs: LRS expansion and whole-file lookups over a scattered DAT.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>

#include "dat/database.hpp"
#include "dat/lrs.hpp"
#include "datgen/dat_writer.hpp"

namespace {

// Text-like bytes: short words from a small alphabet, so LRS finds real matches.
common::Bytes words(std::size_t size, std::uint32_t seed) {
  // The seed is taken per call, so the same seed gives the same bytes, while BM_GetFile passes
  // each id so that every file differs.
  std::mt19937 rng(seed);
  common::Bytes out;
  while (out.size() < size) {
    // Words run from 2 to 8 letters taken from 'a' to 'l', each followed by a space.
    const std::size_t length = 2 + rng() % 7;
    for (std::size_t i = 0; i < length; ++i)
      out.push_back(static_cast<std::uint8_t>('a' + rng() % 12));
    out.push_back(' ');
  }
  // Truncating cuts the last word short, so the result is exactly `size` bytes.
  out.resize(size);
  return out;
}

void BM_DecompressLrs(benchmark::State& state) {
  // Compression runs once, before the loop, so only the expansion is timed; the bytes counted are
  // the expanded size.
  const common::Bytes stored =
      datgen::lrs_compress(words(static_cast<std::size_t>(state.range(0)), 1));
  for (auto _ : state)
    benchmark::DoNotOptimize(dat::decompress_lrs(stored));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecompressLrs)->Arg(4 << 10)->Arg(256 << 10);

void BM_GetFile(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("dat2qpk-bench-" + std::to_string(::getpid()) + ".dat");
  datgen::DatWriter writer(1024);
  writer.scatter(1);
  constexpr std::uint32_t FILES = 2000;
  for (std::uint32_t id = 0; id < FILES; ++id) {
    writer.add(id, words(state.range(0), id));
  }
  if (!writer.write(path)) {
    state.SkipWithError("could not write the DAT");
    return;
  }
  // The DAT is removed whether or not it opened.
  auto db = dat::DatDatabase::open(path);
  std::filesystem::remove(path);
  if (!db) {
    state.SkipWithError("could not open the DAT");
    return;
  }
  std::uint32_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db->get_file(id));
    // Stepping by 7 modulo 2000 visits every id before repeating, because 7 and 2000 share no
    // factor: 0, 7, …, 1995, then 2, 9, and so on.
    id = (id + 7) % FILES;
  }
  // Each lookup is counted as range(0) bytes, the size every file was written with.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GetFile)->Arg(500)->Arg(20000);

}  // namespace
