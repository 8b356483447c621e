// The conversion: opens and names every input DAT, then streams the entries that
// the profile keeps, read and re-encoded on a thread pool, into one QPK archive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/binary.hpp"
#include "common/progress_bar.hpp"
#include "dat/database.hpp"
#include "dat/file_type.hpp"
#include "dat2qpk/manifest.hpp"
#include "dat2qpk/options.hpp"
#include "dat2qpk/tool_error.hpp"
#include "qpk/writer.hpp"

namespace dat2qpk {

// Ids handed to the pool at once.
inline constexpr std::size_t ENTRY_BATCH_SIZE = 256;
// Batches held in memory at once: one is written while the pool works on the next.
inline constexpr std::size_t BATCHES_IN_FLIGHT = 2;
// A batch also ends after the entry whose declared size takes it past this many
// bytes, so that a run of large entries stays within bounded memory.
inline constexpr std::uint64_t ENTRY_BATCH_BYTES = 16 * 1024 * 1024;
// The pool's size, when set to a positive number; otherwise one worker per processor.
inline constexpr const char* THREADS_ENV = "DAT2QPK_THREADS";
// More workers than this are not started, whatever the environment asks for.
inline constexpr std::size_t MAX_THREADS = 256;

inline constexpr std::string_view PORTAL_NAMESPACE = "eor/portal";
inline constexpr std::string_view CELL_NAMESPACE = "eor/cell";
// The logger target of the per-entry read warning.
inline constexpr std::string_view WARNING_TARGET = "quillmere_tools::dat2qpk";

// One opened input, named.
struct LoadedDatInput {
  std::filesystem::path path;  // as typed on the command line
  std::string ns;
  dat::DatDatabase database;
};

// One kept and readable entry on its way to the writer.
struct ProcessedEntry {
  common::Bytes data;  // as read, or its pruned re-encoding
  std::uint32_t file_id = 0;
  std::uint32_t file_type = 0;
  bool pruned = false;  // true exactly when `data` is a re-encoding
};

// A processed entry in the form the archive stores it, chosen by the worker that
// processed it.
struct PreparedEntry {
  common::Bytes stored;  // the zstd frame when `flags` has QPK_FLAG_ZSTD, else the data
  std::uint64_t uncompressed_size = 0;
  std::uint32_t file_id = 0;
  std::uint32_t file_type = 0;
  std::uint8_t flags = 0;
};

// What the per-entry workers of one run share.
struct EntryContext {
  common::ProgressBar& progress;
  std::atomic<std::uint64_t> kept_count{0};
  std::atomic<std::uint64_t> pruned_count{0};
  const dat2qpk::StripperManifest* manifest = nullptr;  // null: every entry is kept
  bool prune_assets = false;
};

// Creates the output's parent directory when missing, then converts.
[[nodiscard]] std::expected<void, ToolError> run(const Dat2QpkOptions& options);

// Opens and names every input, then writes the archive at `output`.
[[nodiscard]] std::expected<void, ToolError> process_inputs_with_boot_landblock(
    const std::vector<DatInputSpec>& inputs, const std::filesystem::path& output,
    ArchiveProfile profile, std::uint32_t boot_landblock);

// The profile's keep-rules; none for `full`. The boot manifest takes the low 16 bits.
std::optional<dat2qpk::StripperManifest> manifest_for(ArchiveProfile profile,
                                                      std::uint32_t boot_landblock);

// The namespace of an input given without one: from its kind, else from its file
// name ("eor/cell" when the stem contains "cell" in any case, else "eor/portal").
std::string default_namespace(dat::DatKind kind, const std::filesystem::path& path);

// The per-entry step for directory entry `entry`, one that the manifest keeps:
// nothing when it cannot be read (a warning then), else the entry as the archive
// stores it, re-encoded when `prune_assets` is set and compressed by `compressor`.
// Bytes that lie in one piece in the DAT's mapping are compressed where they lie;
// when the mapping meets a missing page meanwhile (the DAT was cut short), the entry
// is read again from the file. The bytes that `window` holds are taken from it.
// Never fails; safe to run on many threads at once, each with its own compressor.
std::optional<PreparedEntry> process_entry(const LoadedDatInput& input, EntryContext& context,
                                           const dat::DatFileEntry& entry,
                                           qpk::QpkCompressor& compressor,
                                           const dat::BlockWindow* window = nullptr);

// `entry` as the archive stores it: its data compressed by `compressor` when that
// makes it strictly shorter, marked pruned when it is a re-encoding. `ns` names the
// entry in a compression warning.
PreparedEntry prepare_entry(ProcessedEntry entry, qpk::QpkCompressor& compressor,
                            std::string_view ns);

// The end of the batch of directory entries that starts at `start`: at most
// `max_count` entries, ended early by the entry whose declared size takes the
// batch's sum past `max_bytes`. A batch holds at least one entry.
std::size_t batch_end(std::span<const dat::DatFileEntry> entries, std::size_t start,
                      std::size_t max_count = ENTRY_BATCH_SIZE,
                      std::uint64_t max_bytes = ENTRY_BATCH_BYTES);

// The pool's size for a value of DAT2QPK_THREADS (null when unset): a positive
// number, at most MAX_THREADS, else `processors`.
std::size_t worker_count(const char* setting, std::size_t processors);

}  // namespace dat2qpk
