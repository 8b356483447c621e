// Ways to read every 256-byte block of a DAT that the page cache holds, in the
// order a conversion meets them: scattered over the file (the blocks of chains
// placed anywhere) or one after another (chains laid out in file order).
//
//   pread          one positioned read per block, as chains are followed
//   mmap/resident  copies out of a mapping of the whole file that is never released:
//                  every page stays in the process, so its peak memory is the file
//   mmap/bounded   the same, released whenever a quarter of the file is resident
//                  (the resident peak is shown as peak_MiB, also for the first)
//   io_uring       the same reads submitted 64 at a time (built when liburing is)
//   window         1 MiB read at once and the blocks copied out (file order only)
//
// Items are blocks; compare items per second within one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#ifdef DAT2QPK_HAVE_LIBURING
#include <liburing.h>
#endif

#include "common/binary.hpp"
#include "common/file_io.hpp"

namespace {

constexpr std::size_t BLOCK = 256;
constexpr std::size_t FILE_BYTES = 128 << 20;
constexpr std::size_t BLOCKS = FILE_BYTES / BLOCK;

// A file of FILE_BYTES written once per run, so that the page cache holds it, and
// the two orders of its blocks.
class CachedFile {
 public:
  static CachedFile& get() {
    static CachedFile file;
    return file;
  }
  int fd() const { return fd_.get(); }
  const std::vector<std::uint64_t>& order(bool scattered) const {
    return scattered ? scattered_ : in_file_order_;
  }

 private:
  CachedFile() {
    const auto path = std::filesystem::temp_directory_path() /
                      ("dat2qpk-block-read-" + std::to_string(::getpid()) + ".bin");
    common::Bytes bytes(FILE_BYTES);
    std::mt19937_64 rng(1);
    for (auto& byte : bytes)
      byte = static_cast<std::uint8_t>(rng());
    auto out = common::create_for_writing(path, 0600);
    if (!out || !common::write_all(out->get(), bytes)) std::abort();
    auto in = common::open_for_reading(path);
    if (!in) std::abort();
    fd_ = std::move(*in);
    std::filesystem::remove(path);
    in_file_order_.resize(BLOCKS);
    std::iota(in_file_order_.begin(), in_file_order_.end(), std::uint64_t{0});
    for (auto& at : in_file_order_)
      at *= BLOCK;
    scattered_ = in_file_order_;
    std::shuffle(scattered_.begin(), scattered_.end(), rng);
  }

  common::FileDescriptor fd_;
  std::vector<std::uint64_t> in_file_order_;
  std::vector<std::uint64_t> scattered_;
};

void finish(benchmark::State& state, std::uint64_t checksum) {
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BLOCKS));
}

void BM_Pread(benchmark::State& state) {
  const CachedFile& file = CachedFile::get();
  const auto& order = file.order(state.range(0) != 0);
  std::array<std::uint8_t, BLOCK> block{};
  std::uint64_t checksum = 0;
  for (auto _ : state) {
    for (const std::uint64_t at : order) {
      if (!common::read_all_at(file.fd(), block, at)) state.SkipWithError("read failed");
      checksum += block[7];
    }
  }
  finish(state, checksum);
}

// Pages of files mapped into this process that are resident now.
std::uint64_t resident_file_pages() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0;
  unsigned long resident = 0;
  unsigned long shared = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared) != 3) shared = 0;
    std::fclose(statm);
  }
  return shared;
}

// `budget`: bytes of the mapping allowed to stay resident, checked every 16 blocks;
// 0 for no limit. Reports the most that was resident as "peak_MiB".
void read_mapped(benchmark::State& state, std::uint64_t budget) {
  const CachedFile& file = CachedFile::get();
  const auto& order = file.order(state.range(0) != 0);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::array<std::uint8_t, BLOCK> block{};
  std::uint64_t checksum = 0;
  std::uint64_t peak_pages = 0;
  for (auto _ : state) {
    void* mapped = ::mmap(nullptr, FILE_BYTES, PROT_READ, MAP_SHARED, file.fd(), 0);
    if (mapped == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(mapped);
    std::size_t count = 0;
    for (const std::uint64_t at : order) {
      std::memcpy(block.data(), bytes + at, BLOCK);
      checksum += block[7];
      // Unlimited, the resident pages only grow: counted once after the pass.
      if (budget != 0 && ++count % 16 == 0) {
        const std::uint64_t resident = resident_file_pages();
        peak_pages = std::max(peak_pages, resident);
        if (resident * page > budget) ::madvise(mapped, FILE_BYTES, MADV_DONTNEED);
      }
    }
    peak_pages = std::max(peak_pages, resident_file_pages());
    ::munmap(mapped, FILE_BYTES);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak_pages * page) / (1 << 20);
  finish(state, checksum);
}

void BM_MmapResident(benchmark::State& state) {
  read_mapped(state, 0);
}

void BM_MmapBounded(benchmark::State& state) {
  read_mapped(state, FILE_BYTES / 4);
}

void BM_Window(benchmark::State& state) {
  const CachedFile& file = CachedFile::get();
  constexpr std::size_t WINDOW = 1 << 20;
  common::Bytes window(WINDOW);
  std::array<std::uint8_t, BLOCK> block{};
  std::uint64_t checksum = 0;
  for (auto _ : state) {
    for (std::uint64_t start = 0; start < FILE_BYTES; start += WINDOW) {
      if (!common::read_all_at(file.fd(), window, start)) state.SkipWithError("read failed");
      for (std::size_t at = 0; at < WINDOW; at += BLOCK) {
        std::memcpy(block.data(), window.data() + at, BLOCK);
        checksum += block[7];
      }
    }
  }
  finish(state, checksum);
}

BENCHMARK(BM_Pread)->ArgName("scattered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmapResident)->ArgName("scattered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmapBounded)->ArgName("scattered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window)->Unit(benchmark::kMillisecond);

#ifdef DAT2QPK_HAVE_LIBURING
void BM_IoUring(benchmark::State& state) {
  const CachedFile& file = CachedFile::get();
  const auto& order = file.order(state.range(0) != 0);
  constexpr unsigned BATCH = 64;
  io_uring ring{};
  if (io_uring_queue_init(BATCH, &ring, 0) != 0) {
    state.SkipWithError("io_uring unavailable");
    return;
  }
  std::vector<std::uint8_t> blocks(BATCH * BLOCK);
  std::uint64_t checksum = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < order.size(); i += BATCH) {
      const auto count = static_cast<unsigned>(std::min<std::size_t>(BATCH, order.size() - i));
      for (unsigned k = 0; k < count; ++k) {
        io_uring_sqe* entry = io_uring_get_sqe(&ring);
        io_uring_prep_read(entry, file.fd(), blocks.data() + k * BLOCK, BLOCK, order[i + k]);
      }
      io_uring_submit_and_wait(&ring, count);
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_cqe* done = nullptr;
      io_uring_for_each_cqe(&ring, head, done) {
        if (done->res != static_cast<int>(BLOCK)) state.SkipWithError("read failed");
        ++seen;
      }
      io_uring_cq_advance(&ring, seen);
      checksum += blocks[7];
    }
  }
  io_uring_queue_exit(&ring);
  finish(state, checksum);
}
BENCHMARK(BM_IoUring)->ArgName("scattered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
