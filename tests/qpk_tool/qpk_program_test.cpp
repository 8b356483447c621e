// The qpk program as a user runs it: exit statuses, what goes to which stream, and
// entry data on standard output byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/process.hpp"
#include "testing/sample_archive.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using common::Bytes;
using testing_support::read_file;
using testing_support::sample_entries;
using testing_support::ScratchDir;

// Runs the qpk program with `args`; its output streams are collected in a scratch
// directory of their own.
testing_support::ProgramRun run_qpk(const std::vector<std::string>& args) {
  // A fresh directory for each call keeps one run's collected streams apart from another's, so
  // each run's output and error streams are read in isolation.
  ScratchDir scratch;
  return testing_support::run_program(DAT2QPK_BINARY_DIR "/qpk", args, {}, scratch.path());
}

// Copies every char of the text, zero bytes included, so that standard output can be compared with
// an entry's data byte for byte.
Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Each sample entry is extracted twice: once to standard output and once to a file with -o. The
// same bytes must come back both ways.
TEST(QpkProgram, InspectsAndExtracts) {
  ScratchDir dir;
  const std::string archive = (dir / "a.qpk").string();
  testing_support::write_sample_archive(archive);

  const auto info = run_qpk({"info", archive});
  EXPECT_EQ(info.status, 0) << info.err;
  // The first info line pads the label "archive" to 17 columns before the path.
  EXPECT_TRUE(info.out.starts_with("archive          " + archive + "\n")) << info.out;
  EXPECT_EQ(info.err, "");

  const auto list = run_qpk({"list", archive, "--json", "--namespace", "eor/portal"});
  EXPECT_EQ(list.status, 0) << list.err;
  // With --json, list writes one object per line, so counting newlines counts entries: three of
  // the sample's entries are in eor/portal.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;

  for (const auto& entry : sample_entries()) {
    // Uppercase hex with no prefix, e.g. file_id 0x1A gives "1A". The second extract passes
    // "0x1A", so both spellings must name the same entry.
    const std::string id = fmt::format("{:X}", entry.file_id);
    const auto to_stdout = run_qpk({"extract", archive, std::string(entry.ns), id});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(bytes_of(to_stdout.out), entry.data) << id;

    const std::string file = (dir / (id + ".bin")).string();
    const auto to_file =
        run_qpk({"extract", archive, std::string(entry.ns), "0x" + id, "-o", file});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    // With -o the data goes only to the file, and standard output stays empty.
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(read_file(file), entry.data) << id;
  }
}

// The verdict goes to standard output whether the archive passes or fails, and standard error
// stays empty. Status 1 marks a damaged or unfinished archive.
TEST(QpkProgram, VerifyTellsIntactFromDamaged) {
  ScratchDir dir;
  testing_support::write_sample_archive(dir / "a.qpk");
  testing_support::write_damaged_sample_archive(dir / "damaged.qpk");
  testing_support::write_unfinished_archive(dir / "unfinished.qpk");
  struct Case {
    std::string_view name;
    int status;
    std::string_view shown;  // a part of standard output
  };
  const Case cases[] = {
      {"a.qpk", 0, ": OK, 4 entries in 2 namespaces, 3020 bytes of data\n"},
      {"damaged.qpk", 1,
       "entry eor/portal:0x00000001: zstd frame declares 1000 bytes, the index 999\n"},
      {"unfinished.qpk", 1, "unfinished archive: the header is still the provisional one"},
  };
  for (const auto& c : cases) {
    const auto verified = run_qpk({"verify", (dir / c.name).string()});
    EXPECT_EQ(verified.status, c.status) << c.name;
    // Each expected text only needs to appear somewhere in the output, not match all of it.
    EXPECT_NE(verified.out.find(c.shown), std::string::npos) << c.name << ": " << verified.out;
    EXPECT_EQ(verified.err, "") << c.name;
  }
}

TEST(QpkProgram, ExitStatuses) {
  ScratchDir dir;
  const std::string archive = (dir / "a.qpk").string();
  const std::string missing = (dir / "missing.qpk").string();
  const std::string unfinished = (dir / "unfinished.qpk").string();
  testing_support::write_sample_archive(archive);
  testing_support::write_unfinished_archive(unfinished);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, whole, or the start of it when it ends in "..."
    std::string err;  // standard error, whole, or the start of it when it ends in "..."
  };
  // Status 2 is for argument errors, status 1 for a failure on a valid command line, and 0 for
  // success.
  const Case cases[] = {
      {{"-V"}, 0, "qpk 0.1.0\n", ""},
      {{"--version"}, 0, "qpk 0.1.0\n", ""},
      {{"--help"}, 0, "Inspects, verifies and extracts QPK archives\nUsage: qpk...", ""},
      {{}, 2, "", "ERROR: RequiredError: A subcommand is required\n..."},
      {{"bogus", archive},
       2,
       "",
       "ERROR: ExtrasError: The following arguments were not expected: bogus..."},
      {{"list", archive, "--type", "xyz"},
       2,
       "",
       "ERROR: ValidationError: --type: invalid hex u32 \"xyz\": invalid digit found in "
       "string\n..."},
      {{"extract", archive, "eor/portal"}, 2, "", "ERROR: RequiredError: ID is required\n..."},
      {{"info", missing},
       1,
       "",
       "Error: Failed to open file at " + missing + ": No such file or directory (os error 2)\n"},
      {{"verify", missing},
       1,
       "",
       "Error: Failed to open file at " + missing + ": No such file or directory (os error 2)\n"},
      {{"extract", archive, "eor/portal", "63"},
       1,
       "",
       "Error: Entry eor/portal:0x00000063 not found in archive\n"},
      {{"list", unfinished}, 1, "", "Error: Corruption detected: unfinished archive: ..."},
      {{"info", archive, "--json"}, 0, "{\"archive\":...", ""},
      {{"verify", archive, "--json"}, 0, "{\"summary\":{\"archive\":...", ""},
  };
  const auto matches = [](const std::string& got, const std::string& wanted) {
    // For example, "{\"archive\":..." loses its last three characters and matches any output that
    // starts with "{\"archive\":". A pattern without the "..." suffix must equal the output
    // exactly.
    if (wanted.ends_with("...")) return got.starts_with(wanted.substr(0, wanted.size() - 3));
    return got == wanted;
  };
  for (const auto& c : cases) {
    // Failures are labelled by the first argument only, or by a placeholder when there are none.
    const std::string shown = c.args.empty() ? "(no arguments)" : c.args[0];
    const auto finished = run_qpk(c.args);
    EXPECT_EQ(finished.status, c.status) << shown << "\n" << finished.err;
    EXPECT_TRUE(matches(finished.out, c.out)) << shown << ": " << finished.out;
    EXPECT_TRUE(matches(finished.err, c.err)) << shown << ": " << finished.err;
    // A usage error shows the usage; any other error is one line.
    if (c.status == 2) {
      EXPECT_NE(finished.err.find("\nUsage: qpk"), std::string::npos) << finished.err;
    }
    // Exactly one newline means the error is a single terminated line, e.g. "Error: Entry
    // eor/portal:0x00000063 not found in archive\n", with no usage text after it.
    if (c.status == 1) {
      EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
    }
  }
}

}  // namespace
