// make_sample_dats: writes a portal-like and a cell-like DAT made from a seed, for
// trying the converter without the game's files and for measuring it.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "datgen/sample_dats.hpp"

namespace {

// Fixed names of the two files made in OUT_DIR; a DAT whose entry count is 0 is not written at
// all.
constexpr std::string_view PORTAL_NAME = "client_portal.dat";
constexpr std::string_view CELL_NAME = "client_cell_1.dat";

// Parsed command line; the defaults here are what capture_default_str shows in the help. A size of
// 0 MiB reaches the writers as 0 bytes, which leaves the size to them.
struct Args {
  std::string out_dir;
  std::uint64_t seed = 1;
  std::uint32_t portal_entries = 2000;
  double portal_mib = 0;
  std::uint32_t cell_entries = 10000;
  double cell_mib = 0;
  int lrs_percent = 10;
  bool contiguous = false;
  std::string entries_out;
  bool verbose = false;
};

// Bytes to MiB by dividing by 2^20, e.g. 3,145,728 bytes gives 3.0.
double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

// One line per DAT and, with --verbose, one per type code of summary.families, whose average is
// the integer division of bytes by entries.
void report(const std::filesystem::path& path, const datgen::DatSummary& summary,
            std::chrono::duration<double> took, bool verbose) {
  fmt::print(
      "Wrote {}: {} entries ({} LRS-compressed), {:.1f} MiB of content in a {:.1f} MiB "
      "file, in {:.1f} s\n",
      path.string(), summary.entries, summary.lrs_entries, mib(summary.content_bytes),
      mib(summary.file_bytes), took.count());
  if (!verbose) return;
  for (const auto& [type, total] : summary.families) {
    fmt::print("  type 0x{:02X}: {:>7} entries, {:>8.1f} MiB, {:>8} bytes on average\n", type,
               total.entries, mib(total.bytes), total.bytes / total.entries);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  CLI::App app("Writes a sample portal DAT and cell DAT, the same for the same seed",
               "make_sample_dats");
  app.add_option("OUT_DIR", args.out_dir,
                 fmt::format("Directory for {} and {}", PORTAL_NAME, CELL_NAME))
      ->required();
  app.add_option("--seed", args.seed, "Seed of everything random")->capture_default_str();
  app.add_option("--portal-entries", args.portal_entries,
                 fmt::format("Entries of the portal DAT (0: none, else at least {})",
                             datgen::min_portal_entries()))
      ->capture_default_str();
  app.add_option("--portal-mib", args.portal_mib,
                 "Content of the portal DAT in MiB (0: about 11.3 KiB per entry, as the game's)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--cell-entries", args.cell_entries,
                 fmt::format("Entries of the cell DAT (0: none, else at least {})",
                             datgen::MIN_CELL_ENTRIES))
      ->capture_default_str();
  app.add_option("--cell-mib", args.cell_mib,
                 "Content of the cell DAT in MiB (0: about 320 bytes per entry, as the game's)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--lrs-percent", args.lrs_percent, "Share of entries stored LRS-compressed")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_flag("--contiguous", args.contiguous,
               "Lay each entry's blocks one after another, in the order the entries are made, "
               "instead of scattering them over the file");
  app.add_option("--entries-out", args.entries_out,
                 "Also write every entry's content, concatenated, to this file, and its size "
                 "(a little-endian u32 per entry, in the same order) to this path + \".sizes\"");
  app.add_flag("-v,--verbose", args.verbose, "Show entries and bytes per type code");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // For --help CLI11 throws a ParseError whose exit code is 0; app.exit prints the message and
    // returns that code, and every other parse failure ends the program with 2.
    return app.exit(error) == 0 ? 0 : 2;
  }

  const std::filesystem::path dir(args.out_dir);
  std::error_code error;
  // The error_code overload reports failure without throwing; a directory that already exists is
  // not an error.
  std::filesystem::create_directories(dir, error);
  if (error) {
    fmt::print(stderr, "Error: cannot create {}: {}\n", dir.string(), error.message());
    return 1;
  }
  // The sizes let a reader cut the concatenated contents back into entries.
  std::ofstream entries_out;
  std::ofstream sizes_out;
  // One table of stream and path serves both to open the two outputs and to close and check them
  // at the end, so each message names the right file.
  const std::pair<std::ofstream*, std::string> outputs[] = {
      {&entries_out, args.entries_out}, {&sizes_out, args.entries_out + ".sizes"}};
  // Stays empty unless --entries-out is given; both writers receive it either way.
  datgen::EntrySink sink;
  if (!args.entries_out.empty()) {
    for (const auto& [stream, path] : outputs) {
      // Any earlier file is truncated; on failure the errno of the failed open gives the reason.
      stream->open(path, std::ios::binary | std::ios::trunc);
      if (!*stream) {
        fmt::print(stderr, "Error: cannot create {}: {}\n", path, std::strerror(errno));
        return 1;
      }
    }
    // Captures the two streams by reference; they live in main until after both writers return.
    // The entry id is not used.
    sink = [&](std::uint32_t, common::ByteSpan content) {
      entries_out.write(reinterpret_cast<const char*>(content.data()),
                        static_cast<std::streamsize>(content.size()));
      const auto size = static_cast<std::uint32_t>(content.size());
      // Byte by byte, low byte first, so the .sizes file is little-endian on any host: a 300-byte
      // entry (0x12C) becomes 2C 01 00 00.
      const std::array<char, 4> le{static_cast<char>(size), static_cast<char>(size >> 8),
                                   static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
      sizes_out.write(le.data(), le.size());
    };
  }

  // scatter is the opposite of --contiguous; the same options serve both DATs.
  const datgen::SampleOptions options{
      .seed = args.seed, .lrs_percent = args.lrs_percent, .scatter = !args.contiguous};
  // MiB to bytes, truncated: 1.5 gives 1,572,864 and 0 stays 0.
  const auto bytes = [](double mib) { return static_cast<std::uint64_t>(mib * (1 << 20)); };
  using Writer = decltype(&datgen::write_portal_dat);
  const struct {
    std::string_view name;
    std::uint32_t entries;
    double mib;
    Writer write;
  } dats[] = {{PORTAL_NAME, args.portal_entries, args.portal_mib, &datgen::write_portal_dat},
              {CELL_NAME, args.cell_entries, args.cell_mib, &datgen::write_cell_dat}};
  for (const auto& dat : dats) {
    if (dat.entries == 0) continue;
    // The time covers writing this DAT only, not parsing or opening the entry files.
    const auto start = std::chrono::steady_clock::now();
    const auto path = dir / dat.name;
    const auto summary =
        dat.write({.entries = dat.entries, .bytes = bytes(dat.mib)}, options, path, sink);
    // The result holds either a summary or an error whose message is printed before exiting with
    // 1.
    if (!summary) {
      fmt::print(stderr, "Error: {}: {}\n", path.string(), summary.error().message());
      return 1;
    }
    report(path, *summary, std::chrono::steady_clock::now() - start, args.verbose);
  }
  // Open only when --entries-out was given; closing flushes what the streams still buffer, and a
  // failed write or flush leaves a stream failed, which the check after each close catches.
  if (entries_out.is_open()) {
    for (const auto& [stream, path] : outputs) {
      stream->close();
      if (!*stream) {
        fmt::print(stderr, "Error: cannot write {}\n", path);
        return 1;
      }
    }
  }
  return 0;
}
