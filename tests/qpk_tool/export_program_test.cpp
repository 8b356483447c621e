// `qpk export` as a user runs it: one entry to .glb or .gltf, a setup whose parts are
// partly missing, entries that cannot be exported, usage errors, and a bulk export
// to a directory. The archive is made from built assets; what was written is read
// back with tinygltf's loader.
#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dat/file_type/gfx_obj.hpp"
#include "dat/file_type/setup_model.hpp"
#include "dat2qpk/reencode.hpp"
#include "datgen/asset_builders.hpp"
#include "qpk/writer.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// Each run gets its own scratch working directory, removed when the ScratchDir goes out of scope.
testing_support::ProgramRun run_qpk(const std::vector<std::string>& args) {
  ScratchDir scratch;
  return testing_support::run_program(DAT2QPK_BINARY_DIR "/qpk", args, {}, scratch.path());
}

// A setup of four parts: two graphics objects of the archive, one id it lacks and
// an animation.
common::Bytes setup_bytes() {
  dat::SetupModel setup;
  setup.id = 0x02000001;
  setup.parts = {0x01000001, 0x01000002, 0x01000077, 0x03000001};
  // Only placement 0 is given frames: four of them, at z = 0, 2, 4 and 6, each with orientation w
  // = 1.
  setup.placements[0].anim_frame.frames = {
      {.origin = {0, 0, 0}, .orientation = {.w = 1}},
      {.origin = {0, 0, 2}, .orientation = {.w = 1}},
      {.origin = {0, 0, 4}, .orientation = {.w = 1}},
      {.origin = {0, 0, 6}, .orientation = {.w = 1}},
  };
  common::Writer out;
  // EXPECT rather than ASSERT, because this function returns a value.
  EXPECT_TRUE(setup.pack(out).has_value());
  return out.take();
}

// eor/portal: a graphics object as built (0x01000001), one in its pruned form
// (0x01000002), one cut short (0x01000009), the setup, a built setup (0x02000002)
// and an animation; other/ns: a copy of the first graphics object.
void write_archive(const fs::path& path) {
  datgen::AssetBuilder build(5);
  // One object, written under both namespaces, so eor/portal and other/ns hold equal bytes at
  // 0x01000001.
  const common::Bytes object = build.gfx_obj(0x01000001, 3000);
  // The first built object with a physics mesh, which its pruned form keeps.
  dat2qpk::Reencoded pruned;
  // Builds objects until the pruned form keeps the HAS_PHYSICS bit at byte 4. Exporting 0x01000002
  // then gives one mesh, named "physics".
  do {
    pruned = dat2qpk::reencode_pruned(0x01, build.gfx_obj(0x01000002, 3000));
    // A failure here returns from write_archive only; the test then goes on with no finished
    // archive.
    ASSERT_TRUE(pruned.pruned);
  } while ((pruned.data.at(4) & dat::GfxObj::HAS_PHYSICS) == 0);
  common::Bytes cut = build.gfx_obj(0x01000009, 3000);
  // Cut to 60 bytes, so decoding it fails with "failed to fill whole buffer", both alone and in
  // the bulk export.
  cut.resize(60);
  // Both parts of the built setup 0x02000002 are in the archive, so none of its parts is skipped.
  const std::uint32_t parts[] = {0x01000001, 0x01000002};

  auto writer = qpk::QpkStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  const auto add = [&](std::string_view ns, std::uint32_t id, std::uint32_t type,
                       const common::Bytes& bytes, bool is_pruned = false) {
    const auto added =
        is_pruned ? writer->add_pruned(ns, id, type, bytes) : writer->add(ns, id, type, bytes);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  };
  add("eor/portal", 0x01000001, 0x01, object);
  add("eor/portal", 0x01000002, 0x01, pruned.data, true);
  add("eor/portal", 0x01000009, 0x01, cut);
  add("eor/portal", 0x02000001, 0x02, setup_bytes());
  add("eor/portal", 0x02000002, 0x02, build.setup_model(0x02000002, {.gfx_objs = parts}));
  add("eor/portal", 0x03000001, 0x03, build.animation(0x03000001));
  // The only entry of other/ns, used by --parts-namespace and by the namespace filter of the bulk
  // export.
  add("other/ns", 0x01000001, 0x01, object);
  const auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
}

// The file read back by tinygltf: its node names, or a failure of the test.
std::vector<std::string> node_names(const fs::path& path) {
  tinygltf::TinyGLTF loader;
  tinygltf::Model model;
  std::string error, warning;
  // Picks the binary or the JSON loader by extension; any other extension goes to the JSON loader.
  const bool ok = path.extension() == ".glb"
                      ? loader.LoadBinaryFromFile(&model, &error, &warning, path.string())
                      : loader.LoadASCIIFromFile(&model, &error, &warning, path.string());
  // On failure the EXPECT records the error, and the names of the unfilled model are returned: an
  // empty list.
  EXPECT_TRUE(ok) << path << ": " << error;
  std::vector<std::string> names;
  for (const auto& node : model.nodes)
    names.push_back(node.name);
  return names;
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  // Only the directory's own entries, not subdirectories' contents; a set, so order does not
  // matter.
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.starts_with(start);
}

TEST(QpkExport, OneEntryToAFile) {
  ScratchDir dir;
  const std::string archive = (dir / "a.qpk").string();
  write_archive(archive);
  struct Case {
    // Index 3 is always the output file name; index 1 is the id, which "1000002" shows may be
    // given without 0x.
    std::vector<std::string> args;  // after "export ARCHIVE"
    std::string out;                // the start of standard output
    std::string err;                // the whole of standard error
    std::vector<std::string> nodes;
  };
  const Case cases[] = {
      {{"eor/portal", "0x01000001", "-o", "a.glb"},
       "Wrote " + (dir / "a.glb").string() + ": 2 meshes, ",
       "",
       {"drawing", "physics"}},
      {{"eor/portal", "1000002", "--output", "p.gltf"},
       "Wrote " + (dir / "p.gltf").string() + ": 1 mesh, ",
       "",
       {"physics"}},
      {{"eor/portal", "0x02000001", "-o", "s.glb"},
       "Wrote " + (dir / "s.glb").string() + ": 2 parts, ",
       "Warning: part 2 (0x01000077) skipped: not in eor/portal\n"
       "Warning: part 3 (0x03000001) skipped: of type 0x03, not a graphics object (0x01)\n",
       {"part 0 0x01000001", "part 1 0x01000002"}},
      {{"eor/portal", "0x02000001", "-o", "t.glb", "--parts-namespace", "other/ns"},
       "Wrote " + (dir / "t.glb").string() + ": 1 part, ",
       "Warning: part 1 (0x01000002) skipped: not in other/ns\n"
       "Warning: part 2 (0x01000077) skipped: not in other/ns\n"
       "Warning: part 3 (0x03000001) skipped: not in other/ns\n",
       {"part 0 0x01000001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"export", archive};
    for (const auto& arg : c.args)
      args.push_back(arg == c.args[3] ? (dir / arg).string() : arg);
    const auto run = run_qpk(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(starts_with(run.out, c.out)) << run.out;
    EXPECT_EQ(run.err, c.err);
    // Node names are "drawing" and "physics" for an object, and "part N ID" for each part of a
    // setup that was kept.
    EXPECT_EQ(node_names(dir / c.args[3]), c.nodes);
  }
  // The JSON form embeds its buffer.
  const auto text = testing_support::read_file(dir / "p.gltf");
  const std::string json(text.begin(), text.end());
  EXPECT_TRUE(json.starts_with("{")) << json.substr(0, 20);
  // The buffer is embedded as a base64 data URI, so the .gltf needs no separate file.
  EXPECT_NE(json.find("\"uri\": \"data:application/octet-stream;base64,"), std::string::npos);
}

TEST(QpkExport, RefusalsAndUsageErrors) {
  ScratchDir dir;
  const std::string archive = (dir / "a.qpk").string();
  write_archive(archive);
  const std::string out = (dir / "x.glb").string();
  struct Case {
    std::vector<std::string> args;  // after "export ARCHIVE"
    int status;
    std::string err;  // the start of standard error
  };
  // Status 1 marks an entry that cannot be exported; status 2 marks a command-line error caught
  // before anything is read.
  const Case cases[] = {
      {{"eor/portal", "0x03000001", "-o", out},
       1,
       "Error: Entry eor/portal:0x03000001 is of type 0x03; only graphics objects (0x01) and "
       "setup models (0x02) can be exported\n"},
      {{"eor/portal", "0x01000009", "-o", out},
       1,
       "Error: Entry eor/portal:0x01000009 does not decode as a graphics object: failed to fill "
       "whole buffer"},
      {{"eor/portal", "0x01000055", "-o", out},
       1,
       "Error: Entry eor/portal:0x01000055 not found in archive\n"},
      {{"eor/portal", "0x01000001", "-o", (dir / "x.obj").string()},
       2,
       "ERROR: ValidationError: --output: the file name must end in .glb or .gltf"},
      {{"eor/portal", "0x01000001"}, 2, "ERROR: RequiredError: --output or --out-dir is required"},
      {{"eor/portal", "0x01000001", "--out-dir", dir.path().string()},
       2,
       "ERROR: ExcludesError: NAMESPACE excludes --out-dir"},
      {{"--out-dir", dir.path().string(), "--type", "3"},
       2,
       "ERROR: ValidationError: --type: only types 0x01 and 0x02 can be exported"},
      {{"eor/portal", "0x01000001", "-o", out, "--type", "1"},
       2,
       "ERROR: RequiresError: --type requires --out-dir"},
      {{"eor/portal", "-o", out}, 2, "ERROR: RequiresError: --output requires ID"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"export", archive};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_qpk(args);
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(starts_with(run.err, c.err)) << run.err;
    EXPECT_EQ(run.out, "");
    // No case may create x.glb, not even the ones refused after the archive was opened.
    EXPECT_FALSE(fs::exists(out));
  }
  // An archive whose name a glTF file could have is not overwritten by its own export.
  const std::string same = (dir / "a.glb").string();
  // A copy of the archive under a name ending in .glb, which passes the --output check.
  fs::copy_file(archive, same);
  const auto onto_itself = run_qpk({"export", same, "eor/portal", "0x01000001", "-o", same});
  EXPECT_EQ(onto_itself.status, 1);
  EXPECT_EQ(onto_itself.err, "Error: Failed to write " + same + ": it is the archive being read\n");
  // verify still succeeds, so the refused export left the archive as it was.
  EXPECT_EQ(run_qpk({"verify", same}).status, 0);
}

TEST(QpkExport, ManyEntriesToADirectory) {
  ScratchDir dir;
  const std::string archive = (dir / "a.qpk").string();
  write_archive(archive);
  struct Case {
    std::vector<std::string> filter;
    int status;
    std::string out;
    std::set<std::string> files;
  };
  // Six entries are of type 0x01 or 0x02 (the animation is not counted), and the cut object fails,
  // giving 5 of 6 and status 1. A file is named after its namespace with "/" as "_", then its id
  // as eight hex digits.
  const Case cases[] = {
      {{},
       1,
       "Exported 5 of 6 entries to {} (3 graphics objects, 2 setup models)\n",
       {"eor_portal_01000001.glb", "eor_portal_01000002.glb", "eor_portal_02000001.glb",
        "eor_portal_02000002.glb", "other_ns_01000001.glb"}},
      {{"--type", "0x02"},
       0,
       "Exported 2 of 2 entries to {} (0 graphics objects, 2 setup models)\n",
       {"eor_portal_02000001.glb", "eor_portal_02000002.glb"}},
      {{"-n", "other/ns", "-t", "1"},
       0,
       "Exported 1 of 1 entries to {} (1 graphics objects, 0 setup models)\n",
       {"other_ns_01000001.glb"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A new directory per case, nested one level deeper than any existing one, so the program has
    // to create it, and files_in sees only this case's files.
    const fs::path out_dir = dir / fmt::format("out{}", index++) / "nested";
    std::vector<std::string> args = {"export", archive, "--out-dir", out_dir.string()};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const auto run = run_qpk(args);
    SCOPED_TRACE(out_dir.string());
    EXPECT_EQ(run.status, c.status) << run.err;
    // fmt::runtime because the format string comes from the case data, not from a literal.
    EXPECT_EQ(run.out, fmt::format(fmt::runtime(c.out), out_dir.string()));
    EXPECT_EQ(files_in(out_dir), c.files);
    for (const auto& file : c.files)
      EXPECT_FALSE(node_names(out_dir / file).empty()) << file;
    if (c.status == 1) {
      // The entry that failed is named, the others' warnings are prefixed with theirs.
      EXPECT_NE(run.err.find("Error: Entry eor/portal:0x01000009 does not decode as a graphics "
                             "object: failed to fill whole buffer"),
                std::string::npos)
          << run.err;
      // A setup's warnings in a bulk export begin with the entry's namespace and id, here
      // eor/portal:0x02000001.
      EXPECT_NE(run.err.find("Warning: eor/portal:0x02000001: part 2 (0x01000077) skipped: not "
                             "in eor/portal\n"),
                std::string::npos)
          << run.err;
    }
  }
}

}  // namespace
