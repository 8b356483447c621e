// Hot paths of every conversion: compressed integers and the manifest decision
// asked once per directory entry.
#include <benchmark/benchmark.h>

#include <random>

#include "common/binary.hpp"
#include "dat/file_type.hpp"
#include "dat2qpk/manifest.hpp"

namespace {

// The generator is seeded with a fixed value, so every run decodes the same byte stream; take()
// hands over the writer's whole buffer.
common::Bytes compressed_values(std::size_t count) {
  std::mt19937 rng(1);
  common::Writer out;
  for (std::size_t i = 0; i < count; ++i) {
    // A mix of the three widths, as surface and polygon counts have them.
    const std::uint32_t width = rng() % 3;
    // rng() % 3 picks one of the three arms with near-equal chance, and each arm draws a value
    // below its own bound (width 1, for instance, gives anything under 0x4000).
    const std::uint32_t value = width == 0   ? rng() % 0x80
                                : width == 1 ? rng() % 0x4000
                                             : rng() % 0x40000000;
    out.compressed_u32(value);
  }
  return out.take();
}

void BM_ReadCompressedU32(benchmark::State& state) {
  const auto bytes = compressed_values(4096);
  // A new Reader each iteration starts again at the first byte, and the loop ends when remaining()
  // reaches zero, which relies on the stream holding only whole encoded values.
  for (auto _ : state) {
    common::Reader in(bytes);
    std::uint64_t sum = 0;
    while (in.remaining() > 0)
      sum += in.compressed_u32();
    // Keeping the sum live stops the compiler from dropping the decoding.
    benchmark::DoNotOptimize(sum);
  }
  // Throughput is measured in encoded bytes, not in values.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadCompressedU32);

void BM_WriteCompressedU32(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<std::uint32_t> values(4096);
  // Unlike the read benchmark, these are drawn uniformly below 0x40000000, so nearly all of them
  // fall in the widest arm.
  for (auto& v : values)
    v = rng() % 0x40000000;
  for (auto _ : state) {
    // A fresh Writer per iteration puts its buffer growth inside the timing.
    common::Writer out;
    for (const auto v : values)
      out.compressed_u32(v);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteCompressedU32);

void BM_ManifestDecision(benchmark::State& state) {
  // Argument 0 times the logic_only manifest and argument 1 the boot manifest.
  const auto manifest = state.range(0) == 0 ? dat2qpk::StripperManifest::logic_only()
                                            : dat2qpk::StripperManifest::boot(0xA9B4);
  std::mt19937 rng(3);
  std::vector<std::uint32_t> ids(4096);
  for (auto& id : ids)
    id = rng();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const auto id : ids) {
      // The type is derived inside the timed loop, so each decision also pays for classifying the
      // id.
      const auto type = dat::DatFileType::from_id_in_dat(id, dat::DatKind::CellDat);
      // The bool result is added to the count, and the count is kept live.
      kept += manifest.should_keep_entry("eor/cell", id, type);
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_ManifestDecision)->Arg(0)->Arg(1);

}  // namespace
