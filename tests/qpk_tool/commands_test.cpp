// The qpk program's commands, run in-process on the sample archive and on damaged
// or unfinished copies of it.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qpk/reader.hpp"
#include "qpk/writer.hpp"
#include "qpk_tool/command_line.hpp"
#include "testing/json_lines.hpp"
#include "testing/sample_archive.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/text_lines.hpp"

namespace {

using common::Bytes;
using testing_support::json_lines_of;
using testing_support::lines_of;
using testing_support::read_file;
using testing_support::sample_entries;
using testing_support::ScratchDir;
using testing_support::write_damaged_sample_archive;
using testing_support::write_file;
using testing_support::write_sample_archive;
using testing_support::write_unfinished_archive;
using Tokens = std::vector<std::string>;
using Json = nlohmann::json;

// Each line as its whitespace-separated words; a rule of dashes becomes "---".
std::vector<Tokens> tokens_of(const std::string& text) {
  // An empty line is kept as an empty word list, which the expected tables write as {} for the
  // blank lines that separate blocks of output.
  std::vector<Tokens> out;
  for (const auto& line : lines_of(text)) {
    // A line made only of dashes becomes "---", so a table's rule matches whatever width the
    // stored sizes gave the columns.
    if (!line.empty() && line.find_first_not_of('-') == std::string::npos) {
      out.push_back({"---"});
      continue;
    }
    // Splitting on whitespace drops the padding that aligns columns, so these comparisons check
    // content only; alignment is checked on the raw lines.
    std::istringstream words(line);
    Tokens tokens;
    for (std::string word; words >> word;)
      tokens.push_back(word);
    out.push_back(tokens);
  }
  return out;
}

// Writes value into bytes at offset at, least significant byte first. For example,
// put<std::uint32_t>(b, x, 2001) writes D1 07 00 00, since 2001 = 0x07D1. bytes.at throws
// std::out_of_range if the value would run past the end.
template <class T>
void put(Bytes& bytes, std::uint64_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The cast to 64 bits comes before the shift, so shifting by up to 56 bits is defined for
    // every T of up to eight bytes.
    bytes.at(at + i) = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

// What the sample archive's writer chose, read back: zstd frame sizes depend on the
// library's version, offsets on the order of adding.
struct SampleFacts {
  // Total length of the archive in bytes, which info prints on its "file size" line.
  std::uint64_t file_size;
  // Where the index records begin. Verifies finds record i at index_offset + 60 * i.
  std::uint64_t index_offset;
  std::vector<qpk::QpkIndexEntry> entries;  // index order
};

// EXPECT rather than ASSERT because gtest's fatal assertions need a void function. The streamed
// message is only evaluated when the check fails, so error() is not read on success.
SampleFacts facts_of(const std::filesystem::path& path) {
  auto reader = qpk::QpkReader::open(path);
  EXPECT_TRUE(reader.has_value()) << reader.error().message();
  // The entries are copied into an owned vector, so the returned facts do not depend on the
  // reader, which ends with this function.
  const auto entries = reader->entries();
  return {.file_size = reader->file_size(),
          .index_offset = reader->header().index_offset,
          .entries = {entries.begin(), entries.end()}};
}

// Gives uncompressed / stored to three decimals, as info prints it. For example, ratio(10, 10) is
// "1.000". Info prints "-" rather than a ratio when nothing is stored, so this is only called with
// a nonzero stored size.
std::string ratio(std::uint64_t uncompressed, std::uint64_t stored) {
  return fmt::format("{:.3f}", static_cast<double>(uncompressed) / static_cast<double>(stored));
}

TEST(QpkInspect, InfoShowsHeaderAndStatistics) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  const auto facts = facts_of(dir / "a.qpk");
  // Index order puts eor/cell first, so positions 1 and 3 are the two zstd entries of eor/portal;
  // their stored sizes come from the archive, not from constants.
  const auto s1 = facts.entries[1].stored_size;  // eor/portal 0x1, 1000 bytes
  const auto s2 = facts.entries[3].stored_size;  // eor/portal 0x0200002A, 2000 bytes
  // Turns a byte count into the decimal word that the tokenized output holds.
  const auto str = [](std::uint64_t n) { return std::to_string(n); };

  std::ostringstream out;
  ASSERT_TRUE(qpk_tool::print_info(dir / "a.qpk", out).has_value());
  // eor/portal holds 0x1 (zstd, s1 stored), 0x5 (10 bytes stored raw) and 0x2A (zstd, s2), so its
  // uncompressed size is 1000+10+2000 = 3010 and 2 of them are pruned. Adding eor/cell's 10/10
  // gives a stored total of 20+s1+s2 and an uncompressed total of 3020. Type 0x01 groups 0x1 and
  // 0x5: 1010 bytes uncompressed, s1+10 stored.
  const std::vector<Tokens> expected = {
      {"archive", (dir / "a.qpk").string()},
      {"file", "size", str(facts.file_size), "bytes"},
      {"version", "2"},
      {"entries", "4"},
      {"index", "offset", str(facts.index_offset)},
      {"namespace", "table", "84", "bytes,", "2", "rows"},
      {},
      {"namespace", "entries", "pruned", "stored", "uncompressed", "ratio"},
      {"eor/cell", "1", "0", "10", "10", "1.000"},
      {"eor/portal", "3", "2", str(s1 + 10 + s2), "3010", ratio(3010, s1 + 10 + s2)},
      {"---"},
      {"total", "4", "2", str(20 + s1 + s2), "3020", ratio(3020, 20 + s1 + s2)},
      {},
      {"type", "entries", "pruned", "stored", "uncompressed", "ratio"},
      {"0x01", "2", "1", str(s1 + 10), "1010", ratio(1010, s1 + 10)},
      {"0x02", "1", "1", str(s2), "2000", ratio(2000, s2)},
      {"0xFD", "1", "0", "10", "10", "1.000"},
  };
  // On failure the whole output is printed, because token lists alone hide the layout.
  EXPECT_EQ(tokens_of(out.str()), expected) << out.str();

  // Columns are aligned: every line of a table, rule included, is as long as its header.
  const auto lines = lines_of(out.str());
  for (const auto& [first, last] : {std::pair(7, 11), std::pair(13, 16)}) {
    for (int i = first + 1; i <= last; ++i) {
      EXPECT_EQ(lines[i].size(), lines[first].size()) << lines[i];
    }
  }
}

TEST(QpkInspect, InfoAsJson) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  const auto facts = facts_of(dir / "a.qpk");
  const auto s1 = facts.entries[1].stored_size;
  const auto s2 = facts.entries[3].stored_size;
  std::ostringstream out;
  ASSERT_TRUE(qpk_tool::print_info_json(dir / "a.qpk", out).has_value());
  // head is taken by value and update adds the four counts next to its key, so the total row can
  // start from an empty object and have no key at all. Unlike the text table, the JSON carries no
  // ratio.
  const auto row = [](Json head, int entries, int pruned, std::uint64_t stored, int uncompressed) {
    head.update({{"entries", entries},
                 {"pruned", pruned},
                 {"stored", stored},
                 {"uncompressed", uncompressed}});
    return head;
  };
  // Sizes that depend on zstd come from the archive itself; the namespace table's 84 bytes and the
  // four entries are fixed by the sample.
  const Json expected = {
      {"archive", (dir / "a.qpk").string()},
      {"file_size", facts.file_size},
      {"header",
       {{"version", 2},
        {"entry_count", 4},
        {"index_offset", facts.index_offset},
        {"namespace_table_size", 84}}},
      {"namespaces",
       {row({{"namespace", "eor/cell"}}, 1, 0, 10, 10),
        row({{"namespace", "eor/portal"}}, 3, 2, s1 + 10 + s2, 3010)}},
      {"types",
       {row({{"file_type", "0x01"}}, 2, 1, s1 + 10, 1010),
        row({{"file_type", "0x02"}}, 1, 1, s2, 2000), row({{"file_type", "0xFD"}}, 1, 0, 10, 10)}},
      {"total", row(Json::object(), 4, 2, 20 + s1 + s2, 3020)}};
  // The whole output must parse as exactly one JSON line.
  EXPECT_EQ(json_lines_of(out.str()), std::vector<Json>{expected});
}

TEST(QpkInspect, InfoOfAnEmptyArchive) {
  ScratchDir dir;
  // Finishing a writer that was never given an entry yields a valid archive with no entries.
  auto writer = qpk::QpkStreamWriter::create(dir / "empty.qpk");
  ASSERT_TRUE(writer.has_value());
  // finish is called on an rvalue, so the writer is moved from and not used again.
  ASSERT_TRUE(std::move(*writer).finish().has_value());
  std::ostringstream out;
  ASSERT_TRUE(qpk_tool::print_info(dir / "empty.qpk", out).has_value());
  const auto tokens = tokens_of(out.str());
  ASSERT_EQ(tokens.size(), 12u) << out.str();
  // An empty namespace table still takes 4 bytes.
  EXPECT_EQ(tokens[5], (Tokens{"namespace", "table", "4", "bytes,", "0", "rows"}));
  // With zero stored bytes the ratio is "-", so no division by zero happens.
  EXPECT_EQ(tokens[9], (Tokens{"total", "0", "0", "0", "0", "-"}));
  EXPECT_EQ(tokens[11], (Tokens{"type", "entries", "pruned", "stored", "uncompressed", "ratio"}));
}

TEST(QpkInspect, ListsEntriesInIndexOrder) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  const auto facts = facts_of(dir / "a.qpk");
  const auto s1 = std::to_string(facts.entries[1].stored_size);
  const auto s2 = std::to_string(facts.entries[3].stored_size);

  std::ostringstream out;
  // An empty filter lists every entry; false selects the aligned text table.
  ASSERT_TRUE(qpk_tool::print_list(dir / "a.qpk", {}, false, out).has_value());
  // The flags column shows "-" for none and joins several flags with commas, zstd before pruned.
  const std::vector<Tokens> expected = {
      {"namespace", "id", "type", "size", "stored", "flags"},
      {"eor/cell", "0x00000009", "0xFD", "10", "10", "-"},
      {"eor/portal", "0x00000001", "0x01", "1000", s1, "zstd"},
      {"eor/portal", "0x00000005", "0x01", "10", "10", "pruned"},
      {"eor/portal", "0x0200002A", "0x02", "2000", s2, "zstd,pruned"},
  };
  EXPECT_EQ(tokens_of(out.str()), expected) << out.str();
  // The id column starts at the same place on every line.
  const auto lines = lines_of(out.str());
  for (const auto& line : lines) {
    // A header line is located by "id" and a row by its first "0x". No sample label contains "0x",
    // so that match is the id column.
    EXPECT_EQ(line.find(line == lines[0] ? "id" : "0x"), lines[0].find("id")) << line;
  }
}

TEST(QpkInspect, ListFilters) {
  struct Case {
    std::string_view ns;  // empty: any
    std::optional<std::uint32_t> type;
    std::vector<std::string> ids;  // of the listed entries, in order
  };
  // Namespace matching is exact, not by prefix, so "eor" matches nothing. When both filters are
  // given, an entry must pass both, which leaves eor/cell with type 0x01 empty.
  const Case cases[] = {
      {"eor/portal", std::nullopt, {"0x00000001", "0x00000005", "0x0200002A"}},
      {"", 0x01, {"0x00000001", "0x00000005"}},
      {"", 0xFD, {"0x00000009"}},
      {"eor/portal", 0x02, {"0x0200002A"}},
      {"eor/cell", 0x01, {}},
      {"eor/nowhere", std::nullopt, {}},
      {"eor", std::nullopt, {}},
  };
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      std::ostringstream out;
      // An empty case namespace leaves ns unset, meaning any namespace. The parser refuses an
      // empty namespace, so an empty string never reaches this filter.
      qpk_tool::ListFilter filter{.ns = {}, .type = c.type};
      if (!c.ns.empty()) filter.ns = std::string(c.ns);
      ASSERT_TRUE(qpk_tool::print_list(dir / "a.qpk", filter, json, out).has_value());
      std::vector<std::string> ids;
      for (const auto& line : lines_of(out.str())) {
        // Takes the first "0x" and the ten characters from there, whether the line is a text row
        // or a JSON object. This assumes the id is the first hex value on each line. at is npos on
        // the header, but the header is skipped before at is used.
        const auto at = line.find("0x");
        if (line.starts_with("namespace")) continue;
        ids.push_back(line.substr(at, 10));
      }
      EXPECT_EQ(ids, c.ids) << c.ns << " json=" << json << "\n" << out.str();
    }
  }
}

TEST(QpkInspect, ListsJsonLines) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  const auto facts = facts_of(dir / "a.qpk");
  const auto& e = facts.entries;
  std::ostringstream out;
  ASSERT_TRUE(qpk_tool::print_list(dir / "a.qpk", {}, true, out).has_value());
  // The parameter e shadows the outer reference, so each call describes the record it is given.
  // Offsets and sizes are read back from the archive, not written as constants.
  const auto entry = [](const qpk::QpkIndexEntry& e, std::string_view ns, std::string_view id,
                        std::string_view type, Json flags) {
    return Json{{"namespace", ns},
                {"file_id", id},
                {"file_type", type},
                {"uncompressed_size", e.uncompressed_size},
                {"stored_size", e.stored_size},
                {"data_offset", e.data_offset},
                {"flags", std::move(flags)}};
  };
  // An entry with no flags has an empty array, not a missing key.
  const std::vector<Json> expected = {
      entry(e[0], "eor/cell", "0x00000009", "0xFD", Json::array()),
      entry(e[1], "eor/portal", "0x00000001", "0x01", {"zstd"}),
      entry(e[2], "eor/portal", "0x00000005", "0x01", {"pruned"}),
      entry(e[3], "eor/portal", "0x0200002A", "0x02", {"zstd", "pruned"}),
  };
  EXPECT_EQ(json_lines_of(out.str()), expected);
  // Ties position 1, which other tests read as s1, to the sample's 1000-byte eor/portal entry 0x1.
  EXPECT_EQ(e[1].uncompressed_size, 1000u);
}

// A label may hold any byte but NUL: JSON gets it escaped (and U+FFFD for a byte
// that is not UTF-8), a table gets it quoted, so neither breaks a line or a column.
TEST(QpkInspect, EscapesOddNamespaces) {
  ScratchDir dir;
  // The label holds a quote, a backslash, control byte 0x01, a tab, a valid two-byte UTF-8
  // character and a lone 0xFF that is not UTF-8.
  const std::string odd = "a\"b\\c\x01\t\xC3\xA9\xFF";
  auto writer = qpk::QpkStreamWriter::create(dir / "odd.qpk");
  ASSERT_TRUE(writer.has_value());
  // Arguments are namespace, file id, file type and data: id 1, type 1, one byte.
  ASSERT_TRUE(writer->add(odd, 1, 1, Bytes{1}).has_value());
  ASSERT_TRUE(writer->add("with space", 2, 1, Bytes{2}).has_value());
  ASSERT_TRUE(writer->add("plain", 3, 1, Bytes{3}).has_value());
  ASSERT_TRUE(std::move(*writer).finish().has_value());

  std::ostringstream json;
  ASSERT_TRUE(qpk_tool::print_list(dir / "odd.qpk", {}, true, json).has_value());
  const auto json_lines = json_lines_of(json.str());
  // JSON output has no header line, so three entries give three lines.
  ASSERT_EQ(json_lines.size(), 3u) << json.str();
  // The byte that is not UTF-8 becomes U+FFFD; the rest comes back as it was.
  EXPECT_EQ(json_lines[0]["namespace"], "a\"b\\c\x01\t\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(json_lines[0]["file_id"], "0x00000001");
  // Entries come back ordered by label bytes ("a…" before "plain" before "with space"), not in the
  // order they were added.
  EXPECT_EQ(json_lines[1]["namespace"], "plain");
  EXPECT_EQ(json_lines[2]["namespace"], "with space");

  std::ostringstream text;
  ASSERT_TRUE(qpk_tool::print_list(dir / "odd.qpk", {}, false, text).has_value());
  const auto text_lines = lines_of(text.str());
  // The text table has a header line plus one line per entry.
  ASSERT_EQ(text_lines.size(), 4u) << text.str();
  EXPECT_TRUE(text_lines[1].starts_with(R"("a\"b\\c\u{1}\t)"
                                        "\xC3\xA9"
                                        R"(\xFF"  )"))
      << text_lines[1];
  // A label with nothing special in it is printed bare; a space alone is enough to make the label
  // quoted, as the next line shows.
  EXPECT_TRUE(text_lines[2].starts_with("plain  ")) << text_lines[2];
  EXPECT_TRUE(text_lines[3].starts_with(R"("with space"  )")) << text_lines[3];

  // The filter takes the label as it is stored.
  std::ostringstream filtered;
  // The filter is given the raw bytes, 0xFF included, not the U+FFFD form that JSON shows, and it
  // matches the one entry.
  ASSERT_TRUE(qpk_tool::print_list(dir / "odd.qpk", {.ns = odd, .type = {}}, true, filtered));
  EXPECT_EQ(lines_of(filtered.str()).size(), 1u);
}

TEST(QpkInspect, ExtractsEntriesByteExact) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  // Each sample entry is extracted twice: once to the stream and once to a file.
  for (const auto& entry : sample_entries()) {
    std::ostringstream out;
    // With no output path the entry's bytes go to the given stream.
    ASSERT_TRUE(
        qpk_tool::extract_entry(dir / "a.qpk", entry.ns, entry.file_id, {}, out).has_value());
    const std::string& got = out.str();
    EXPECT_EQ(Bytes(got.begin(), got.end()), entry.data) << entry.file_id;

    std::ostringstream silent;
    // Output files are named by the id as eight uppercase hex digits.
    const auto file = dir / fmt::format("{:08X}.bin", entry.file_id);
    // With an output path the data goes to that file and nothing is written to the stream.
    ASSERT_TRUE(qpk_tool::extract_entry(dir / "a.qpk", entry.ns, entry.file_id, file, silent));
    EXPECT_EQ(read_file(file), entry.data) << entry.file_id;
    EXPECT_TRUE(silent.str().empty());
  }
}

TEST(QpkInspect, ExtractFailures) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  write_damaged_sample_archive(dir / "damaged.qpk");

  struct Case {
    std::string_view name;
    std::filesystem::path archive;
    std::string_view ns;
    std::uint32_t file_id;
    std::filesystem::path output;
    std::string message;
    bool onto_archive = false;  // the output names the archive's own file
  };
  // Besides the spelling dir/./a.qpk, these links give two more paths to the same file. A hard
  // link shares no path text with the archive, so only a check of file identity can refuse it.
  std::filesystem::create_symlink(dir / "a.qpk", dir / "link.qpk");
  std::filesystem::create_hard_link(dir / "a.qpk", dir / "hard.qpk");
  // "same id, other namespace" shows that lookup uses namespace and id together. In the damaged
  // sample, entry 0x1's index records 999 bytes where its frame declares 1000.
  const Case cases[] = {
      {"missing entry", dir / "a.qpk", "eor/portal", 0x63, dir / "out.bin",
       "Entry eor/portal:0x00000063 not found in archive"},
      {"same id, other namespace", dir / "a.qpk", "eor/cell", 0x1, dir / "out.bin",
       "Entry eor/cell:0x00000001 not found in archive"},
      {"damaged frame", dir / "damaged.qpk", "eor/portal", 0x1, dir / "out.bin",
       "Corruption detected: entry eor/portal:0x00000001: zstd frame declares 1000 bytes, the "
       "index 999"},
      {"missing archive", dir / "none.qpk", "eor/portal", 0x1, dir / "out.bin",
       fmt::format("Failed to open file at {}: No such file or directory (os error 2)",
                   (dir / "none.qpk").string())},
      {"output onto the archive", dir / "a.qpk", "eor/portal", 0x1, dir / "." / "a.qpk",
       fmt::format("Failed to write {}: it is the archive being read",
                   (dir / "." / "a.qpk").string()),
       true},
      {"output a symbolic link to the archive", dir / "a.qpk", "eor/portal", 0x1, dir / "link.qpk",
       fmt::format("Failed to write {}: it is the archive being read", (dir / "link.qpk").string()),
       true},
      {"output a hard link to the archive", dir / "a.qpk", "eor/portal", 0x1, dir / "hard.qpk",
       fmt::format("Failed to write {}: it is the archive being read", (dir / "hard.qpk").string()),
       true},
      {"archive read through a symbolic link", dir / "link.qpk", "eor/portal", 0x1, dir / "a.qpk",
       fmt::format("Failed to write {}: it is the archive being read", (dir / "a.qpk").string()),
       true},
      {"output in a missing directory", dir / "a.qpk", "eor/portal", 0x1, dir / "no" / "out.bin",
       fmt::format("Failed to write {}: No such file or directory (os error 2)",
                   (dir / "no" / "out.bin").string())},
  };
  // Snapshot of the archive to prove that no case, including writing onto it through another name,
  // changes its bytes.
  const Bytes archive = read_file(dir / "a.qpk");
  for (const auto& c : cases) {
    std::ostringstream out;
    const auto extracted = qpk_tool::extract_entry(c.archive, c.ns, c.file_id, c.output, out);
    ASSERT_FALSE(extracted.has_value()) << c.name;
    EXPECT_EQ(extracted.error().message(), c.message) << c.name;
    // A failed extraction prints nothing to the stream.
    EXPECT_TRUE(out.str().empty()) << c.name;
    // Nothing is left that could pass for the entry's data, and the archive is untouched.
    if (!c.onto_archive) {
      // No output file is left behind, not even after the damaged frame has begun to decode. The
      // onto-archive cases are skipped because their path names the existing archive.
      EXPECT_FALSE(std::filesystem::exists(c.output)) << c.name;
    }
    EXPECT_EQ(read_file(dir / "a.qpk"), archive) << c.name;
  }
}

TEST(QpkInspect, Verifies) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  const Bytes good = read_file(dir / "a.qpk");
  const auto facts = facts_of(dir / "a.qpk");
  // Index records are 60 bytes each; for example record(2) is index_offset + 120.
  const auto record = [&](std::size_t i) { return facts.index_offset + 60 * i; };

  write_unfinished_archive(dir / "unfinished.qpk");
  write_damaged_sample_archive(dir / "frame.qpk");
  Bytes several = good;
  // Byte 56 of a record holds its flags, and 0x02 is reported as unknown.
  several[record(0) + 56] = 0x02;                           // unknown flag
  // The u64 at offset 40 is the data offset. 2^40 = 1099511627776 appears in the message next to
  // the entry's 10 stored bytes.
  put<std::uint64_t>(several, record(2) + 40, 1ull << 40);  // data far outside
  // The u32 at offset 48 is the size the index records for entry 0x2A, compared with the 2000 its
  // frame declares.
  put<std::uint32_t>(several, record(3) + 48, 2001);        // frame size disagrees
  write_file(dir / "several.qpk", several);

  struct Case {
    std::string_view name;
    bool intact;
    std::vector<std::string> lines;
  };
  const auto path = [&](std::string_view name) { return (dir / name).string(); };
  // Problems are listed one per line in record order, followed by a count line, so verification
  // goes on past the first problem. The data region starts at 24 and ends 84 bytes, the namespace
  // table's size, before the index.
  const Case cases[] = {
      {"a.qpk",
       true,
       {path("a.qpk") + ": OK, 4 entries in 2 namespaces, 3020 bytes of data",
        "Checked: the structure is intact and every frame decodes to its recorded size. The "
        "format carries no checksums, so a change inside a frame can pass."}},
      {"frame.qpk",
       false,
       {"Corruption detected: entry eor/portal:0x00000001: zstd frame declares 1000 bytes, the "
        "index 999",
        path("frame.qpk") + ": 1 problem found"}},
      {"unfinished.qpk",
       false,
       {"Corruption detected: unfinished archive: the header is still the provisional one written "
        "before the first entry (index offset 0); the conversion that wrote it did not finish",
        path("unfinished.qpk") + ": 1 problem found"}},
      {"several.qpk",
       false,
       {"Corruption detected: index record 0 (eor/cell:0x00000009): unknown flags 0x02",
        fmt::format("Corruption detected: index record 2 (eor/portal:0x00000005): stored bytes "
                    "1099511627776+10 lie outside the data region [24, {})",
                    facts.index_offset - 84),
        "Corruption detected: entry eor/portal:0x0200002A: zstd frame declares 2000 bytes, the "
        "index 2001",
        path("several.qpk") + ": 3 problems found"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // The value says whether the archive is intact. Damage is reported as problem lines, not as an
    // error.
    const auto verified = qpk_tool::verify_archive(dir / c.name, out);
    ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message();
    EXPECT_EQ(*verified, c.intact) << c.name;
    EXPECT_EQ(lines_of(out.str()), c.lines) << c.name;
  }

  std::ostringstream out;
  // A file that cannot be opened is an error rather than "not intact", and nothing is printed.
  const auto missing = qpk_tool::verify_archive(dir / "none.qpk", out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to open file at " + path("none.qpk") +
                                           ": No such file or directory (os error 2)");
  EXPECT_TRUE(out.str().empty());
}

TEST(QpkInspect, VerifiesAsJsonLines) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  write_damaged_sample_archive(dir / "frame.qpk");
  write_unfinished_archive(dir / "unfinished.qpk");
  // Builds the closing summary object that verify's JSON output ends with, holding the archive
  // path and counts.
  const auto summary = [&](std::string_view name, bool intact, int problems, int namespaces,
                           int entries, int compressed, int bytes) {
    return Json{{"summary",
                 {{"archive", (dir / name).string()},
                  {"intact", intact},
                  {"problems", problems},
                  {"namespaces", namespaces},
                  {"entries", entries},
                  {"compressed_entries", compressed},
                  {"data_bytes", bytes}}}};
  };
  // The damaged archive still opens, because only its frame disagrees with the index, so its
  // offsets and sizes can be read back.
  const auto facts = facts_of(dir / "frame.qpk");
  // The entry is described as the index records it, so uncompressed_size is 999 here.
  Json damaged_entry = {{"namespace", "eor/portal"},
                        {"file_id", "0x00000001"},
                        {"file_type", "0x01"},
                        {"uncompressed_size", 999},  // the index's word, which the frame denies
                        {"stored_size", facts.entries[1].stored_size},
                        {"data_offset", facts.entries[1].data_offset},
                        {"flags", {"zstd"}}};
  struct Case {
    std::string_view name;
    bool intact;
    std::vector<Json> lines;
  };
  // For frame.qpk, data_bytes is 10+10+2000 = 2020, leaving out the entry whose frame failed,
  // while compressed_entries still counts it. An unfinished archive's problem names no entry and
  // all its counts are zero.
  const Case cases[] = {
      {"a.qpk", true, {summary("a.qpk", true, 0, 2, 4, 2, 3020)}},
      {"frame.qpk",
       false,
       {{{"problem",
          "Corruption detected: entry eor/portal:0x00000001: zstd frame declares 1000 bytes, "
          "the index 999"},
         {"entry", damaged_entry}},
        summary("frame.qpk", false, 1, 2, 4, 2, 2020)}},
      {"unfinished.qpk",
       false,
       {{{"problem",
          "Corruption detected: unfinished archive: the header is still the provisional one "
          "written before the first entry (index offset 0); the conversion that wrote it did "
          "not finish"},
         {"entry", nullptr}},
        summary("unfinished.qpk", false, 1, 0, 0, 0, 0)}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const auto verified = qpk_tool::verify_archive_json(dir / c.name, out);
    ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message();
    EXPECT_EQ(*verified, c.intact) << c.name;
    EXPECT_EQ(json_lines_of(out.str()), c.lines) << c.name;
  }
}

// Every byte of the sample inverted in turn: each command ends with its output or a
// clear error, and verify calls an archive intact only when the others can read it.
TEST(QpkInspect, SurvivesEveryInvertedByte) {
  ScratchDir dir;
  write_sample_archive(dir / "a.qpk");
  const Bytes good = read_file(dir / "a.qpk");
  // Every byte is inverted once, header, data, namespace table and index alike.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bytes = good;
    // XOR with 0xFF flips all eight bits of the byte.
    bytes[i] ^= 0xFF;
    write_file(dir / "damaged.qpk", bytes);
    std::ostringstream out;
    // All three commands write into one stream. Only their outcomes are checked, not what they
    // print.
    const auto info = qpk_tool::print_info(dir / "damaged.qpk", out);
    const auto list = qpk_tool::print_list(dir / "damaged.qpk", {}, true, out);
    const auto verified = qpk_tool::verify_archive(dir / "damaged.qpk", out);
    // Verify must end with a verdict on any damage to an existing file, never with an error.
    ASSERT_TRUE(verified.has_value()) << i << ": " << verified.error().message();
    // Info and list must agree on whether the archive can be read at all.
    EXPECT_EQ(info.has_value(), list.has_value()) << i;
    // An archive that cannot be read gets a message that is not empty, and verify must not call it
    // intact.
    if (!info) {
      EXPECT_FALSE(info.error().message().empty()) << i;
      EXPECT_FALSE(*verified) << i;
    }
    // An intact archive gives every entry it lists (its ids may differ from the sample's).
    if (*verified) {
      // Ids and labels are taken from the damaged archive itself, since a flipped byte in the
      // index can change them.
      const auto reader = qpk::QpkReader::open(dir / "damaged.qpk");
      ASSERT_TRUE(reader.has_value()) << i;
      for (const auto& entry : reader->entries()) {
        std::ostringstream data;
        const auto extracted =
            qpk_tool::extract_entry(dir / "damaged.qpk", entry.ns.label(), entry.file_id, {}, data);
        EXPECT_TRUE(extracted.has_value()) << i << ": " << extracted.error().message();
        // Each extraction must give exactly as many bytes as the index records.
        EXPECT_EQ(data.str().size(), entry.uncompressed_size) << i;
      }
    }
  }
}

// The command line → the command; help, version and usage errors → the exit status,
// printed by the parser to the right stream.
TEST(QpkInspect, ParsesCommandLines) {
  const auto parse = [](std::vector<const char*> args, std::ostringstream& out,
                        std::ostringstream& err) {
    // The program name goes first, as argv[0].
    args.insert(args.begin(), "qpk");
    // The result holds the parsed command, or the exit status when the parser has already printed
    // help, a version or a usage error.
    return qpk_tool::parse_command_line(static_cast<int>(args.size()), args.data(), out, err);
  };

  struct Refused {
    std::vector<const char*> args;
    int status;
    std::string_view printed;  // a part of what the parser printed
  };
  // Status 0 (help, version) prints to out and status 2 (usage errors) prints to err. Ids are hex
  // even without 0x: "100000000" is 2^32, one past the u32 range. A 33-character label is refused,
  // and --summary is accepted only by diff.
  const Refused refused[] = {
      {{"--help"}, 0, "Usage: qpk [OPTIONS] SUBCOMMAND"},
      {{"list", "-h"}, 0, "Usage: qpk list [OPTIONS] ARCHIVE"},
      {{"-V"}, 0, "qpk 0.1.0\n"},
      {{"--version"}, 0, "qpk 0.1.0\n"},
      {{}, 2, "A subcommand is required"},
      {{"unpack", "a.qpk"}, 2, "The following arguments were not expected: unpack a.qpk"},
      {{"info"}, 2, "ARCHIVE is required"},
      {{"info", "a.qpk", "b.qpk"}, 2, "b.qpk"},
      {{"list", "a.qpk", "--type", "0x1_0"},
       2,
       R"(invalid hex u32 "0x1_0": invalid digit found in string)"},
      {{"list", "a.qpk", "--namespace", ""}, 2, "Invalid namespace"},
      {{"list", "a.qpk", "--jsn"}, 2, "--jsn"},
      {{"extract", "a.qpk", "eor/portal"}, 2, "ID is required"},
      {{"extract", "a.qpk", "eor/portal", "100000000"}, 2, "number too large to fit"},
      {{"extract", "a.qpk", "0123456789abcdef0123456789abcdef0", "1"}, 2, "Invalid namespace"},
      {{"verify", "a.qpk", "--summary"}, 2, "--summary"},
      {{"diff", "a.qpk"}, 2, "NEW is required"},
  };
  for (const auto& c : refused) {
    std::ostringstream out, err;
    const auto parsed = parse(c.args, out, err);
    // Names the case by its first argument in failure messages.
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_FALSE(parsed.has_value()) << shown;
    EXPECT_EQ(parsed.error(), c.status) << shown;
    // The stream that must hold the text depends on the status, and the other stream must stay
    // empty.
    const std::string& printed = c.status == 0 ? out.str() : err.str();
    const std::string& silent = c.status == 0 ? err.str() : out.str();
    EXPECT_NE(printed.find(c.printed), std::string::npos) << shown << ": " << printed;
    EXPECT_TRUE(silent.empty()) << shown << ": " << silent;
    // A usage error comes with the usage.
    if (c.status == 2) {
      EXPECT_NE(printed.find("Usage: qpk"), std::string::npos) << printed;
    }
  }

  std::ostringstream out, err;
  const auto list =
      parse({"list", "a.qpk", "-t", "fd", "--namespace", "eor/cell", "--json"}, out, err);
  ASSERT_TRUE(list.has_value()) << err.str();
  // std::get throws std::bad_variant_access if the parser chose another command.
  const auto& l = std::get<qpk_tool::ListOptions>(*list);
  EXPECT_EQ(l.archive, "a.qpk");
  EXPECT_EQ(l.filter.ns, "eor/cell");
  EXPECT_EQ(l.filter.type, 0xFDu);
  EXPECT_TRUE(l.json);

  // Without options, both filters stay unset and the output is the text table.
  const auto plain = parse({"list", "a.qpk"}, out, err);
  ASSERT_TRUE(plain.has_value()) << err.str();
  const auto& p = std::get<qpk_tool::ListOptions>(*plain);
  EXPECT_EQ(p.filter.ns, std::nullopt);
  EXPECT_EQ(p.filter.type, std::nullopt);
  EXPECT_FALSE(p.json);

  const auto extract =
      parse({"extract", "a.qpk", "eor/portal", "0x0200002a", "-o", "x.bin"}, out, err);
  ASSERT_TRUE(extract.has_value()) << err.str();
  const auto& e = std::get<qpk_tool::ExtractOptions>(*extract);
  EXPECT_EQ(e.archive, "a.qpk");
  EXPECT_EQ(e.ns, "eor/portal");
  EXPECT_EQ(e.file_id, 0x0200002Au);
  EXPECT_EQ(e.output, "x.bin");

  const auto to_stdout = parse({"extract", "a.qpk", "eor/portal", "2A"}, out, err);
  ASSERT_TRUE(to_stdout.has_value()) << err.str();
  EXPECT_EQ(std::get<qpk_tool::ExtractOptions>(*to_stdout).file_id, 0x2Au);
  // Without -o the output stays unset, which extract_entry takes as writing to the stream.
  EXPECT_EQ(std::get<qpk_tool::ExtractOptions>(*to_stdout).output, std::nullopt);

  for (const auto* name : {"info", "verify"}) {
    const auto parsed = parse({name, "a.qpk"}, out, err);
    ASSERT_TRUE(parsed.has_value()) << name << ": " << err.str();
    // The parsed variant holds InfoOptions at index 0 and VerifyOptions at index 3.
    EXPECT_EQ(parsed->index(), std::string_view(name) == "info" ? 0u : 3u);
    const auto json = parse({name, "a.qpk", "--json"}, out, err);
    ASSERT_TRUE(json.has_value()) << name << ": " << err.str();
    EXPECT_TRUE(std::string_view(name) == "info" ? std::get<qpk_tool::InfoOptions>(*json).json
                                                 : std::get<qpk_tool::VerifyOptions>(*json).json);
  }

  const auto diff =
      parse({"diff", "old.qpk", "new.qpk", "-n", "eor/cell", "-t", "0xfd", "--json", "--summary"},
            out, err);
  ASSERT_TRUE(diff.has_value()) << err.str();
  const auto& d = std::get<qpk_tool::DiffOptions>(*diff);
  EXPECT_EQ(d.old_archive, "old.qpk");
  EXPECT_EQ(d.new_archive, "new.qpk");
  EXPECT_EQ(d.filter.ns, "eor/cell");
  EXPECT_EQ(d.filter.type, 0xFDu);
  EXPECT_TRUE(d.json);
  EXPECT_TRUE(d.summary_only);
  const auto plain_diff = parse({"diff", "old.qpk", "new.qpk"}, out, err);
  ASSERT_TRUE(plain_diff.has_value()) << err.str();
  const auto& pd = std::get<qpk_tool::DiffOptions>(*plain_diff);
  EXPECT_EQ(pd.filter.ns, std::nullopt);
  EXPECT_EQ(pd.filter.type, std::nullopt);
  EXPECT_FALSE(pd.json || pd.summary_only);
  // out and err were shared by every successful parse above, so none of them may have printed
  // anything.
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(err.str().empty());
}

}  // namespace
