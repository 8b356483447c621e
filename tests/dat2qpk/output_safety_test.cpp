// The dat2qpk program refuses an output that would destroy an input or another
// DAT, however the path is spelled, and overwrites anything else as before.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datgen/dat_writer.hpp"
#include "qpk/reader.hpp"
#include "testing/process.hpp"
#include "testing/sample_archive.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;

// Path of the dat2qpk program under test; DAT2QPK_BINARY_DIR must be defined when this file is
// compiled.
const std::filesystem::path DAT2QPK = std::filesystem::path(DAT2QPK_BINARY_DIR) / "dat2qpk";

// Writes a one-entry DAT with the given block size: 700 bytes under `id`, each byte the id's low
// byte (0x0E000001 gives 0x01). An ASSERT failure here returns only from this helper, not from the
// test.
void write_dat(const std::filesystem::path& path, std::uint32_t block_size, std::uint32_t id) {
  datgen::DatWriter writer(block_size);
  writer.add(id, common::Bytes(700, static_cast<std::uint8_t>(id)));
  ASSERT_TRUE(writer.write(path).has_value());
}

// The error line of a refusal, as `main` prints the Validation error: its text in
// quotes, so the quotes around the paths inside are escaped.
std::string same_file_error(const std::string& output, const std::string& input) {
  return fmt::format(
      "Error: Validation(\"output \\\"{}\\\" is the same file as input \\\"{}\\\"; name a new "
      "file for the archive\")\n",
      output, input);
}

// The error line for an output that names an existing DAT that is not one of the inputs.
std::string dat_error(const std::string& output) {
  return fmt::format(
      "Error: Validation(\"output \\\"{}\\\" is a DAT file; the last argument is the output "
      "archive, not an input\")\n",
      output);
}

// All cases share one directory. After each run, every non-archive file must hold the same bytes
// as before, and the file count must not change.
TEST(OutputSafety, AnOutputThatIsAnInputOrADatIsRefusedAndNothingIsTouched) {
  ScratchDir dir;
  const auto at = [&](const std::string& name) { return (dir / name).string(); };
  write_dat(at("client_portal.dat"), 1024, 0x0E000001);
  write_dat(at("client_cell_1.dat"), 256, 0xA9B4FFFF);
  write_dat(at("other.dat"), 512, 0x0E000002);  // a DAT of neither kind
  write_dat(at("portal_backup.dat"), 1024, 0x0E000003);
  std::filesystem::create_directory(at("sub"));
  // link.dat is a symbolic link to the portal DAT; hard.dat shares the cell DAT's file, so either
  // name reaches an input through a different spelling.
  std::filesystem::create_symlink(at("client_portal.dat"), at("link.dat"));
  std::filesystem::create_hard_link(at("client_cell_1.dat"), at("hard.dat"));
  testing_support::write_sample_archive(at("old.qpk"));
  testing_support::write_file(at("empty.qpk"), {});

  const std::string portal = at("client_portal.dat");
  const std::string cell = at("client_cell_1.dat");
  // Two further spellings of the cell DAT's path that name the same file.
  const std::string dotted = (dir.path() / "." / "client_cell_1.dat").string();
  const std::string up = (dir.path() / "sub" / ".." / "client_cell_1.dat").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the output last
    std::string error;              // empty: the output is written
  };
  // Where the output is both an input and a DAT, as in "the same path", the same-file error is the
  // one printed. A named input such as "x=other.dat" is reported by its path without the "x="
  // part.
  const Case cases[] = {
      {"the output forgotten", {portal, cell}, dat_error(cell)},
      {"the same path", {cell, cell}, same_file_error(cell, cell)},
      {"the same file through ./", {cell, dotted}, same_file_error(dotted, cell)},
      {"the same file through ../", {up, cell}, same_file_error(cell, up)},
      {"an input through a symbolic link",
       {at("link.dat"), portal},
       same_file_error(portal, at("link.dat"))},
      {"the output a symbolic link to an input",
       {portal, at("link.dat")},
       same_file_error(at("link.dat"), portal)},
      {"the output a hard link to an input",
       {portal, cell, at("hard.dat")},
       same_file_error(at("hard.dat"), cell)},
      {"the same file as a later input",
       {portal, "x=" + at("other.dat"), at("other.dat")},
       same_file_error(at("other.dat"), at("other.dat"))},
      {"an existing portal DAT",
       {cell, at("portal_backup.dat")},
       dat_error(at("portal_backup.dat"))},
      {"an existing cell DAT", {portal, at("hard.dat")}, dat_error(at("hard.dat"))},
      {"an existing DAT of another kind", {portal, at("other.dat")}, dat_error(at("other.dat"))},
      {"an existing archive", {portal, at("old.qpk")}, ""},
      {"an empty file", {portal, at("empty.qpk")}, ""},
  };

  // Snapshot of every regular file by name. is_regular_file follows symbolic links, so link.dat is
  // included with the portal DAT's bytes; the sub directory is left out.
  const auto files = [&] {
    std::map<std::string, common::Bytes> bytes;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.is_regular_file()) bytes[entry.path().filename()] = read_file(entry.path());
    }
    return bytes;
  };
  const auto before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program is run from the sub directory; every path in the cases is absolute, so the
    // working directory does not change which file each one names.
    const auto result = testing_support::run_program(DAT2QPK, c.args, {}, dir / "sub", "DAT2QPK_");
    const std::filesystem::path output = c.args.back();
    if (c.error.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      // Both accepted cases pack only the portal DAT, so its single entry (written at the top of
      // the test) must be in the new archive.
      auto archive = qpk::QpkReader::open(output);
      ASSERT_TRUE(archive.has_value()) << archive.error().message();
      EXPECT_NE(archive->find("eor/portal", 0x0E000001), nullptr);
    } else {
      // A refusal exits with status 1 and prints exactly the expected error line.
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, c.error);
      // Every input was opened and named; then the run ended, before the archive.
      EXPECT_NE(result.out.find("Using namespace"), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("Packing"), std::string::npos) << result.out;
    }
    // No DAT changed, and nothing new was left next to them.
    const auto after = files();
    // An equal count means no temporary or partial file was left behind and nothing was deleted.
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, bytes] : before) {
      // .qpk files are skipped because the accepted cases overwrite old.qpk and empty.qpk.
      if (!name.ends_with(".qpk")) {
        EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
      }
    }
  }
}

}  // namespace
