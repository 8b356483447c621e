// The dat2qpk program under injected file-system faults: a small conversion is run
// once to number its file calls, then once for every call and errno with that call
// failing, through a shim preloaded into the real binary. Whatever fails, the
// inputs keep their bytes and the outcome is the one the failing call calls for.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datgen/dat_writer.hpp"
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

// What a run ended as; every run lands in exactly one class.
enum class Outcome {
  Retried,         // EINTR: the archive is byte for byte the fault-free one
  ReadAgain,       // a read of several blocks at once: the archive is the fault-free one
  EntrySkipped,    // status 0, a warning, one entry fewer, the archive verifies
  NothingWritten,  // status 1 before the archive file exists
  NotCreated,      // the archive could not be created: status 1, no file
  LeftUnfinished,  // a failed write: status 1, the archive unfinished
};

constexpr std::string_view OUTCOME_NAMES[] = {
    "retried",         "read again",          "entry skipped",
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
  const char* inherited_asan = std::getenv("ASAN_OPTIONS");
  const auto run = [&](std::vector<std::pair<std::string, std::string>> fault) {
    std::filesystem::remove_all(output_dir);
    std::filesystem::remove(trace);
    // One worker, so that the calls come in the same order every run. The preloaded
    // shim comes before a sanitizer's runtime, which must be told not to mind.
    std::vector<std::pair<std::string, std::string>> env = {
        {"LD_PRELOAD", FAULT_SHIM_PATH},
        {"FAULT_SHIM_ROOT", dir.path().string() + "/"},
        {"FAULT_SHIM_TRACE", trace.string()},
        {"DAT2QPK_THREADS", "1"},
        {"DAT2QPK_LOG", "warn"},
        {"DAT2QPK_LOG_STYLE", "never"},
        {"ASAN_OPTIONS",
         std::string(inherited_asan ? inherited_asan : "") + ":verify_asan_link_order=0"}};
    env.insert(env.end(), fault.begin(), fault.end());
    return testing_support::run_program(DAT2QPK, {portal.string(), cell.string(), output.string()},
                                        env, dir.path(), "DAT2QPK_",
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
      SCOPED_TRACE(fmt::format("call {} ({} {}) failing with {}", n, call.name, call.path.string(),
                               errno_name));
      const auto result = run(
          {{"FAULT_SHIM_FAIL_AT", std::to_string(n)}, {"FAULT_SHIM_ERRNO", std::to_string(code)}});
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
      } else if (on_input && result.status == 0 &&
                 result.err.find("[warning]") == std::string::npos) {
        // A read that brings several blocks at once is an extra: when it fails, its
        // blocks are read one by one, and nothing may differ.
        outcome = Outcome::ReadAgain;
        EXPECT_TRUE(read_file(output) == reference) << "the archive differs";
      } else if (call.name == "mkdir" || (on_input && !after_create)) {
        outcome = Outcome::NothingWritten;
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.starts_with(call.name == "mkdir" ? "Error: Io(" : "Error: DatOpen("))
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
  for (const auto& [outcome, count] : outcomes)
    total += count;
  std::string summary = fmt::format("{} fault points ({} calls:", total, calls.size());
  for (const std::string name :
       {"mkdir", "open", "openat", "pread", "preadv", "pwrite", "write", "lseek"})
    summary += fmt::format(" {} {}", by_name[name], name);
  summary += "; each failing with EIO, ENOSPC and EINTR):";
  for (const auto& [outcome, count] : outcomes)
    summary += fmt::format(" {} {},", OUTCOME_NAMES[static_cast<int>(outcome)], count);
  summary.pop_back();
  RecordProperty("fault_points", summary);
  std::cout << summary << '\n';
  EXPECT_EQ(total, static_cast<int>(3 * calls.size()));
  // Each kind of failure was met.
  EXPECT_EQ(outcomes.size(), std::size(OUTCOME_NAMES));
}

}  // namespace
