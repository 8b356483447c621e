// The dat2qpk program under injected file-system faults: a small conversion is run
// once to number its file calls, then once for every call and errno with that call
// failing, through a shim preloaded into the real binary. Whatever fails, the
// inputs keep their bytes and the outcome is the one the failing call calls for.
// The sweep is made twice: with the DATs mapped, and with every mapping refused, so
// that their blocks are read by positioned reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datgen/dat_writer.hpp"
#include "qpk/reader.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using testing_support::ProgramRun;
using testing_support::read_file;
using testing_support::ScratchDir;

const std::filesystem::path DAT2QPK = std::filesystem::path(DAT2QPK_BINARY_DIR) / "dat2qpk";
const std::filesystem::path QPK = std::filesystem::path(DAT2QPK_BINARY_DIR) / "qpk";

// Bytes that do not repeat in short runs, `size` of them.
common::Bytes data_of(std::uint32_t id, std::size_t size) {
  common::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(id * 31 + i * 7 + i / 5);
  return bytes;
}

// One file call of the conversion, as the shim numbered it.
struct Call {
  std::string name;
  std::filesystem::path path;
};

// The calls a run's trace lists, in order: lines of "<number> <call> <path>".
std::vector<Call> read_trace(const std::filesystem::path& trace) {
  std::vector<Call> calls;
  std::ifstream lines(trace);
  std::string number;
  Call call;
  std::string path;
  while (lines >> number >> call.name && std::getline(lines >> std::ws, path)) {
    call.path = path;
    calls.push_back(call);
  }
  return calls;
}

// The environment of a run of the converter under the shim, which works on the
// files below `dir` and lists their calls in `trace`. One worker, so that the calls
// come in the same order every run. The preloaded shim comes before a sanitizer's
// runtime, which must be told not to mind.
std::vector<std::pair<std::string, std::string>> shim_environment(
    const std::filesystem::path& dir, const std::filesystem::path& trace) {
  const char* inherited_asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", FAULT_SHIM_PATH},
          {"FAULT_SHIM_ROOT", dir.string() + "/"},
          {"FAULT_SHIM_TRACE", trace.string()},
          {"DAT2QPK_THREADS", "1"},
          {"DAT2QPK_LOG", "warn"},
          {"DAT2QPK_LOG_STYLE", "never"},
          {"ASAN_OPTIONS",
           std::string(inherited_asan ? inherited_asan : "") + ":verify_asan_link_order=0"}};
}

// What a run ended as; every run lands in exactly one class.
enum class Outcome {
  Retried,         // EINTR: the archive is byte for byte the fault-free one
  Unmapped,        // a DAT that cannot be mapped is read by positioned reads: the same archive
  ReadAgain,       // a read of several blocks at once: the archive is the fault-free one
  EntrySkipped,    // status 0, a warning, one entry fewer, the archive verifies
  NothingWritten,  // status 1 before the archive file exists
  NotCreated,      // the archive could not be created: status 1, no file
  LeftUnfinished,  // a failed write: status 1, the archive unfinished
};

constexpr std::string_view OUTCOME_NAMES[] = {
    "retried",         "read unmapped",       "read again",     "entry skipped",
    "nothing written", "archive not created", "left unfinished"};

TEST(FaultInjection, EveryFailingFileCallEndsAsItShouldAndNoInputChanges) {
  ScratchDir dir;
  // A portal and a cell DAT of a few entries: some span several blocks, one is
  // LRS-compressed, so that reads continue along chains. The cell DAT's entries are
  // read together in one call; the portal DAT's large entry keeps its batch from
  // that, so its entries are read chain by chain.
  const auto portal = dir / "client_portal.dat";
  const auto cell = dir / "client_cell_1.dat";
  datgen::DatWriter portal_writer(1024);
  portal_writer.add(0x0E000001, data_of(1, 40))
      .add(0x0E000002, data_of(2, 2500))
      .add_lrs(0x06000001, data_of(3, 900))
      .add(0x06000002, data_of(7, 1100 * 1024));
  ASSERT_TRUE(portal_writer.write(portal).has_value());
  datgen::DatWriter cell_writer(256);
  cell_writer.add(0xA9B4FFFF, data_of(4, 600))
      .add(0xA9B4FFFE, data_of(5, 20))
      .add(0xA9B40100, data_of(6, 3));
  ASSERT_TRUE(cell_writer.write(cell).has_value());
  constexpr std::size_t ENTRIES = 7;
  const common::Bytes portal_bytes = read_file(portal);
  const common::Bytes cell_bytes = read_file(cell);

  // The output's directory does not exist yet, so that it is made too.
  const auto output_dir = dir / "out";
  const auto output = output_dir / "archive.qpk";
  const auto trace = dir / "trace.txt";
  struct Sweep {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
    int mappings;  // the mmap calls the shim numbers
  };
  const Sweep sweeps[] = {{"mapped", {}, 2},
                          {"positioned reads", {{"FAULT_SHIM_NO_MMAP", "1"}}, 0}};
  std::map<Outcome, int> all_outcomes;
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.name);
    const auto run = [&](std::vector<std::pair<std::string, std::string>> fault) {
      std::filesystem::remove_all(output_dir);
      std::filesystem::remove(trace);
      auto env = shim_environment(dir.path(), trace);
      env.insert(env.end(), sweep.env.begin(), sweep.env.end());
      env.insert(env.end(), fault.begin(), fault.end());
      return testing_support::run_program(
          DAT2QPK, {portal.string(), cell.string(), output.string()}, env, dir.path(), "DAT2QPK_",
          {.wall_time = std::chrono::seconds(30)});
    };

    const auto clean = run({});
    ASSERT_EQ(clean.status, 0) << clean.err;
    const common::Bytes reference = read_file(output);
    const auto calls = read_trace(trace);
    // The shim saw the conversion: the directory made, every file opened, read and
    // written.
    std::map<std::string, int> by_name;
    for (const auto& call : calls)
      ++by_name[call.name];
    ASSERT_GT(by_name["mkdir"], 0);
    ASSERT_EQ(by_name["open"], 3);
    ASSERT_EQ(by_name["mmap"], sweep.mappings);
    ASSERT_GT(by_name["pread"] + by_name["preadv"], 0);
    ASSERT_GT(by_name["pwrite"] + by_name["write"], 0);
    const auto output_opened = std::ranges::find_if(
        calls, [&](const Call& call) { return call.name == "open" && call.path == output; });
    ASSERT_NE(output_opened, calls.end());

    std::map<Outcome, int> outcomes;
    for (const auto& [errno_name, code] :
         {std::pair("EIO", EIO), std::pair("ENOSPC", ENOSPC), std::pair("EINTR", EINTR)}) {
      for (std::size_t n = 1; n <= calls.size(); ++n) {
        const Call& call = calls[n - 1];
        SCOPED_TRACE(fmt::format("call {} ({} {}) failing with {}", n, call.name,
                                 call.path.string(), errno_name));
        const auto result = run({{"FAULT_SHIM_FAIL_AT", std::to_string(n)},
                                 {"FAULT_SHIM_ERRNO", std::to_string(code)}});
        ASSERT_FALSE(result.timed_out);
        ASSERT_NE(result.status, -1) << "ended by a signal: " << result.err;
        ASSERT_TRUE(read_file(portal) == portal_bytes) << "the portal DAT changed";
        ASSERT_TRUE(read_file(cell) == cell_bytes) << "the cell DAT changed";

        const bool on_input = call.path == portal || call.path == cell;
        const bool after_create = &call > &*output_opened;
        Outcome outcome{};
        if (code == EINTR) {
          outcome = Outcome::Retried;
          EXPECT_EQ(result.status, 0) << result.err;
          EXPECT_TRUE(read_file(output) == reference) << "the archive differs";
        } else if (call.name == "mmap") {
          outcome = Outcome::Unmapped;
          EXPECT_EQ(result.status, 0) << result.err;
          EXPECT_EQ(result.err.find("[warning]"), std::string::npos) << result.err;
          EXPECT_TRUE(read_file(output) == reference) << "the archive differs";
        } else if (on_input && result.status == 0 &&
                   result.err.find("[warning]") == std::string::npos) {
          // A read that brings several blocks at once is an extra: when it fails, its
          // blocks are read one by one, and nothing may differ.
          outcome = Outcome::ReadAgain;
          EXPECT_TRUE(read_file(output) == reference) << "the archive differs";
        } else if (call.name == "mkdir" || (on_input && !after_create)) {
          outcome = Outcome::NothingWritten;
          EXPECT_EQ(result.status, 1);
          EXPECT_TRUE(
              result.err.starts_with(call.name == "mkdir" ? "Error: Io(" : "Error: DatOpen("))
              << result.err;
          EXPECT_FALSE(std::filesystem::exists(output));
        } else if (on_input) {
          outcome = Outcome::EntrySkipped;
          EXPECT_EQ(result.status, 0) << result.err;
          EXPECT_NE(result.err.find("[warning] Failed to read file 0x"), std::string::npos)
              << result.err;
          EXPECT_NE(result.err.find(fmt::format("Done! Kept {}/{} files", ENTRIES - 1, ENTRIES)),
                    std::string::npos)
              << result.err;
          const auto verified =
              testing_support::run_program(QPK, {"verify", output.string()}, {}, dir.path());
          EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        } else if (call.path == output && call.name == "open") {
          outcome = Outcome::NotCreated;
          EXPECT_EQ(result.status, 1);
          EXPECT_TRUE(result.err.starts_with("Error: QpkWrite(")) << result.err;
          EXPECT_FALSE(std::filesystem::exists(output));
        } else if (call.path == output) {
          outcome = Outcome::LeftUnfinished;
          EXPECT_EQ(result.status, 1);
          EXPECT_TRUE(result.err.starts_with("Error: QpkWrite(")) << result.err;
          ASSERT_TRUE(std::filesystem::exists(output));
          const auto verified =
              testing_support::run_program(QPK, {"verify", output.string()}, {}, dir.path());
          EXPECT_EQ(verified.status, 1);
          // When the provisional header itself could not be written, the file is
          // shorter than a header.
          const std::string_view said = std::filesystem::file_size(output) < 24
                                            ? "truncated archive: "
                                            : "unfinished archive: the header is still the "
                                              "provisional one";
          EXPECT_NE(verified.out.find(said), std::string::npos) << verified.out;
        } else {
          ADD_FAILURE() << "a call on a file the conversion should not touch";
          continue;
        }
        ++outcomes[outcome];
      }
    }

    int total = 0;
    for (const auto& [outcome, count] : outcomes) {
      total += count;
      all_outcomes[outcome] += count;
    }
    std::string summary =
        fmt::format("{}: {} fault points ({} calls:", sweep.name, total, calls.size());
    for (const std::string name :
         {"mkdir", "open", "openat", "pread", "preadv", "pwrite", "write", "lseek", "mmap"})
      summary += fmt::format(" {} {}", by_name[name], name);
    summary += "; each failing with EIO, ENOSPC and EINTR):";
    for (const auto& [outcome, count] : outcomes)
      summary += fmt::format(" {} {},", OUTCOME_NAMES[static_cast<int>(outcome)], count);
    summary.pop_back();
    RecordProperty(fmt::format("fault_points {}", sweep.name), summary);
    std::cout << summary << '\n';
    EXPECT_EQ(total, static_cast<int>(3 * calls.size()));
  }
  // Each kind of failure was met, in one sweep or the other.
  EXPECT_EQ(all_outcomes.size(), std::size(OUTCOME_NAMES));
}

// A DAT cut short while it is being converted, by the shim just before one of the
// archive's writes: entries whose blocks went with the cut are warned about and
// skipped, as unreadable entries are, and nothing else changes. The program never
// dies of the pages that vanished from under its mapping.
TEST(FaultInjection, DatCutShortDuringConversionSkipsWhatWentWithIt) {
  ScratchDir dir;
  const auto portal = dir / "client_portal.dat";
  constexpr std::uint32_t ENTRIES = 1200;
  datgen::DatWriter writer(1024);
  writer.scatter(5);
  std::vector<common::Bytes> files;
  for (std::uint32_t i = 0; i < ENTRIES; ++i) {
    files.push_back(data_of(i, 100 + (i * 977) % 2900));
    if (i % 7 == 3) {
      writer.add_lrs(0x0E000000 + i, files.back());
    } else {
      writer.add(0x0E000000 + i, files.back());
    }
  }
  const auto written = writer.write(portal);
  ASSERT_TRUE(written);
  const common::Bytes original = read_file(portal);
  // Cut on a page boundary halfway through the file.
  const std::uint64_t cut = written->file_length / 2 / 4096 * 4096;
  // The entries that the cut leaves whole: every block's link and bytes before it.
  std::set<std::uint32_t> whole;
  for (std::uint32_t i = 0; i < ENTRIES; ++i) {
    const auto& blocks = written->file_chains[i].blocks;
    const std::uint32_t size = written->entries[i].size;
    if (std::ranges::all_of(blocks, [&](std::uint32_t block) {
          return block + std::uint64_t{1024} <= cut ||
                 (block == blocks.back() && block + 4 + (size - 1) % 1020 + 1 <= cut);
        })) {
      whole.insert(i);
    }
  }

  const auto output = dir / "archive.qpk";
  const auto trace = dir / "trace.txt";
  const auto run = [&](std::vector<std::pair<std::string, std::string>> extra) {
    std::filesystem::remove(output);
    std::filesystem::remove(trace);
    auto env = shim_environment(dir.path(), trace);
    env.insert(env.end(), extra.begin(), extra.end());
    return testing_support::run_program(DAT2QPK, {portal.string(), output.string()}, env,
                                        dir.path(), "DAT2QPK_",
                                        {.wall_time = std::chrono::seconds(60)});
  };
  const auto clean = run({});
  ASSERT_EQ(clean.status, 0) << clean.err;
  std::vector<std::size_t> writes;
  const auto calls = read_trace(trace);
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    if (calls[n - 1].path == output && calls[n - 1].name != "open") writes.push_back(n);
  }
  // The archive is written in several steps, the first before any entry is read.
  ASSERT_GE(writes.size(), 3u);

  struct Case {
    std::string_view name;
    std::size_t before_call;
    bool every_read_after_cut;
  };
  const Case cases[] = {{"before any entry is read", writes.front(), true},
                        {"halfway through the writes", writes[writes.size() / 2], false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(portal, original);
    const auto result = run({{"FAULT_SHIM_TRUNCATE_AT", std::to_string(c.before_call)},
                             {"FAULT_SHIM_TRUNCATE", fmt::format("{} {}", cut, portal.string())}});
    ASSERT_FALSE(result.timed_out);
    ASSERT_NE(result.status, -1) << "ended by a signal: " << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(std::filesystem::file_size(portal), cut);

    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = result.err.find("[warning] ", at)) != std::string::npos; ++at) {
      EXPECT_EQ(result.err.compare(at, 35, "[warning] Failed to read file 0x0E0"), 0)
          << result.err.substr(at, 200);
      ++warnings;
    }
    EXPECT_NE(result.err.find(fmt::format("Done! Kept {}/{} files", ENTRIES - warnings, ENTRIES)),
              std::string::npos)
        << result.err;
    const auto verified =
        testing_support::run_program(QPK, {"verify", output.string()}, {}, dir.path());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // Every entry kept holds its own bytes; none that the cut left whole is missing.
    const auto archive = qpk::QpkReader::open(output);
    ASSERT_TRUE(archive) << archive.error().message();
    std::set<std::uint32_t> kept;
    for (const auto& entry : archive->entries()) {
      if (entry.file_id < 0x0E000000 || entry.file_id >= 0x0E000000 + ENTRIES) continue;
      const std::uint32_t i = entry.file_id - 0x0E000000;
      kept.insert(i);
      const auto data = archive->read(entry);
      ASSERT_TRUE(data) << data.error().message();
      ASSERT_TRUE(*data == files[i]) << "entry " << i << " differs";
    }
    EXPECT_EQ(kept.size(), ENTRIES - warnings);
    EXPECT_TRUE(std::ranges::includes(kept, whole));
    if (c.every_read_after_cut) {
      EXPECT_EQ(kept, whole);
      EXPECT_GT(warnings, 0u);
    }
  }
}

}  // namespace
