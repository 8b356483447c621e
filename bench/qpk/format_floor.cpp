// format_floor: the least work that any converter must do to write these archive
// bytes, as a yardstick for dat2qpk. Every entry is compressed as its own frame
// exactly as the archive writer does it (same level, one reused context per
// worker, the frame kept only when strictly shorter), on as many workers as
// dat2qpk would use, and the stored forms are written in entry order. Nothing else:
// no DAT, no directory, no index, no checks.
//
//   format_floor ENTRIES OUTPUT           compress the entries of ENTRIES (their
//                                         sizes in ENTRIES.sizes) into OUTPUT
//   format_floor --extract ARCHIVE ENTRIES
//                                         write every entry of an archive, as it
//                                         reads back, to ENTRIES and ENTRIES.sizes
//
// ENTRIES holds the entries' bytes one after another and ENTRIES.sizes one
// little-endian u32 per entry, as `make_sample_dats --entries-out` writes them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include "common/binary.hpp"
#include "dat2qpk/pipeline.hpp"
#include "qpk/reader.hpp"
#include "qpk/writer.hpp"

namespace {

using Failure = std::string;

std::string errno_text(const std::string& what, const std::string& path) {
  return fmt::format("cannot {} {}: {}", what, path, std::strerror(errno));
}

// A file descriptor closed on scope exit.
class File {
 public:
  static std::expected<File, Failure> open(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text("open", path));
    return File(fd, path);
  }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  File(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Fills `out` from the current position; fewer bytes only at the end of the file.
  std::expected<std::size_t, Failure> read(std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::read(fd_, out.data() + done, out.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(errno_text("read", path_));
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  std::expected<void, Failure> write(common::ByteSpan bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::unexpected(errno_text("write", path_));
      done += static_cast<std::size_t>(put);
    }
    return {};
  }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

std::expected<std::vector<std::uint32_t>, Failure> read_sizes(const std::string& path) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", path, error.message()));
  if (length % 4 != 0) return std::unexpected(fmt::format("{} is not a list of u32", path));
  auto file = File::open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  common::Bytes raw(length);
  if (auto got = file->read(raw); !got || *got != length) {
    return std::unexpected(got ? fmt::format("{} ended early", path) : got.error());
  }
  std::vector<std::uint32_t> sizes(length / 4);
  common::Reader in(raw);
  for (auto& size : sizes)
    size = in.u32();
  return sizes;
}

// One slice of the entries: read in order, compressed on any worker, written in
// order.
struct Batch {
  std::span<const std::uint32_t> sizes;
  common::Bytes input;
  common::Bytes output;
};

std::expected<void, Failure> compress_all(const std::string& entries_path,
                                          const std::string& output_path) {
  auto sizes = read_sizes(entries_path + ".sizes");
  if (!sizes) return std::unexpected(sizes.error());
  auto input = File::open(entries_path, O_RDONLY);
  if (!input) return std::unexpected(input.error());
  auto output = File::open(output_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!output) return std::unexpected(output.error());

  const std::size_t threads = dat2qpk::worker_count(
      std::getenv(dat2qpk::THREADS_ENV),
      static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())));
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  tbb::enumerable_thread_specific<qpk::QpkCompressor> compressors;

  // Batches are used again once written: fresh buffers of up to 16 MiB would
  // cost the floor page faults that the converter's reused ones do not. The first
  // stage and the last may run at once; `lock` guards what they share.
  std::vector<std::shared_ptr<Batch>> spare;
  std::optional<Failure> failure;
  std::mutex lock;
  const auto fail = [&](Failure why) {
    const std::lock_guard held(lock);
    if (!failure) failure = std::move(why);
  };
  const auto failed = [&] {
    const std::lock_guard held(lock);
    return failure.has_value();
  };
  std::size_t next = 0;
  arena.execute([&] {
    tbb::parallel_pipeline(
        2 * threads,
        tbb::make_filter<void, std::shared_ptr<Batch>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& control) -> std::shared_ptr<Batch> {
              if (next == sizes->size() || failed()) {
                control.stop();
                return nullptr;
              }
              // The converter's batch bounds, so that both hand the same work to
              // the pool at a time.
              std::shared_ptr<Batch> batch;
              {
                const std::lock_guard held(lock);
                if (!spare.empty()) {
                  batch = std::move(spare.back());
                  spare.pop_back();
                }
              }
              if (!batch) batch = std::make_shared<Batch>();
              std::uint64_t bytes = 0;
              const std::size_t start = next;
              const std::size_t last = std::min(sizes->size(), start + dat2qpk::ENTRY_BATCH_SIZE);
              while (next < last) {
                bytes += (*sizes)[next++];
                if (bytes > dat2qpk::ENTRY_BATCH_BYTES) break;
              }
              batch->sizes = std::span(*sizes).subspan(start, next - start);
              batch->input.resize(bytes);
              if (auto got = input->read(batch->input); !got || *got != bytes) {
                fail(got ? fmt::format("{} is shorter than its sizes say", entries_path)
                         : got.error());
                control.stop();
                return nullptr;
              }
              return batch;
            }) &
            tbb::make_filter<std::shared_ptr<Batch>, std::shared_ptr<Batch>>(
                tbb::filter_mode::parallel,
                [&](std::shared_ptr<Batch> batch) {
                  if (!batch) return batch;
                  qpk::QpkCompressor& compressor = compressors.local();
                  // Stored forms are never longer than the entries themselves.
                  batch->output.reserve(batch->input.size());
                  std::size_t at = 0;
                  for (const std::uint32_t size : batch->sizes) {
                    const common::ByteSpan data(batch->input.data() + at, size);
                    at += size;
                    const common::ByteSpan stored =
                        qpk::make_stored_entry(compressor, data, false, "floor", 0).bytes;
                    batch->output.insert(batch->output.end(), stored.begin(), stored.end());
                  }
                  return batch;
                }) &
            tbb::make_filter<std::shared_ptr<Batch>, void>(
                tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Batch> batch) {
                  if (!batch || failed()) return;
                  if (auto written = output->write(batch->output); !written) {
                    fail(written.error());
                  }
                  batch->output.clear();
                  const std::lock_guard held(lock);
                  spare.push_back(std::move(batch));
                }));
  });
  if (failure) return std::unexpected(*failure);
  return {};
}

std::expected<void, Failure> extract(const std::string& archive_path,
                                     const std::string& entries_path) {
  auto archive = qpk::QpkReader::open(archive_path);
  if (!archive) {
    return std::unexpected(fmt::format("{}: {}", archive_path, archive.error().message()));
  }
  auto entries = File::open(entries_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!entries) return std::unexpected(entries.error());
  auto sizes = File::open(entries_path + ".sizes", O_WRONLY | O_CREAT | O_TRUNC);
  if (!sizes) return std::unexpected(sizes.error());
  for (const auto& entry : archive->entries()) {
    auto data = archive->read(entry);
    if (!data) {
      return std::unexpected(fmt::format("{}: {}", archive_path, data.error().message()));
    }
    const auto size = static_cast<std::uint32_t>(data->size());
    const std::array<std::uint8_t, 4> le{
        static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
        static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    if (auto put = entries->write(*data); !put) return put;
    if (auto put = sizes->write(le); !put) return put;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::expected<void, Failure> done;
  if (args.size() == 2 && !args[0].starts_with("-")) {
    done = compress_all(args[0], args[1]);
  } else if (args.size() == 3 && args[0] == "--extract") {
    done = extract(args[1], args[2]);
  } else {
    std::fputs(
        "usage: format_floor ENTRIES OUTPUT\n"
        "       format_floor --extract ARCHIVE ENTRIES\n",
        stderr);
    return 2;
  }
  if (!done) {
    fmt::print(stderr, "format_floor: {}\n", done.error());
    return 1;
  }
  return 0;
}
