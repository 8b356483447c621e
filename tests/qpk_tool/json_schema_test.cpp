// Every JSON that the qpk program and its server write, validated against the
// schemas in docs/schema by a real parser and validator (Python's json and
// jsonschema): each command and route, on an archive whose namespace labels hold a
// quote, a backslash, a control character and a byte that is not UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/binary.hpp"
#include "qpk/writer.hpp"
#include "testing/process.hpp"
#include "testing/sample_archive.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/server_process.hpp"

namespace {

using common::Bytes;
using testing_support::ScratchDir;

constexpr const char* kQpk = DAT2QPK_BINARY_DIR "/qpk";
constexpr const char* kPython = "/usr/bin/python3";
const std::filesystem::path kSource = DAT2QPK_SOURCE_DIR;

// Labels that a hand-made JSON writer gets wrong.
const std::string kQuoted = "say \"hi\"";
const std::string kBackslash = "back\\slash";
const std::string kControl = std::string("bell\x07") + "tab\t";
const std::string kNotUtf8 = "caf\xC3\xA9\xFF";

// Two versions of an archive with odd labels: the second drops one entry, adds one,
// and changes the data of a third, so that a diff has every kind of line.
void write_odd_archives(const std::filesystem::path& before, const std::filesystem::path& after) {
  for (const bool second : {false, true}) {
    auto writer = qpk::QpkStreamWriter::create(second ? after : before);
    ASSERT_TRUE(writer.has_value());
    const Bytes big(3000, 7);
    ASSERT_TRUE(writer->add(kQuoted, 1, 0x01, big).has_value());
    ASSERT_TRUE(writer->add_pruned(kBackslash, 2, 0x02, Bytes{1, 2, 3}).has_value());
    ASSERT_TRUE(writer->add(kControl, second ? 4 : 3, 0xFD, Bytes{4}).has_value());
    ASSERT_TRUE(writer->add(kNotUtf8, 0x0100001A, 0x0F, second ? Bytes{6} : Bytes{5}).has_value());
    ASSERT_TRUE(std::move(*writer).finish().has_value());
  }
}

// What a response's body is: after the header block.
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text)
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

// Validates `lines` against docs/schema/`schema` → the validator's complaints, empty
// when every line is valid. The validator says "line N: ..." for each invalid line
// and exits 1; any other status is a fault of the check itself.
std::string complaints(const ScratchDir& dir, std::string_view schema, const std::string& lines) {
  static int count = 0;
  const auto file = dir / fmt::format("output-{}.jsonl", count++);
  testing_support::write_file(file, Bytes(lines.begin(), lines.end()));
  const auto run =
      testing_support::run_program(kPython,
                                   {(kSource / "tests/qpk_tool/validate_json_lines.py").string(),
                                    (kSource / "docs/schema" / schema).string(), file.string()},
                                   {}, dir.path());
  if (run.status == 0) return "";
  return fmt::format("status {}: {}{}", run.status, run.out, run.err);
}

TEST(JsonSchemas, EveryCommandAndRouteMatchesItsSchema) {
  ScratchDir dir;
  const auto before = dir / "before.qpk";
  const auto after = dir / "after.qpk";
  write_odd_archives(before, after);
  testing_support::write_damaged_sample_archive(dir / "damaged.qpk");
  const std::string missing = (dir / "missing.qpk").string();

  struct CommandCase {
    std::vector<std::string> args;
    int status;
    std::string_view schema;
  };
  const CommandCase commands[] = {
      {{"info", "--json", before.string()}, 0, "info.schema.json"},
      {{"list", "--json", before.string()}, 0, "list.schema.json"},
      {{"list", "--json", "--namespace", kNotUtf8, before.string()}, 0, "list.schema.json"},
      {{"verify", "--json", before.string()}, 0, "verify.schema.json"},
      {{"verify", "--json", (dir / "damaged.qpk").string()}, 1, "verify.schema.json"},
      {{"diff", "--json", before.string(), after.string()}, 1, "diff.schema.json"},
      {{"diff", "--json", "--summary", before.string(), before.string()}, 0, "diff.schema.json"},
      {{"info", "--json", missing}, 1, "error.schema.json"},
      {{"list", "--json", missing}, 1, "error.schema.json"},
      {{"verify", "--json", missing}, 1, "error.schema.json"},
      {{"diff", "--json", before.string(), missing}, 2, "error.schema.json"},
  };
  for (const auto& c : commands) {
    const std::string shown = fmt::format("qpk {}", fmt::join(c.args, " "));
    const auto run = testing_support::run_program(kQpk, c.args, {}, dir.path());
    EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
    EXPECT_EQ(complaints(dir, c.schema, run.out), "") << shown;
  }

  testing_support::ServerProcess server(kQpk, before);
  ASSERT_TRUE(server.started());
  struct RouteCase {
    std::string target;
    int status;
    std::string_view schema;
  };
  const RouteCase routes[] = {
      {"/api/info", 200, "info.schema.json"},
      {"/api/entries", 200, "entries-page.schema.json"},
      {"/api/entries?namespace=" + percent_encoded(kQuoted) + "&limit=1", 200,
       "entries-page.schema.json"},
      {"/api/entries/" + percent_encoded(kNotUtf8) + "/0100001A.json", 200, "entry.schema.json"},
      {"/api/entries/" + percent_encoded(kControl) + "/3.json", 200, "entry.schema.json"},
      {"/api/entries/" + percent_encoded(kQuoted) + "/99.json", 404, "error.schema.json"},
      {"/api/entries?limit=x", 400, "error.schema.json"},
      {"/api/entries/" + percent_encoded(kBackslash) + "/zz", 400, "error.schema.json"},
      {"/nowhere", 404, "error.schema.json"},
  };
  for (const auto& c : routes) {
    const std::string response = testing_support::raw_http(
        server.port(),
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", c.target));
    EXPECT_TRUE(response.starts_with(fmt::format("HTTP/1.1 {} ", c.status)))
        << c.target << "\n"
        << response.substr(0, 200);
    EXPECT_EQ(complaints(dir, c.schema, body_of(response)), "") << c.target;
  }
}

// The validator can fail: a record of another shape is refused, so the test above
// proves something.
TEST(JsonSchemas, RefuseWhatTheyDoNotDescribe) {
  ScratchDir dir;
  const std::pair<std::string_view, std::string> wrong[] = {
      {"list.schema.json",
       R"({"namespace":"a","file_id":1,"file_type":"0x01","uncompressed_size":1,)"
       R"("stored_size":1,"data_offset":24,"flags":[]})"
       "\n"},
      {"list.schema.json", R"({"namespace":"a","id":"0x00000001"})"
                           "\n"},
      {"error.schema.json", "{\"error\":\"x\"}\nnot json\n"},
      {"diff.schema.json", R"({"change":"added","namespace":"a","file_id":"0x00000001"})"
                           "\n"},
  };
  for (const auto& [schema, lines] : wrong) {
    EXPECT_TRUE(complaints(dir, schema, lines).starts_with("status 1: line "))
        << schema << ": " << lines << "\n"
        << complaints(dir, schema, lines);
  }
}

}  // namespace
