// qpk diff over pairs of archives written by the project's writer: what it prints
// as lines and as JSON, and its diff(1) exit status.
#include "qpk_tool/diff.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <sstream>

#include <fmt/format.h>

#include "qpk/format.hpp"
#include "qpk/reader.hpp"
#include "qpk/writer.hpp"
#include "testing/json_lines.hpp"
#include "testing/process.hpp"
#include "testing/sample_archive.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/text_lines.hpp"

namespace {

using common::Bytes;
using testing_support::json_lines_of;
using testing_support::lines_of;
using Json = nlohmann::json;
using testing_support::ScratchDir;

// How an entry's data is stored: as the writer chooses, as the data itself, or as a
// zstd frame the writer would not make: at level 19 with a checksum (and that frame
// with its last byte cut off), or at level 3 kept even when it is not shorter, with
// or without the content size in its header.
enum class Stored { Writer, Raw, OtherFrame, CutFrame, SizedFrame, SizelessFrame };

// One entry to write into a test archive. `ns` is a view and owns no text. `pruned` selects
// add_pruned on the writer's path and the pruned flag on the prepared paths. `stored` selects how
// write_archive hands the data to the writer.
struct Entry {
  std::string_view ns;
  std::uint32_t file_id;
  std::uint32_t file_type;
  // The uncompressed bytes. The frame kinds compress them in frame_of, and their length is always
  // passed as the entry's uncompressed size.
  Bytes data;
  bool pruned = false;
  Stored stored = Stored::Writer;
};
using Entries = std::vector<Entry>;

// The sample archive's entries: eor/cell 0x9 (raw), eor/portal 0x1 (zstd), 0x5 (raw,
// pruned), 0x0200002A (zstd, pruned).
Entries sample() {
  // Copies each shared sample entry into an Entry, moving its data. `stored` is left as Writer, so
  // the writer decides, as it does for the sample archive, which entries become zstd frames.
  Entries out;
  for (auto& e : testing_support::sample_entries()) {
    out.push_back({e.ns, e.file_id, e.file_type, std::move(e.data), e.pruned});
  }
  return out;
}

// `entries` with each entry changed by `edit(entry)`, dropped when it returns false.
template <class Edit>
Entries edited(Entries entries, Edit edit) {
  // `entries` is taken by value, so the lambda edits and drops entries of a copy. For example,
  // edited(base, ...) leaves `base` intact for the other cases, and the kept entries stay in their
  // order.
  Entries out;
  for (auto& e : entries) {
    if (edit(e)) out.push_back(std::move(e));
  }
  return out;
}

// The added entry goes last, so it is written after all the others. The diff output still places
// it among its namespace by id: 0xB comes right after eor/cell 0x9, before any eor/portal line.
Entries with(Entries entries, Entry added) {
  entries.push_back(std::move(added));
  return entries;
}

// Appends the whole pattern until the bytes reach `size`, then trims the surplus. For example,
// {0x2B, 0x00, 0x0A} with size 2000 gives 667 copies, or 2001 bytes, and resize drops the last
// one; {1, 2} with size 1000 fits exactly in 500 copies.
Bytes repeated(std::initializer_list<std::uint8_t> pattern, std::size_t size) {
  Bytes out;
  while (out.size() < size)
    out.insert(out.end(), pattern);
  out.resize(size);
  return out;
}

// Bytes that zstd cannot shrink.
Bytes noise(std::size_t size, std::uint32_t seed) {
  // The output depends only on `size` and `seed`, so two calls with one seed give equal bytes. The
  // test relies on this: noise(40, 2) appears on both sides and is meant to be unchanged.
  Bytes out(size);
  for (auto& b : out) {
    // One step of a linear congruential generator in 32-bit unsigned arithmetic, which wraps
    // modulo 2^32. The next line keeps the top byte, because the low bits of such a generator
    // repeat with short periods.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// Only the frame kinds of Stored reach this function; Writer and Raw never call it. SizedFrame
// uses the context's defaults (level 3, content size in the header), which is the level the Stored
// comment names.
Bytes frame_of(const Bytes& data, Stored stored) {
  // ZSTD_compressBound is the worst case for this input, so ZSTD_compress2 cannot run out of room.
  // The buffer is cut to the real frame length below.
  Bytes frame(ZSTD_compressBound(data.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (stored == Stored::OtherFrame || stored == Stored::CutFrame) {
    // Level 19 and a checksum give a frame whose bytes differ from the writer's own, while it
    // still decodes to the same data.
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  }
  // Without the content-size flag, the header omits the decompressed length. For 100 bytes of
  // noise, the test checks that both header forms leave the frame at one length with different
  // bytes.
  if (stored == Stored::SizelessFrame) ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  const std::size_t size =
      ZSTD_compress2(context, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(context);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

// Writes the entries, in the order given, as a finished archive.
void write_archive(const std::filesystem::path& path, const Entries& entries) {
  // A failed ASSERT here returns from write_archive only, not from the calling test, which then
  // goes on with whatever file is on disk.
  auto writer = qpk::QpkStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  for (const auto& e : entries) {
    // Needed only by the add_prepared paths, which take the flag byte directly. The Writer path
    // uses add_pruned instead.
    const std::uint8_t pruned = e.pruned ? qpk::QPK_FLAG_PRUNED : 0;
    std::expected<void, common::DatError> added;
    switch (e.stored) {
      case Stored::Writer:
        added = e.pruned ? writer->add_pruned(e.ns, e.file_id, e.file_type, e.data)
                         : writer->add(e.ns, e.file_id, e.file_type, e.data);
        break;
      case Stored::Raw:
        // The stored bytes are the data itself, with no ZSTD flag. For example, sample entry 0x1,
        // which the writer would compress, is stored as its 1000 plain bytes.
        added = writer->add_prepared(e.ns, e.file_id, e.file_type, e.data.size(), e.data, pruned);
        break;
      case Stored::OtherFrame:
      case Stored::CutFrame:
      case Stored::SizedFrame:
      case Stored::SizelessFrame: {
        Bytes frame = frame_of(e.data, e.stored);
        // Drops the frame's last byte after compression, while the uncompressed size still claims
        // the full length. Reading such an entry fails; the Trouble test uses that failure's
        // message.
        if (e.stored == Stored::CutFrame) frame.pop_back();
        // The frame kinds always set the ZSTD flag, plus the pruned flag when asked, even for a
        // frame longer than its data.
        added = writer->add_prepared(e.ns, e.file_id, e.file_type, e.data.size(), frame,
                                     qpk::QPK_FLAG_ZSTD | pruned);
        break;
      }
    }
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  // finish consumes the writer. Only a finished archive has its real header; the unfinished one in
  // Trouble still has index offset 0.
  const auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
}

// What one run_diff call returned: its exit status, and the text written to each of its two
// streams.
struct DiffRun {
  int status;
  std::string out;
  std::string err;
};

// Calls the diff entry point in-process with string streams, so standard output and standard error
// can be checked apart along with the returned status.
DiffRun run_diff(const qpk_tool::DiffOptions& options) {
  std::ostringstream out, err;
  const int status = qpk_tool::run_diff(options, out, err);
  return {status, out.str(), err.str()};
}

DiffRun diff_files(const std::filesystem::path& old_archive,
                   const std::filesystem::path& new_archive, bool json = false) {
  // No filter and no summary_only: every entry takes part and the difference lines are printed.
  return run_diff(
      {.old_archive = old_archive, .new_archive = new_archive, .filter = {}, .json = json});
}

// The difference lines of a text diff: those before the blank line that opens the
// summary.
std::vector<std::string> difference_lines(const std::string& text) {
  // The summary's first table opens with a header line that starts with "namespace ". Blank lines
  // are skipped. When summary_only is set, the output starts with that header, so the result is
  // empty.
  std::vector<std::string> lines;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("namespace ")) break;
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The words of the summary's "total" row.
std::vector<std::string> total_row(const std::string& text) {
  // Returns every word of the first "total " row, deltas included; callers compare only the first
  // five. An output with no such row gives an empty vector.
  for (const auto& line : lines_of(text)) {
    if (!line.starts_with("total ")) continue;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
      words.push_back(word);
    return words;
  }
  return {};
}

// What a JSON difference object says of the entry, in the words of the text line
// that stands for it: "+ eor/cell 0x0000000B type 0xFD ...".
std::string as_text_start(const Json& object) {
  const std::string change = object.at("change");
  // Prefers the "new" side, which the text line also shows. In the type-only case this yields
  // "type 0x0D", not the old 0xFD. A removed entry has only "old".
  const Json& now = object.contains("new") ? object.at("new") : object.at("old");
  // Builds only the start of the line; callers check that the text line begins with it, so sizes
  // and notes are not compared here.
  return fmt::format("{} {} {} type {}",
                     change == "added"     ? "+"
                     : change == "removed" ? "-"
                                           : "~",
                     object.at("namespace").get<std::string>(),
                     object.at("file_id").get<std::string>(),
                     now.at("file_type").get<std::string>());
}

struct Counts {
  // Listed in the order of the total row's columns and of the JSON summary keys.
  std::uint64_t added, removed, changed, unchanged;
};

TEST(QpkDiff, ComparesArchivePairs) {
  const Entries base = sample();
  // An empty list still gives a finished archive, with no entries.
  const Entries none;
  // The same data, stored otherwise: 0x1 raw instead of a frame, 0x0200002A as
  // another frame, 0x5 (which the writer keeps raw) as a frame.
  const Entries reframed = edited(base, [](Entry& e) {
    // 0x1, which the writer compresses, is stored raw, while 0x5, which the writer keeps raw,
    // becomes a frame. Expecting four unchanged entries shows that the diff compares data, not
    // stored bytes.
    if (e.file_id == 0x1) e.stored = Stored::Raw;
    if (e.file_id == 0x0200002A || e.file_id == 0x5) e.stored = Stored::OtherFrame;
    return true;
  });
  // eor/cell 0x9 gets other bytes of the same length and 0xB comes in; eor/portal
  // 0x1 goes, 0x5 grows, and 0x0200002A gets other data that compresses to a frame
  // of the same length.
  const Entries moved = with(edited(base,
                                    [](Entry& e) {
                                      // Flips every bit of the last byte; the length stays 10,
                                      // hence "10 -> 10 bytes".
                                      if (e.file_id == 0x9) e.data.back() ^= 0xFF;
                                      // Grows 0x5 from 10 to 12 bytes, padding with zeros.
                                      if (e.file_id == 0x5) e.data.resize(12);
                                      if (e.file_id == 0x0200002A) {
                                        // New data of the old length, 2000. The check after the
                                        // loop confirms the writer's frame for it has the old
                                        // stored length, so the size alone cannot reveal the
                                        // change.
                                        e.data = repeated({0x2B, 0x00, 0x0A}, 2000);
                                      }
                                      // Returning false drops 0x1 from the new side, which makes
                                      // it the one "-" line.
                                      return e.file_id != 0x1;
                                    }),
                             {"eor/cell", 0xB, 0xFD, {1, 2, 3, 4, 5}});
  const Entries flags_only = edited(base, [](Entry& e) {
    // Only the pruned flag flips, so the data match and the lines end in "(same data; now pruned)"
    // or "(same data; no longer pruned)".
    if (e.file_id == 0x1 || e.file_id == 0x0200002A) e.pruned = !e.pruned;
    return true;
  });
  const Entries type_only = edited(base, [](Entry& e) {
    // Changes only the type of eor/cell 0x9; its data stay equal, so the line reads "(same data;
    // type 0xFD -> 0x0D)".
    if (e.file_id == 0x9) e.file_type = 0x0D;
    return true;
  });
  // Raw entries back to back, one longer than a slice of the comparison: the big
  // one differs in its last byte only, the one after it in its first.
  const Bytes big = noise(2'500'000, 7);
  // All three are Raw, so the stored bytes are the noise itself, with no frame to hide a change.
  const Entries large = {{"eor/portal", 0x1, 0x06, big, false, Stored::Raw},
                         {"eor/portal", 0x2, 0x06, noise(100, 8), false, Stored::Raw},
                         {"eor/portal", 0x3, 0x06, noise(3000, 9), false, Stored::Raw}};
  const Entries large_changed = edited(large, [](Entry& e) {
    // A single-bit change in the last of 2,500,000 bytes, found only if the whole entry is
    // compared; 0x2 stays equal and counts as unchanged.
    if (e.file_id == 0x1) e.data.back() ^= 0x01;
    if (e.file_id == 0x3) e.data.front() ^= 0x01;
    return true;
  });

  // Incompressible data in a frame with its size and in one without: frames of one
  // length, whose stored bytes are compared and differ.
  const Entries sized = {{"eor/cell", 0x1, 0xFD, noise(100, 10), false, Stored::SizedFrame},
                         {"eor/cell", 0x2, 0xFD, noise(100, 11), true, Stored::SizedFrame}};
  // Same data as `sized`, in frames differing only in their headers; this case expects two
  // unchanged entries.
  const Entries sizeless = edited(sized, [](Entry& e) {
    e.stored = Stored::SizelessFrame;
    return true;
  });

  // Holds references to the lists above, which are declared earlier in this scope and so outlive
  // the array.
  struct Case {
    std::string_view name;
    const Entries& old_entries;
    const Entries& new_entries;
    std::vector<std::string> lines;
    Counts counts;
  };
  const Case cases[] = {
      {"identical", base, base, {}, {0, 0, 0, 4}},
      {"same data, other frames", base, reframed, {}, {0, 0, 0, 4}},
      {"same data, frames of one length", sized, sizeless, {}, {0, 0, 0, 2}},
      {"added, removed and changed in two namespaces",
       base,
       moved,
       {"~ eor/cell 0x00000009 type 0xFD 10 -> 10 bytes", "+ eor/cell 0x0000000B type 0xFD 5",
        "- eor/portal 0x00000001 type 0x01 1000",
        "~ eor/portal 0x00000005 type 0x01 10 -> 12 bytes",
        "~ eor/portal 0x0200002A type 0x02 2000 -> 2000 bytes"},
       {1, 1, 3, 0}},
      {"flags only",
       base,
       flags_only,
       {"~ eor/portal 0x00000001 type 0x01 1000 -> 1000 bytes (same data; now pruned)",
        "~ eor/portal 0x0200002A type 0x02 2000 -> 2000 bytes (same data; no longer pruned)"},
       {0, 0, 2, 2}},
      {"type only",
       base,
       type_only,
       {"~ eor/cell 0x00000009 type 0x0D 10 -> 10 bytes (same data; type 0xFD -> 0x0D)"},
       {0, 0, 1, 3}},
      {"old side empty",
       none,
       base,
       {"+ eor/cell 0x00000009 type 0xFD 10", "+ eor/portal 0x00000001 type 0x01 1000",
        "+ eor/portal 0x00000005 type 0x01 10", "+ eor/portal 0x0200002A type 0x02 2000"},
       {4, 0, 0, 0}},
      {"new side empty",
       base,
       none,
       {"- eor/cell 0x00000009 type 0xFD 10", "- eor/portal 0x00000001 type 0x01 1000",
        "- eor/portal 0x00000005 type 0x01 10", "- eor/portal 0x0200002A type 0x02 2000"},
       {0, 4, 0, 0}},
      {"large entries",
       large,
       large_changed,
       {"~ eor/portal 0x00000001 type 0x06 2500000 -> 2500000 bytes",
        "~ eor/portal 0x00000003 type 0x06 3000 -> 3000 bytes"},
       {0, 0, 2, 1}},
  };

  // Each case writes old.qpk and new.qpk again at the same two paths in this one directory.
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_archive(dir / "old.qpk", c.old_entries);
    write_archive(dir / "new.qpk", c.new_entries);
    // The diff(1) convention: 0 with no differences, 1 with some. Status 2 is for failures, which
    // the Trouble test covers.
    const int status = c.lines.empty() ? 0 : 1;
    const auto [a, b, ch, u] = c.counts;

    const auto text = diff_files(dir / "old.qpk", dir / "new.qpk");
    EXPECT_EQ(text.status, status) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(difference_lines(text.out), c.lines) << text.out;
    const std::vector<std::string> total = {"total", std::to_string(a), std::to_string(b),
                                            std::to_string(ch), std::to_string(u)};
    const auto row = total_row(text.out);
    // Only the counts are compared, since the deltas depend on the writer's frame sizes. The min
    // keeps a short or missing row from being read past its end, so it fails the comparison
    // instead.
    EXPECT_EQ(std::vector(row.begin(), row.begin() + std::min<std::size_t>(row.size(), 5)), total)
        << text.out;

    const auto json = diff_files(dir / "old.qpk", dir / "new.qpk", true);
    EXPECT_EQ(json.status, status) << json.err;
    const auto objects = json_lines_of(json.out);
    // One object per difference line, in the same order, followed by one summary object last.
    ASSERT_EQ(objects.size(), c.lines.size() + 1) << json.out;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Checks only the start of the matching text line, so sizes and notes are not compared here.
      EXPECT_TRUE(c.lines[i].starts_with(as_text_start(objects[i]))) << objects[i].dump();
    }
    const Json& summary = objects.back().at("summary");
    EXPECT_EQ(summary.at("added"), a);
    EXPECT_EQ(summary.at("removed"), b);
    EXPECT_EQ(summary.at("changed"), ch);
    EXPECT_EQ(summary.at("unchanged"), u);
  }

  // The fixtures are what the comments say: the stored bytes of the reframed
  // entries differ, and the other data of 0x0200002A gives a frame of the same length.
  write_archive(dir / "old.qpk", base);
  write_archive(dir / "reframed.qpk", reframed);
  write_archive(dir / "moved.qpk", moved);
  const auto olds = qpk::QpkReader::open(dir / "old.qpk");
  const auto reframes = qpk::QpkReader::open(dir / "reframed.qpk");
  const auto moves = qpk::QpkReader::open(dir / "moved.qpk");
  ASSERT_TRUE(olds && reframes && moves);
  // Reads an entry's stored bytes exactly as they lie in the file: stored_size bytes at
  // data_offset, without decoding.
  const auto stored = [](const qpk::QpkReader& reader, std::size_t i) {
    Bytes bytes(reader.entries()[i].stored_size);
    EXPECT_TRUE(reader.read_raw(reader.entries()[i].data_offset, bytes).has_value());
    return bytes;
  };
  // base and reframed hold the same four entries, so each index names the same entry in both
  // readers.
  for (const std::size_t i : {1, 2, 3}) {
    // Differing stored bytes prove that the "same data, other frames" case was decided on decoded
    // data.
    EXPECT_NE(stored(*olds, i), stored(*reframes, i)) << i;
  }
  EXPECT_EQ(olds->entries()[3].stored_size, moves->entries()[3].stored_size);
  // Equal stored length but different bytes, so only a comparison of the bytes finds the change to
  // 0x0200002A.
  EXPECT_NE(stored(*olds, 3), stored(*moves, 3));
  write_archive(dir / "sized.qpk", sized);
  write_archive(dir / "sizeless.qpk", sizeless);
  const auto sizes = qpk::QpkReader::open(dir / "sized.qpk");
  const auto no_sizes = qpk::QpkReader::open(dir / "sizeless.qpk");
  ASSERT_TRUE(sizes && no_sizes);
  for (const std::size_t i : {0, 1}) {
    EXPECT_EQ(sizes->entries()[i].stored_size, no_sizes->entries()[i].stored_size) << i;
    // Shows that the "frames of one length" case differs only in stored bytes of equal length, yet
    // counts both entries as unchanged.
    EXPECT_NE(stored(*sizes, i), stored(*no_sizes, i)) << i;
  }
}

// Every field of the JSON objects and every row of the text summary, for a pair
// with each kind of difference and an entry whose type changed with its data.
TEST(QpkDiff, PrintsEveryField) {
  // 0x9 is removed, 0xA added, and 0x1 changes type, length and pruned flag. 0x2 holds the same
  // noise(40, 2) on both sides, so it is the one unchanged entry.
  const Entries old_entries = {{"eor/cell", 0x9, 0xFD, noise(10, 1)},
                               {"eor/portal", 0x1, 0x01, repeated({1, 2}, 1000)},
                               {"eor/portal", 0x2, 0x01, noise(40, 2), true}};
  const Entries new_entries = {{"eor/cell", 0xA, 0xFD, noise(20, 3)},
                               {"eor/portal", 0x1, 0x02, repeated({1, 2, 3}, 1200), true},
                               {"eor/portal", 0x2, 0x01, noise(40, 2), true}};
  ScratchDir dir;
  write_archive(dir / "old.qpk", old_entries);
  write_archive(dir / "new.qpk", new_entries);
  const auto olds = qpk::QpkReader::open(dir / "old.qpk");
  const auto news = qpk::QpkReader::open(dir / "new.qpk");
  ASSERT_TRUE(olds && news);
  // The zstd frame sizes are the writer's choice, so they are read back rather than fixed. Index 1
  // is eor/portal 0x1 on both sides.
  const std::int64_t old_frame = olds->entries()[1].stored_size;
  const std::int64_t new_frame = news->entries()[1].stored_size;

  const auto json = diff_files(dir / "old.qpk", dir / "new.qpk", true);
  EXPECT_EQ(json.status, 1) << json.err;
  // Builds the JSON object expected for one side of an entry. The raw entries have an empty flags
  // array; the compressed ones list "zstd", then "pruned".
  const auto entry = [](std::string_view ns, std::string_view id, std::string_view type, int size,
                        std::int64_t stored, Json flags) {
    // Where the data lies is the writer's choice: taken from the output below.
    return Json{{"namespace", ns},           {"file_id", id},         {"file_type", type},
                {"uncompressed_size", size}, {"stored_size", stored}, {"data_offset", 0},
                {"flags", std::move(flags)}};
  };
  // Adds the four counts and the two deltas to `head`, which carries the row's namespace or
  // file_type key; an empty object stands for the total.
  const auto tally = [](Json head, int added, int removed, int changed, int unchanged,
                        std::int64_t data, std::int64_t stored) {
    head.update({{"added", added},
                 {"removed", removed},
                 {"changed", changed},
                 {"unchanged", unchanged},
                 {"data_delta", data},
                 {"stored_delta", stored}});
    return head;
  };
  // The data delta traced: -10 for 0x9, +20 for 0xA, and 1200 - 1000 for 0x1, which gives 210. The
  // changed 0x1 subtracts its old 1000 bytes from type 0x01 and adds its new 1200 to 0x02, but it
  // counts as changed only under 0x02.
  const std::vector<Json> expected = {
      {{"change", "removed"},
       {"namespace", "eor/cell"},
       {"file_id", "0x00000009"},
       {"old", entry("eor/cell", "0x00000009", "0xFD", 10, 10, Json::array())}},
      {{"change", "added"},
       {"namespace", "eor/cell"},
       {"file_id", "0x0000000A"},
       {"new", entry("eor/cell", "0x0000000A", "0xFD", 20, 20, Json::array())}},
      {{"change", "changed"},
       {"namespace", "eor/portal"},
       {"file_id", "0x00000001"},
       {"old", entry("eor/portal", "0x00000001", "0x01", 1000, old_frame, {"zstd"})},
       {"new", entry("eor/portal", "0x00000001", "0x02", 1200, new_frame, {"zstd", "pruned"})},
       {"same_data", false}},
      {{"summary", tally(Json::object(), 1, 1, 1, 1, 210, 10 + new_frame - old_frame)},
       {"namespaces",
        {tally({{"namespace", "eor/cell"}}, 1, 1, 0, 0, 10, 10),
         tally({{"namespace", "eor/portal"}}, 0, 0, 1, 1, 200, new_frame - old_frame)}},
       {"types",
        {tally({{"file_type", "0x01"}}, 0, 0, 0, 1, -1000, -old_frame),
         tally({{"file_type", "0x02"}}, 0, 0, 1, 0, 1200, new_frame),
         tally({{"file_type", "0xFD"}}, 1, 1, 0, 0, 10, 10)}}},
  };
  auto lines = json_lines_of(json.out);
  for (auto& line : lines) {
    for (const char* side : {"old", "new"}) {
      // Sets data_offset to 0 on whichever sides the object has, matching the 0 in `entry`.
      if (line.contains(side)) line[side]["data_offset"] = 0;
    }
  }
  EXPECT_EQ(lines, expected);

  const auto text = diff_files(dir / "old.qpk", dir / "new.qpk");
  EXPECT_EQ(text.status, 1) << text.err;
  // Formats a delta as the text table prints it: a sign on every nonzero number, and a bare "0"
  // rather than "+0".
  const auto signed_text = [](std::int64_t n) {
    return n == 0 ? std::string("0") : fmt::format("{:+}", n);
  };
  // A line's words; a rule of dashes becomes "---".
  const auto cells = [](const std::string& line) -> std::vector<std::string> {
    // The rule line above the total row is made of dashes only. Reducing it to "---" keeps its
    // length out of the comparison.
    if (!line.empty() && line.find_first_not_of('-') == std::string::npos) return {"---"};
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
      words.push_back(word);
    return words;
  };
  std::vector<std::vector<std::string>> rows;
  // Every output line becomes a row; blank lines give empty rows, which appear as {} below.
  for (const auto& line : lines_of(text.out))
    rows.push_back(cells(line));
  using Row = std::vector<std::string>;
  // The changed line says "(type 0x01 -> 0x02, now pruned)" without "same data", because its data
  // changed too. The two-word headings "data delta" and "stored delta" split into four words.
  const std::vector<Row> expected_rows = {
      {"-", "eor/cell", "0x00000009", "type", "0xFD", "10"},
      {"+", "eor/cell", "0x0000000A", "type", "0xFD", "20"},
      {"~", "eor/portal", "0x00000001", "type", "0x02", "1000", "->", "1200", "bytes", "(type",
       "0x01", "->", "0x02,", "now", "pruned)"},
      {},
      {"namespace", "added", "removed", "changed", "unchanged", "data", "delta", "stored", "delta"},
      {"eor/cell", "1", "1", "0", "0", "+10", "+10"},
      {"eor/portal", "0", "0", "1", "1", "+200", signed_text(new_frame - old_frame)},
      {"---"},
      {"total", "1", "1", "1", "1", "+210", signed_text(10 + new_frame - old_frame)},
      {},
      {"type", "added", "removed", "changed", "unchanged", "data", "delta", "stored", "delta"},
      {"0x01", "0", "0", "0", "1", "-1000", signed_text(-old_frame)},
      {"0x02", "0", "0", "1", "0", "+1200", signed_text(new_frame)},
      {"0xFD", "1", "1", "0", "0", "+10", "+10"},
  };
  EXPECT_EQ(rows, expected_rows) << text.out;
}

TEST(QpkDiff, Filters) {
  ScratchDir dir;
  write_archive(dir / "old.qpk", sample());
  // On the new side, 0x9 changes type, 0x0200002A loses its last byte (2000 -> 1999) and 0x5 is
  // gone; 0x1 stays equal.
  write_archive(dir / "new.qpk", edited(sample(), [](Entry& e) {
                  if (e.file_id == 0x9) e.file_type = 0x0D;
                  if (e.file_id == 0x0200002A) e.data.pop_back();
                  return e.file_id != 0x5;
                }));
  struct Case {
    std::optional<std::string> ns;
    std::optional<std::uint32_t> type;
    std::vector<std::string> lines;
    std::string total;  // the summary's total row, up to the deltas
  };
  const std::string cell =
      "~ eor/cell 0x00000009 type 0x0D 10 -> 10 bytes (same data; type "
      "0xFD -> 0x0D)";
  const std::string gone = "- eor/portal 0x00000005 type 0x01 10";
  const std::string shorter = "~ eor/portal 0x0200002A type 0x02 2000 -> 1999 bytes";
  // With namespace eor/portal and type 0x01, the filter lets in removed 0x5 and unchanged 0x1 but
  // leaves out 0x0200002A, of type 0x02. A type or namespace that matches nothing gives status 0,
  // not an error.
  const Case cases[] = {
      {{}, {}, {cell, gone, shorter}, "total 0 1 2 1"},
      {"eor/cell", {}, {cell}, "total 0 0 1 0"},
      {"eor/portal", {}, {gone, shorter}, "total 0 1 1 1"},
      // Either side's type lets an entry in.
      {{}, 0xFD, {cell}, "total 0 0 1 0"},
      {{}, 0x0D, {cell}, "total 0 0 1 0"},
      {"eor/portal", 0x01, {gone}, "total 0 1 0 1"},
      {{}, 0x03, {}, "total 0 0 0 0"},
      {"eor/nowhere", {}, {}, "total 0 0 0 0"},
  };
  for (const auto& c : cases) {
    for (const bool summary_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {} {}", c.ns.value_or("-"), c.type.value_or(0), summary_only));
      const auto run = run_diff({.old_archive = dir / "old.qpk",
                                 .new_archive = dir / "new.qpk",
                                 .filter = {.ns = c.ns, .type = c.type},
                                 .summary_only = summary_only});
      // The status reflects the differences that pass the filter even when summary_only hides
      // their lines.
      EXPECT_EQ(run.status, c.lines.empty() ? 0 : 1) << run.err;
      const auto lines = lines_of(run.out);
      EXPECT_EQ(difference_lines(run.out), summary_only ? std::vector<std::string>{} : c.lines)
          << run.out;
      // --summary prints the tables and nothing before them.
      if (summary_only) {
        EXPECT_TRUE(run.out.starts_with("namespace ")) << run.out;
      }
      const auto total = total_row(run.out);
      ASSERT_GE(total.size(), 5u) << run.out;
      // Joins the first five words, which stops before the deltas, whose values are not fixed
      // here.
      EXPECT_EQ(fmt::format("{}", fmt::join(total.begin(), total.begin() + 5, " ")), c.total);
    }
  }
  // A filtered summary in JSON: exactly one line, the summary object.
  const auto json = run_diff({.old_archive = dir / "old.qpk",
                              .new_archive = dir / "new.qpk",
                              .filter = {.ns = "eor/portal", .type = {}},
                              .json = true,
                              .summary_only = true});
  EXPECT_EQ(json.status, 1);
  const auto objects = json_lines_of(json.out);
  ASSERT_EQ(objects.size(), 1u) << json.out;
  const Json& summary = objects[0].at("summary");
  EXPECT_EQ(summary.at("added"), 0);
  EXPECT_EQ(summary.at("removed"), 1);
  EXPECT_EQ(summary.at("changed"), 1);
  EXPECT_EQ(summary.at("unchanged"), 1);
  // Removed 0x5 takes away 10 bytes and 0x0200002A one more, so the data delta is -11.
  EXPECT_EQ(summary.at("data_delta"), -11);
}

// Status 2 and one error line naming the archive when either side cannot be read,
// is unfinished or damaged, or holds a frame that does not decode where the stored
// bytes differ.
TEST(QpkDiff, Trouble) {
  ScratchDir dir;
  // The path as the error messages print it.
  const auto path = [&](std::string_view name) { return (dir / name).string(); };
  write_archive(dir / "good.qpk", sample());
  testing_support::write_unfinished_archive(dir / "unfinished.qpk");
  write_archive(dir / "cut.qpk", edited(sample(), [](Entry& e) {
                  if (e.file_id == 0x1) e.stored = Stored::CutFrame;
                  return true;
                }));
  // A byte copy of the good archive, to be damaged in memory and written out as index.qpk.
  Bytes index = testing_support::read_file(dir / "good.qpk");
  {
    // The reader is needed only to find index_offset and is closed at the end of this block.
    const auto reader = qpk::QpkReader::open(dir / "good.qpk");
    ASSERT_TRUE(reader.has_value());
    // at() throws on an index past the end of the copy, so a short file fails the test instead of
    // being written past.
    index.at(reader->header().index_offset + 56) = 0x02;  // record 0: an unknown flag
  }
  testing_support::write_file(dir / "index.qpk", index);
  // The reader's own message for the cut frame. Taking it from the reader keeps the expected error
  // free of zstd's wording; index 1 is eor/portal 0x1, the cut entry.
  const auto cut_frame = [&] {
    auto reader = qpk::QpkReader::open(dir / "cut.qpk");
    EXPECT_TRUE(reader.has_value());
    auto read = reader->read(reader->entries()[1]);
    EXPECT_FALSE(read.has_value());
    // Empty if the read unexpectedly succeeded; the EXPECT above has then already failed.
    return read ? std::string() : read.error().message();
  }();

  struct Case {
    std::string_view old_name;
    std::string_view new_name;
    std::string err;
  };
  const Case cases[] = {
      {"none.qpk", "good.qpk",
       "Failed to open file at " + path("none.qpk") + ": No such file or directory (os error 2)"},
      {"good.qpk", "none.qpk",
       "Failed to open file at " + path("none.qpk") + ": No such file or directory (os error 2)"},
      {"good.qpk", "unfinished.qpk",
       path("unfinished.qpk") +
           ": Corruption detected: unfinished archive: the header is still the provisional one "
           "written before the first entry (index offset 0); the conversion that wrote it did not "
           "finish"},
      {"index.qpk", "good.qpk",
       path("index.qpk") +
           ": Corruption detected: index record 0 (eor/cell:0x00000009): unknown flags 0x02"},
      {"good.qpk", "cut.qpk", path("cut.qpk") + ": " + cut_frame},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {} {}", c.old_name, c.new_name, json));
      const auto run = diff_files(dir / c.old_name, dir / c.new_name, json);
      EXPECT_EQ(run.status, 2);
      // The same message appears on standard error for both output forms, after "Error: " and with
      // one trailing newline.
      EXPECT_EQ(run.err, "Error: " + c.err + "\n");
      // A script reading JSON lines sees the failure as one of them.
      if (json) {
        const std::vector<Json> error = {Json{{"error", c.err}}};
        // In JSON mode, standard output holds the error as a single {"error": ...} object and
        // nothing else.
        EXPECT_EQ(json_lines_of(run.out), error);
      } else {
        // In text mode, nothing is printed to standard output, not even part of a diff.
        EXPECT_EQ(run.out, "");
      }
    }
  }
}

// The program itself: diff(1)'s statuses, with 2 for a command-line error too.
TEST(QpkDiff, ProgramStatuses) {
  ScratchDir dir;
  write_archive(dir / "a.qpk", sample());
  write_archive(dir / "b.qpk", edited(sample(), [](Entry& e) { return e.file_id != 0x5; }));
  // Runs the built qpk program in a fresh scratch directory as its working directory; all archive
  // paths are absolute.
  const auto qpk = [&](const std::vector<std::string>& args) {
    ScratchDir scratch;
    return testing_support::run_program(DAT2QPK_BINARY_DIR "/qpk", args, {}, scratch.path());
  };
  const std::string a = (dir / "a.qpk").string();
  const std::string b = (dir / "b.qpk").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view out;  // the start of standard output
    std::string_view err;  // the start of standard error
  };
  // "-t 1" is read as hexadecimal type 0x01, which matches the removed 0x5, hence status 1.
  // Filtering to eor/cell leaves no differences, so the JSON run returns 0. Command-line errors
  // also give 2.
  const Case cases[] = {
      {{"diff", a, a}, 0, "namespace ", ""},
      {{"diff", a, b}, 1, "- eor/portal 0x00000005 type 0x01 10\n\nnamespace ", ""},
      {{"diff", a, b, "--namespace", "eor/cell", "--json"}, 0, R"({"summary":{"added":0,)", ""},
      {{"diff", a, b, "-t", "1", "--summary"}, 1, "namespace ", ""},
      {{"diff", a, (dir / "none.qpk").string()}, 2, "", "Error: Failed to open file at "},
      {{"diff", a}, 2, "", "ERROR: RequiredError: NEW is required"},
      {{"diff", a, b, "--type", "x"}, 2, "", "ERROR: ValidationError: --type: invalid hex u32"},
      {{"diff", a, b, "--namespace", ""}, 2, "", "ERROR: ValidationError: --namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto run = qpk(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    // starts_with("") always holds, so when no error text is expected, standard error is checked
    // to be entirely empty.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
