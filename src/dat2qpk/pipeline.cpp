#include "dat2qpk/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ranges>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "dat2qpk/logging.hpp"
#include "dat2qpk/motion_derivation.hpp"
#include "dat2qpk/output_guard.hpp"
#include "dat2qpk/reencode.hpp"
#include "qpk/format.hpp"
#include "qpk/resource_namespace.hpp"

namespace dat2qpk {
namespace {

using common::debug_quoted;

// One compressor per worker thread, made when the thread first needs one.
using Compressors = tbb::enumerable_thread_specific<qpk::QpkCompressor>;

// Prints one narration line on standard output; flushed at once so that it comes
// before anything the progress bar or the logger writes next.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string quoted(const std::filesystem::path& path) {
  return debug_quoted(path.native());
}

std::expected<LoadedDatInput, ToolError> load_input(const DatInputSpec& spec,
                                                    std::unordered_set<std::string>& taken) {
  say(fmt::format("Opening {}...", quoted(spec.path)));
  auto database = dat::DatDatabase::open(spec.path);
  if (!database) {
    return std::unexpected(ToolError::dat_open(spec.path, database.error().message()));
  }

  std::string ns;
  if (spec.ns) {
    if (auto valid = qpk::ResourceNamespace::create(*spec.ns); !valid) {
      return std::unexpected(ToolError::validation(valid.error().message()));
    }
    ns = *spec.ns;
  } else {
    ns = default_namespace(database->kind(), spec.path);
  }
  if (!taken.insert(ns).second) {
    return std::unexpected(
        ToolError::validation(fmt::format("duplicate namespace '{}' in dat2qpk inputs", ns)));
  }

  const auto& header = database->header();
  say(fmt::format("Using namespace '{}' for {} (magic=0x{:08X}, block_size={}, dataset={})", ns,
                  quoted(spec.path), header.magic, header.block_size, header.dataset));
  return LoadedDatInput{.path = spec.path, .ns = std::move(ns), .database = std::move(*database)};
}

// One batch of directory entries on its way through the pool: those the manifest
// keeps, and their results.
struct Batch {
  std::vector<dat::DatFileEntry> kept;
  std::optional<dat::BlockWindow> window;
  std::vector<std::optional<PreparedEntry>> results;
};

// Whether the run's manifest keeps entry `id` of `input` (every entry without one).
bool keeps_entry(const LoadedDatInput& input, const EntryContext& context, std::uint32_t id) {
  return !context.manifest ||
         context.manifest->should_keep_entry(
             input.ns, id, dat::DatFileType::from_id_in_dat(id, input.database.kind()));
}

// Streams one input into the writer: its ids ascending, a batch at a time, each
// batch read, re-encoded and compressed on the pool and then written in id order,
// while the pool already works on the next batch.
std::expected<void, ToolError> process_loaded_input(
    const LoadedDatInput& input, EntryContext& context, qpk::QpkStreamWriter& writer,
    const std::filesystem::path& output, tbb::task_arena& arena, Compressors& compressors) {
  const std::span<const dat::DatFileEntry> entries = input.database.entries();
  std::size_t start = 0;
  // Set by the writing stage only, and read by the others once it is set.
  std::atomic<bool> failed{false};
  std::optional<ToolError> failure;
  const auto form_batch = [&](tbb::flow_control& control) -> std::shared_ptr<Batch> {
    if (start == entries.size() || failed.load()) {
      control.stop();
      return nullptr;
    }
    const auto next = entries.subspan(start, batch_end(entries, start) - start);
    start += next.size();
    // Asked before the read, so dropped entries cost nothing.
    auto batch = std::make_shared<Batch>();
    std::ranges::copy_if(
        next, std::back_inserter(batch->kept),
        [&](const dat::DatFileEntry& entry) { return keeps_entry(input, context, entry.id); });
    context.progress.tick(next.size() - batch->kept.size());
    // The kept entries of a batch often lie together in the file, one after another:
    // then one read brings all their blocks.
    batch->window = input.database.read_window(batch->kept);
    return batch;
  };
  const auto process_batch = [&](std::shared_ptr<Batch> batch) {
    batch->results.resize(batch->kept.size());
    if (failed.load()) return batch;
    const dat::BlockWindow* window = batch->window ? &*batch->window : nullptr;
    tbb::parallel_for(std::size_t{0}, batch->kept.size(), [&](std::size_t i) {
      batch->results[i] =
          process_entry(input, context, batch->kept[i], compressors.local(), window);
    });
    batch->window.reset();
    return batch;
  };
  const auto write_batch = [&](std::shared_ptr<Batch> batch) {
    if (failed.load()) return;
    for (auto& result : batch->results) {
      if (!result) continue;
      auto added = writer.add_prepared(input.ns, result->file_id, result->file_type,
                                       result->uncompressed_size, result->stored, result->flags);
      if (!added) {
        failure = ToolError::qpk_write(output, added.error().message());
        failed.store(true);
        return;
      }
      // Released at once, so that the batch shrinks as it is written.
      result.reset();
    }
  };
  arena.execute([&] {
    tbb::parallel_pipeline(BATCHES_IN_FLIGHT,
                           tbb::make_filter<void, std::shared_ptr<Batch>>(
                               tbb::filter_mode::serial_in_order, form_batch) &
                               tbb::make_filter<std::shared_ptr<Batch>, std::shared_ptr<Batch>>(
                                   tbb::filter_mode::parallel, process_batch) &
                               tbb::make_filter<std::shared_ptr<Batch>, void>(
                                   tbb::filter_mode::serial_in_order, write_batch));
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// The motion kinematics asset comes from the first input named exactly
// "eor/portal", after every DAT entry and before the archive is finished.
std::expected<void, ToolError> add_motion_kinematics(const std::vector<LoadedDatInput>& inputs,
                                                     qpk::QpkStreamWriter& writer,
                                                     const std::filesystem::path& output) {
  const auto portal = std::ranges::find(inputs, PORTAL_NAMESPACE, &LoadedDatInput::ns);
  if (portal == inputs.end()) return {};
  auto kinematics = derive_motion_kinematics(portal->database);
  if (!kinematics) return std::unexpected(std::move(kinematics.error()));
  return write_motion_kinematics_asset(*kinematics, writer, output);
}

// `data` as the archive stores it; `keep` hands over the data in a buffer of their
// own, and is called only when they are stored as they are.
template <class Keep>
PreparedEntry store_entry(common::ByteSpan data, bool pruned, std::uint32_t file_id,
                          std::uint32_t file_type, qpk::QpkCompressor& compressor,
                          std::string_view ns, Keep keep) {
  const qpk::StoredEntry stored = qpk::make_stored_entry(compressor, data, pruned, ns, file_id);
  PreparedEntry prepared{.stored = {},
                         .uncompressed_size = data.size(),
                         .file_id = file_id,
                         .file_type = file_type,
                         .flags = stored.flags};
  if ((stored.flags & qpk::QPK_FLAG_ZSTD) != 0) {
    prepared.stored.assign(stored.bytes.begin(), stored.bytes.end());
  } else {
    prepared.stored = keep();
  }
  return prepared;
}

}  // namespace

std::expected<void, ToolError> run(const Dat2QpkOptions& options) {
  const auto parent = options.output.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    // Creating what already exists is no error, so an interrupted attempt is simply
    // made again.
    do {
      std::filesystem::create_directories(parent, error);
    } while (error == std::errc::interrupted);
    if (error) return std::unexpected(ToolError::io(common::IoError::from_errno(error.value())));
  }
  return process_inputs_with_boot_landblock(options.inputs, options.output, options.profile,
                                            options.boot_landblock);
}

std::expected<void, ToolError> process_inputs_with_boot_landblock(
    const std::vector<DatInputSpec>& inputs, const std::filesystem::path& output,
    ArchiveProfile profile, std::uint32_t boot_landblock) {
  if (inputs.empty()) {
    return std::unexpected(ToolError::validation("dat2qpk requires at least one DAT input"));
  }
  const auto manifest = manifest_for(profile, boot_landblock);

  // Every input is opened and named before the archive is created, so a bad input
  // leaves no output file behind.
  std::vector<LoadedDatInput> loaded;
  std::unordered_set<std::string> taken;
  std::uint64_t total = 0;
  for (const auto& spec : inputs) {
    auto input = load_input(spec, taken);
    if (!input) return std::unexpected(std::move(input.error()));
    total += input->database.entry_count();
    loaded.push_back(std::move(*input));
  }
  if (auto safe = refuse_unsafe_output(output, loaded); !safe) return safe;

  auto style = common::ProgressStyle::create(common::PROGRESS_TEMPLATE, common::PROGRESS_CHARS);
  if (!style) return std::unexpected(ToolError::progress_template(style.error().message));
  common::ProgressBar progress(total, std::move(*style));

  say(fmt::format("Packing {} DAT input(s) into {}", loaded.size(), quoted(output)));
  auto writer = qpk::QpkStreamWriter::create(output, compression_failure_logger());
  if (!writer) return std::unexpected(ToolError::qpk_write(output, writer.error().message()));

  EntryContext context{.progress = progress,
                       .manifest = manifest ? &*manifest : nullptr,
                       .prune_assets = profile != ArchiveProfile::Full};

  const std::size_t threads =
      worker_count(std::getenv(THREADS_ENV),
                   static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())));
  // The global limit lets a setting above the processor count take effect.
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  Compressors compressors([] { return qpk::QpkCompressor(compression_failure_logger()); });
  // Every directory entry may be kept; the index's room is reserved once.
  writer->reserve(total + 1);
  for (const auto& input : loaded) {
    if (auto done = process_loaded_input(input, context, *writer, output, arena, compressors);
        !done) {
      return done;
    }
  }

  if (auto added = add_motion_kinematics(loaded, *writer, output); !added) return added;
  if (auto finished = std::move(*writer).finish(); !finished) {
    return std::unexpected(ToolError::qpk_write(output, finished.error().message()));
  }

  progress.finish_with_message(
      fmt::format("Done! Kept {}/{} files (Pruned {}, Profile {})", context.kept_count.load(),
                  total, context.pruned_count.load(), profile_debug_name(profile)));
  return {};
}

std::optional<dat2qpk::StripperManifest> manifest_for(ArchiveProfile profile,
                                                      std::uint32_t boot_landblock) {
  switch (profile) {
    case ArchiveProfile::Pruned:
      return dat2qpk::StripperManifest::logic_only();
    case ArchiveProfile::Full:
      return std::nullopt;
    case ArchiveProfile::Micro:
      return dat2qpk::StripperManifest::micro();
    case ArchiveProfile::Boot:
      return dat2qpk::StripperManifest::boot(static_cast<std::uint16_t>(boot_landblock & 0xFFFF));
  }
  return std::nullopt;
}

std::string default_namespace(dat::DatKind kind, const std::filesystem::path& path) {
  if (kind == dat::DatKind::PortalDat) return std::string(PORTAL_NAMESPACE);
  if (kind == dat::DatKind::CellDat) return std::string(CELL_NAMESPACE);
  std::string stem = path.stem().native();
  if (stem.empty() || !common::is_valid_utf8(stem)) return std::string(PORTAL_NAMESPACE);
  std::ranges::transform(stem, stem.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::string(stem.contains("cell") ? CELL_NAMESPACE : PORTAL_NAMESPACE);
}

std::optional<PreparedEntry> process_entry(const LoadedDatInput& input, EntryContext& context,
                                           const dat::DatFileEntry& directory_entry,
                                           qpk::QpkCompressor& compressor,
                                           const dat::BlockWindow* window) {
  const std::uint32_t id = directory_entry.id;
  const auto file_type = dat::DatFileType::from_id_in_dat(id, input.database.kind());
  for (;;) {
    auto bytes = input.database.get_file_bytes(directory_entry, window);
    if (!bytes) {
      log_warning(WARNING_TARGET, ToolError::dat_read(id, std::move(bytes.error())).message());
      context.progress.tick();
      return std::nullopt;
    }
    auto reencoded =
        context.prune_assets ? pruned_reencoding(file_type, bytes->bytes()) : std::nullopt;
    const bool through_mapping = bytes->through_mapping();
    auto prepared =
        store_entry(reencoded ? common::ByteSpan(*reencoded) : bytes->bytes(),
                    reencoded.has_value(), id, file_type, compressor, input.ns,
                    [&] { return reencoded ? std::move(*reencoded) : std::move(*bytes).take(); });
    // Bytes taken from the mapping were the file's only if no page of it went
    // missing meanwhile; otherwise they are read again, from the file.
    if (through_mapping && input.database.mapping_faulted()) continue;
    if (reencoded) context.pruned_count.fetch_add(1, std::memory_order_relaxed);
    context.kept_count.fetch_add(1, std::memory_order_relaxed);
    context.progress.tick();
    return prepared;
  }
}

PreparedEntry prepare_entry(ProcessedEntry entry, qpk::QpkCompressor& compressor,
                            std::string_view ns) {
  return store_entry(entry.data, entry.pruned, entry.file_id, entry.file_type, compressor, ns,
                     [&] { return std::move(entry.data); });
}

std::size_t batch_end(std::span<const dat::DatFileEntry> entries, std::size_t start,
                      std::size_t max_count, std::uint64_t max_bytes) {
  const std::size_t last = std::min(entries.size(), start + std::max<std::size_t>(max_count, 1));
  std::uint64_t bytes = 0;
  std::size_t end = start;
  while (end < last) {
    bytes += entries[end++].size;
    if (bytes > max_bytes) break;
  }
  return end;
}

std::size_t worker_count(const char* setting, std::size_t processors) {
  if (setting == nullptr) return processors;
  const std::string_view text = setting;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return MAX_THREADS;
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return processors;
  return std::min(value, MAX_THREADS);
}

}  // namespace dat2qpk
