// Reading sample DATs as the converter does: opening one (its whole directory into
// memory), and every entry in ascending id order along its scattered block chain,
// expanded where it is stored LRS-compressed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "dat/database.hpp"
#include "datgen/sample_dats.hpp"

namespace {

// A sample DAT in the temporary directory, made on first use and removed at exit.
class SampleFile {
 public:
  // `write` can be any function with the signature of write_portal_dat, and the pid in the name
  // keeps runs in parallel apart.
  SampleFile(decltype(&datgen::write_portal_dat) write, std::uint32_t entries,
             const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("dat2qpk-bench-" + std::to_string(::getpid()) + "-" + name)) {
    const auto summary = write({.entries = entries}, {.seed = 1}, path_, {});
    // If writing fails, content_bytes stays 0 and the benchmarks that open the path skip with an
    // error.
    if (summary) content_bytes_ = summary->content_bytes;
  }
  ~SampleFile() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when the file is missing.
    std::filesystem::remove(path_, ignored);
  }
  // Copying is deleted so that only one object ever removes the path.
  SampleFile(const SampleFile&) = delete;
  SampleFile& operator=(const SampleFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t content_bytes() const { return content_bytes_; }

 private:
  std::filesystem::path path_;
  std::uint64_t content_bytes_ = 0;
};

const SampleFile& portal() {
  // As a function-local static, it is written on first use and destroyed at program exit, which
  // removes the file.
  static const SampleFile file(&datgen::write_portal_dat, 4000, "portal.dat");
  return file;
}

const SampleFile& cell() {
  static const SampleFile file(&datgen::write_cell_dat, 100000, "cell.dat");
  return file;
}

void BM_OpenCellDat(benchmark::State& state) {
  const auto& file = cell();
  std::size_t entries = 0;
  for (auto _ : state) {
    // Each iteration opens the file again, so the time covers reading the whole directory every
    // time.
    auto db = dat::DatDatabase::open(file.path());
    if (!db) {
      state.SkipWithError("could not open the sample DAT");
      return;
    }
    entries = db->entry_count();
    benchmark::DoNotOptimize(entries);
  }
  // Items are directory entries, using the count from the last open.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_OpenCellDat)->Unit(benchmark::kMillisecond);

void read_every_entry(benchmark::State& state, const SampleFile& file) {
  // The file is opened once, outside the loop, so only the lookups are timed.
  auto db = dat::DatDatabase::open(file.path());
  if (!db) {
    state.SkipWithError("could not open the sample DAT");
    return;
  }
  // The ids are sorted ascending to match the order the converter reads entries in.
  const auto ids = db->sorted_ids();
  for (auto _ : state) {
    for (const std::uint32_t id : ids)
      benchmark::DoNotOptimize(db->get_file(id));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
  // If writing the sample failed, the byte rate is zero.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.content_bytes()));
}

void BM_ReadEveryPortalEntry(benchmark::State& state) {
  read_every_entry(state, portal());
}
BENCHMARK(BM_ReadEveryPortalEntry)->Unit(benchmark::kMillisecond);

void BM_ReadEveryCellEntry(benchmark::State& state) {
  read_every_entry(state, cell());
}
BENCHMARK(BM_ReadEveryCellEntry)->Unit(benchmark::kMillisecond);

}  // namespace
