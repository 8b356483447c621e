// `qpk serve` over real HTTP on a loopback port: the archive's bytes with ranges
// and validators, the JSON endpoints, entry data, entries as GLB scenes, the error
// statuses, the limits
// on requests, and how it starts and stops.

#include <gtest/gtest.h>
#include <httplib.h>
#include <tiny_gltf.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dat/file_type/setup_model.hpp"
#include "datgen/asset_builders.hpp"
#include "qpk/reader.hpp"
#include "qpk/writer.hpp"
#include "qpk_tool/serve/request_pieces.hpp"
#include "testing/json_lines.hpp"
#include "testing/multipart.hpp"
#include "testing/process.hpp"
#include "testing/sample_archive.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/server_process.hpp"

namespace {

using common::Bytes;
using Json = nlohmann::json;
using qpk_tool::serve::MAX_RANGES;
using testing_support::multipart_parts;
using testing_support::raw_http;
using testing_support::read_file;
using testing_support::sample_entries;
using testing_support::ScratchDir;
using testing_support::ServerProcess;

// Adjacent string literals join, so this is the build directory's path with "/qpk" appended. Every
// test runs that executable as its own process and talks to it over loopback; none calls the
// server code in-process.
constexpr const char* kQpk = DAT2QPK_BINARY_DIR "/qpk";

// Copies each char of an httplib body into Bytes, so bodies compare directly against the archive
// file's bytes with EXPECT_EQ.
Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A server on the sample archive, with a client for it.
struct SampleServer : testing_support::SampleArchiveServer {
  // Passes the binary to the sample-archive fixture, which provides `server`, `file`, `archive`
  // and `dir` for the tests below.
  SampleServer() : SampleArchiveServer(kQpk) {}
  // Base classes are constructed before members, so `server` already exists when this initializer
  // reads its port.
  httplib::Client client{"127.0.0.1", server.port()};
};

// The status code of a raw response ("HTTP/1.1 404 Not Found ..." → 404).
int status_of(const std::string& response) {
  // Anything that is not an HTTP/1.x status line gives -1, so a closed or empty reply fails the
  // status checks instead of parsing as a number.
  if (!response.starts_with("HTTP/1.")) return -1;
  // Offset 9 skips "HTTP/1.1 " (eight characters and a space); atoi stops at the next space, so
  // "HTTP/1.1 404 Not Found" gives 404.
  return std::atoi(response.c_str() + 9);
}

// Returns everything after the blank line that ends the headers, or "" when the reply has no such
// line.
std::string body_of(const std::string& response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : response.substr(head_end + 4);
}

// Each case sends one Range header, or none, and checks the status, the bytes, Content-Length and
// Content-Range against the file on disk.
TEST(QpkServe, ArchiveRanges) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  // Unsigned 64-bit size. The cases below subtract up to 100 from it, so the sample file must be
  // at least 100 bytes long.
  const std::uint64_t size = s.file.size();
  // Copies bytes [first, first + length) of the file. The casts are needed because iterator
  // offsets are signed.
  const auto slice = [&](std::uint64_t first, std::uint64_t length) {
    return Bytes(s.file.begin() + static_cast<std::ptrdiff_t>(first),
                 s.file.begin() + static_cast<std::ptrdiff_t>(first + length));
  };
  struct Case {
    std::string range;  // empty: no Range header
    int status;
    std::uint64_t first;
    std::uint64_t length;
  };
  // Worked example: "bytes=-100" on a file of size S expects first S-100 and length 100.
  // "bytes=5-(S+1000)" is clipped to 5..S-1, length S-5. "bytes=-0" asks for a suffix of zero
  // bytes, which no file can satisfy, so it gets 416.
  const Case cases[] = {
      {"", 200, 0, size},
      {"bytes=0-23", 206, 0, 24},                                          // the header
      {fmt::format("bytes={}-{}", size - 1, size - 1), 206, size - 1, 1},  // the last byte
      {"bytes=10-", 206, 10, size - 10},
      {"bytes=-100", 206, size - 100, 100},                        // a suffix
      {"bytes=-99999999", 206, 0, size},                           // a suffix longer than the file
      {fmt::format("bytes=5-{}", size + 1000), 206, 5, size - 5},  // an end past the end
      {fmt::format("bytes=0-1,{}-", size), 206, 0, 2},             // one satisfiable of several
      {"lines=1-2", 200, 0, size},                                 // another unit: the whole
      {"bytes=5-3", 200, 0, size},                                 // reversed: the whole
      {fmt::format("bytes={}-", size), 416, 0, 0},                 // a start past the end
      {fmt::format("bytes={}-{}", size + 10, size + 20), 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // An empty `range` means no Range header is sent at all, not an empty one.
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const auto got = s.client.Get("/archive.qpk", headers);
    ASSERT_TRUE(got) << c.range;
    EXPECT_EQ(got->status, c.status) << c.range;
    // Accept-Ranges is expected on every reply, including 200 and 416.
    EXPECT_EQ(got->get_header_value("Accept-Ranges"), "bytes") << c.range;
    if (c.status == 416) {
      EXPECT_EQ(got->get_header_value("Content-Range"), fmt::format("bytes */{}", size)) << c.range;
      continue;
    }
    // For 200 cases, first is 0 and length is the size, so the whole file is compared.
    EXPECT_EQ(bytes_of(got->body), slice(c.first, c.length)) << c.range;
    EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(c.length)) << c.range;
    // Content-Range uses an inclusive last byte: "bytes=0-23" gives first 0 and length 24, so
    // "bytes 0-23/S" is first + length - 1.
    if (c.status == 206) {
      EXPECT_EQ(got->get_header_value("Content-Range"),
                fmt::format("bytes {}-{}/{}", c.first, c.first + c.length - 1, size))
          << c.range;
    } else {
      // A full 200 reply must not carry a Content-Range.
      EXPECT_FALSE(got->has_header("Content-Range")) << c.range;
    }
  }
}

// Several ranges in one request, as nginx answers them: 206 with a multipart body
// of one part a range, in the order asked; or the whole file when the request asks
// too much; or 416 when no range lies in the file.
TEST(QpkServe, ArchiveSeveralRanges) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  const std::uint64_t size = s.file.size();
  // One byte per range only fits if the file has more bytes than the cap. This is what lets
  // MAX_RANGES + 1 one-byte ranges all lie inside the file.
  ASSERT_GT(size, MAX_RANGES);
  // Builds comma-joined one-byte ranges: count 3 gives "bytes=0-0,1-1,2-2".
  const auto one_byte_ranges = [](std::uint64_t count) {
    std::string header = "bytes=0-0";
    for (std::uint64_t at = 1; at < count; ++at)
      header += fmt::format(",{}-{}", at, at);
    return header;
  };
  // The expected parts for one_byte_ranges(MAX_RANGES): (0,1), (1,1) and so on, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> every_byte;
  for (std::uint64_t at = 0; at < MAX_RANGES; ++at)
    every_byte.emplace_back(at, 1);
  struct Case {
    std::string range;
    int status;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // first and length of each
  };
  // Unsatisfiable ranges are dropped and the rest are kept in request order: "0-3,S-,8-9,-0" gives
  // parts (0,4) and (8,2). The byte totals set the boundary. "0-9,10-" sums to exactly S and stays
  // 206, while "0-(S-1),0-0" sums to S+1 and "0-,0-" to 2S, and both fall back to 200.
  const Case cases[] = {
      {"bytes=0-23,100-199", 206, {{0, 24}, {100, 100}}},
      {"bytes=100-199,0-23,150-160", 206, {{100, 100}, {0, 24}, {150, 11}}},
      {"bytes=-10,0-3", 206, {{size - 10, 10}, {0, 4}}},
      {fmt::format("bytes=0-3,{}-,8-9,-0", size), 206, {{0, 4}, {8, 2}}},
      {"bytes=0-9,10-", 206, {{0, 10}, {10, size - 10}}},  // the whole file, no more
      {one_byte_ranges(MAX_RANGES), 206, every_byte},
      // More ranges than the cap, more bytes than the file, a malformed range:
      // the whole file.
      {one_byte_ranges(MAX_RANGES + 1), 200, {}},
      {"bytes=0-,0-", 200, {}},
      {fmt::format("bytes=0-{},0-0", size - 1), 200, {}},
      {"bytes=0-1,x-2", 200, {}},
      {fmt::format("bytes={}-,{}-{},-0", size, size + 5, size + 9), 416, {}},
  };
  for (const auto& c : cases) {
    // The label is cut to 60 characters because the one-byte-range header grows with MAX_RANGES.
    const std::string label = c.range.substr(0, 60);
    const auto got = s.client.Get("/archive.qpk", {{"Range", c.range}});
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got->status, c.status) << label;
    // Content-Length must equal the bytes actually sent in every case, multipart bodies included.
    EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(got->body.size())) << label;
    if (c.status == 416) {
      EXPECT_EQ(got->get_header_value("Content-Range"), fmt::format("bytes */{}", size)) << label;
      continue;
    }
    if (c.status == 200) {
      EXPECT_EQ(bytes_of(got->body), s.file) << label;
      EXPECT_FALSE(got->has_header("Content-Range")) << label;
      continue;
    }
    // A multipart 206 puts a range on each part, never a top-level Content-Range.
    EXPECT_FALSE(got->has_header("Content-Range")) << label;
    EXPECT_FALSE(got->get_header_value("ETag").empty()) << label;
    // Splits the body on the boundary named in Content-Type. On failure, error() explains why.
    const auto parts = multipart_parts(got->get_header_value("Content-Type"), got->body);
    ASSERT_TRUE(parts.has_value()) << label << ": " << parts.error();
    ASSERT_EQ(parts->size(), c.parts.size()) << label;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const auto& part = (*parts)[i];
      const auto [first, length] = c.parts[i];
      EXPECT_EQ(part.content_type, "application/octet-stream") << label << " part " << i;
      EXPECT_EQ(part.first, first) << label << " part " << i;
      // `last` is inclusive, like the Content-Range of the single-range test.
      EXPECT_EQ(part.last, first + length - 1) << label << " part " << i;
      EXPECT_EQ(part.total, size) << label << " part " << i;
      EXPECT_EQ(bytes_of(part.bytes),
                Bytes(s.file.begin() + static_cast<std::ptrdiff_t>(first),
                      s.file.begin() + static_cast<std::ptrdiff_t>(first + length)))
          << label << " part " << i;
    }
  }

  // HEAD: the headers of the GET, its length included, and no body.
  const httplib::Headers several = {{"Range", "bytes=0-23,100-199"}};
  // GET and HEAD are two separate requests with the same Range, so each builds its own multipart
  // reply.
  const auto get = s.client.Get("/archive.qpk", several);
  const auto head = s.client.Head("/archive.qpk", several);
  ASSERT_TRUE(get);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->body, "");
  // The HEAD length must equal the GET body's length even though their boundaries differ (checked
  // below). This holds only if every boundary has the same length.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size()));
  EXPECT_TRUE(head->get_header_value("Content-Type").starts_with("multipart/byteranges; boundary="))
      << head->get_header_value("Content-Type");
  // Each reply has a boundary of its own.
  EXPECT_NE(head->get_header_value("Content-Type"), get->get_header_value("Content-Type"));

  // Ranges of another version would splice two versions: without a matching
  // validator, the whole file; a client that holds this version, nothing.
  const std::string etag = get->get_header_value("ETag");
  // Each case pairs a validator header with the status it should produce for the range
  // "bytes=0-3,8-9".
  struct Validated {
    std::string name;
    std::string value;
    int status;
  };
  // The current ETag in If-Range keeps the ranges. Any other tag or date returns the whole file.
  // If-None-Match with the current tag gives 304 even though a Range is present.
  const Validated validated[] = {
      {"If-Range", etag, 206},
      {"If-Range", "\"0-0\"", 200},
      {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT", 200},
      {"If-None-Match", etag, 304},
  };
  for (const auto& v : validated) {
    // Two ranges are sent, so a 206 here is multipart with two parts, as checked below.
    const auto got = s.client.Get("/archive.qpk", {{"Range", "bytes=0-3,8-9"}, {v.name, v.value}});
    ASSERT_TRUE(got) << v.name << ": " << v.value;
    EXPECT_EQ(got->status, v.status) << v.name << ": " << v.value;
    if (v.status == 200) {
      EXPECT_EQ(bytes_of(got->body), s.file) << v.name << ": " << v.value;
    }
    if (v.status == 304) {
      EXPECT_EQ(got->body, "") << v.name << ": " << v.value;
    }
    if (v.status == 206) {
      const auto parts = multipart_parts(got->get_header_value("Content-Type"), got->body);
      ASSERT_TRUE(parts.has_value()) << parts.error();
      EXPECT_EQ(parts->size(), 2u);
    }
  }
}

TEST(QpkServe, ArchiveHeadValidatorsAndCors) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  // A plain HEAD with no Range is expected to give 200, the file's length and no body.
  const auto head = s.client.Head("/archive.qpk");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(s.file.size()));
  const std::string etag = head->get_header_value("ETag");
  const std::string last_modified = head->get_header_value("Last-Modified");
  // Strong: quoted, without W/.
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_TRUE(last_modified.ends_with(" GMT")) << last_modified;
  // Any origin may read the archive from a browser page.
  EXPECT_EQ(head->get_header_value("Access-Control-Allow-Origin"), "*");
  const std::string exposed = head->get_header_value("Access-Control-Expose-Headers");
  // These must be exposed, or script in another origin cannot read them from the response.
  for (const char* name : {"Content-Range", "Content-Length", "ETag", "Accept-Ranges"}) {
    EXPECT_NE(exposed.find(name), std::string::npos) << name << " in " << exposed;
  }

  // The same file keeps its tag from one request to the next.
  const auto again = s.client.Head("/archive.qpk");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_header_value("ETag"), etag);

  // Reused below for If-None-Match, where the field `if_range` holds that header's value instead.
  struct Case {
    std::string if_range;
    int status;
  };
  // If-Range takes the exact strong tag or the current Last-Modified date. A weak tag, another tag
  // or an older date all return the full file.
  const Case cases[] = {
      {etag, 206},
      {last_modified, 206},
      {"\"0-0\"", 200},
      {"W/" + etag, 200},  // a weak tag never matches
      {"Mon, 01 Jan 2001 00:00:00 GMT", 200},
  };
  for (const auto& c : cases) {
    const auto got =
        s.client.Get("/archive.qpk", {{"Range", "bytes=0-3"}, {"If-Range", c.if_range}});
    ASSERT_TRUE(got) << c.if_range;
    EXPECT_EQ(got->status, c.status) << c.if_range;
    // A 206 for "bytes=0-3" is 4 bytes; anything else carries the whole file.
    EXPECT_EQ(got->body.size(), c.status == 206 ? 4 : s.file.size()) << c.if_range;
  }

  // A client that holds this version gets 304 and no bytes; any other tag, the file.
  const Case if_none_match[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"0-0\", " + etag, 304}, {"*", 304}, {"\"0-0\"", 200},
  };
  for (const auto& c : if_none_match) {
    const auto got = s.client.Get("/archive.qpk", {{"If-None-Match", c.if_range}});
    ASSERT_TRUE(got) << c.if_range;
    EXPECT_EQ(got->status, c.status) << c.if_range;
    EXPECT_EQ(got->body.size(), c.status == 304 ? 0 : s.file.size()) << c.if_range;
    // The 304 still carries the ETag, so a client can keep its copy's tag up to date.
    EXPECT_EQ(got->get_header_value("ETag"), etag) << c.if_range;
  }

  // A CORS preflight must answer 204 and allow the Range header, or browsers would not send ranged
  // requests.
  const auto options = s.client.Options("/archive.qpk");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_NE(options->get_header_value("Access-Control-Allow-Headers").find("Range"),
            std::string::npos);
  // What the server takes at all.
  const std::string any = raw_http(
      s.server.port(), "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(any), 204) << any;
  // The Allow list is matched as one exact line, in this order.
  EXPECT_NE(any.find("\r\nAllow: GET, HEAD, OPTIONS\r\n"), std::string::npos) << any;
}

TEST(QpkServe, InfoHasTheFiguresOfQpkInfo) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  // The client offers both gzip and br. The assertions below expect br to be chosen, along with a
  // Vary header.
  const auto got = s.client.Get("/api/info", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");
  // Compressed for a client that takes brotli, as this one says it does, and
  // marked so that a cache keeps the two forms apart.
  EXPECT_EQ(got->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(got->get_header_value("Vary"), "Accept-Encoding");

  // Opened here only to read the header offsets that the expected JSON must contain.
  const auto reader = qpk::QpkReader::open(s.archive);
  ASSERT_TRUE(reader.has_value());
  // The same object `qpk info --json` prints.
  const auto info_json =
      testing_support::run_program(kQpk, {"info", "--json", s.archive.string()}, {}, s.dir.path());
  ASSERT_EQ(info_json.status, 0) << info_json.err;
  const Json body = Json::parse(got->body);
  EXPECT_EQ(body, Json::parse(info_json.out));
  EXPECT_EQ(body.at("file_size"), s.file.size());
  // Version 2 and four entries are the sample archive's fixed figures; the two offsets come from
  // the reader.
  EXPECT_EQ(body.at("header"),
            (Json{{"version", 2},
                  {"entry_count", 4},
                  {"index_offset", reader->header().index_offset},
                  {"namespace_table_size", reader->header().namespace_table_size}}));

  // Every row of `qpk info`'s two tables, figure for figure.
  const auto info =
      testing_support::run_program(kQpk, {"info", s.archive.string()}, {}, s.dir.path());
  ASSERT_EQ(info.status, 0) << info.err;
  std::istringstream lines(info.out);
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    std::uint64_t entries = 0, pruned = 0, stored = 0, uncompressed = 0;
    // Headings and rule lines do not parse as a word followed by four integers, so they are
    // skipped.
    if (!(words >> name >> entries >> pruned >> stored >> uncompressed)) continue;
    // The fragment is built with no spaces and keys in this order, so the search below also
    // requires the body to be compact and ordered this way.
    const std::string figures =
        fmt::format(R"("entries":{},"pruned":{},"stored":{},"uncompressed":{})", entries, pruned,
                    stored, uncompressed);
    std::string part;
    // Row kinds: "total", file types printed as "0x..", and anything else as a namespace. For
    // example, a row "eor/portal e p s u" must appear as
    // {"namespace":"eor/portal","entries":e,"pruned":p,"stored":s,"uncompressed":u}.
    if (name == "total") {
      part = "\"total\":{" + figures + "}";
    } else if (name.starts_with("0x")) {
      part = fmt::format(R"({{"file_type":"{}",{}}})", name, figures);
    } else {
      part = fmt::format(R"({{"namespace":"{}",{}}})", name, figures);
    }
    EXPECT_NE(got->body.find(part), std::string::npos) << part << "\nin " << got->body;
    ++rows;
  }
  // Two namespaces and their total, three types.
  EXPECT_EQ(rows, 6) << info.out;
}

TEST(QpkServe, EntryPages) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  // A page: its figures and the ids of its entries; an error: the start of its message.
  struct Case {
    std::string query;
    int status;
    Json page;
    std::vector<std::string> ids;
    std::string error;
  };
  // Only these three figures are compared, together with the listed ids.
  const auto page = [](int total, int offset, int limit) {
    return Json{{"total", total}, {"offset", offset}, {"limit", limit}};
  };
  // The default limit is 1000 and larger limits are capped at 10000 (50000 reports 10000). An
  // offset past the total returns no entries but keeps the offset asked for. `type` is parsed as
  // hex, so "2" and "0x01" are both valid. An encoded "%2F" in the namespace is treated like a raw
  // slash. Signs, exponents, offsets beyond 64 bits, an empty namespace and a 33-character
  // namespace all give 400. The first list is not sorted by file id.
  const Case cases[] = {
      {"", 200, page(4, 0, 1000), {"0x00000009", "0x00000001", "0x00000005", "0x0200002A"}, ""},
      {"?namespace=eor/portal&limit=2", 200, page(3, 0, 2), {"0x00000001", "0x00000005"}, ""},
      {"?namespace=eor%2Fportal&offset=2", 200, page(3, 2, 1000), {"0x0200002A"}, ""},
      {"?type=0x01", 200, page(2, 0, 1000), {"0x00000001", "0x00000005"}, ""},
      {"?type=2&namespace=eor/cell", 200, page(0, 0, 1000), {}, ""},
      {"?namespace=elsewhere", 200, page(0, 0, 1000), {}, ""},
      {"?offset=10", 200, page(4, 10, 1000), {}, ""},
      {"?offset=1&limit=50000",
       200,
       page(4, 1, 10000),
       {"0x00000001", "0x00000005", "0x0200002A"},
       ""},
      {"?limit=0", 200, page(4, 0, 0), {}, ""},
      {"?limit=-1", 400, {}, {}, "limit must be a non-negative decimal integer"},
      {"?offset=1e3", 400, {}, {}, "offset must be a non-negative decimal integer"},
      {"?offset=99999999999999999999", 400, {}, {}, "offset must be"},
      {"?type=xyz", 400, {}, {}, R"(invalid hex u32 "xyz": )"},
      {"?namespace=", 400, {}, {}, "Invalid namespace"},
      {"?namespace=" + std::string(33, 'n'), 400, {}, {}, "Invalid namespace"},
  };
  for (const auto& c : cases) {
    const auto got = s.client.Get("/api/entries" + c.query);
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(got->status, c.status) << c.query;
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/json") << c.query;
    // Exceptions are disabled, so a body that is not JSON yields a discarded value and fails the
    // is_object assertion instead of throwing.
    const Json body = Json::parse(got->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.query << ": " << got->body;
    if (c.status != 200) {
      // Only the beginning of the message is fixed; the rest may vary.
      EXPECT_TRUE(body.at("error").get<std::string>().starts_with(c.error)) << got->body;
      continue;
    }
    for (const auto& [key, value] : c.page.items())
      EXPECT_EQ(body.at(key), value) << c.query << ": " << key;
    std::vector<std::string> ids;
    // Each entry's file_id is a string such as "0x00000001", collected in the order the server
    // returns them.
    for (const Json& entry : body.at("entries"))
      ids.push_back(entry.at("file_id"));
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // Each entry is the same object `qpk list --json` prints for it.
  const auto listed =
      testing_support::run_program(kQpk, {"list", "--json", s.archive.string()}, {}, s.dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto all = s.client.Get("/api/entries");
  ASSERT_TRUE(all);
  EXPECT_EQ(Json::parse(all->body).at("entries"), Json(testing_support::json_lines_of(listed.out)));
}

TEST(QpkServe, EntryData) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  // Each entry is fetched two ways, and both must give its exact bytes. For namespace eor/portal
  // and id 0x2A, the paths are "/api/entries/eor%2Fportal/2A" and
  // "/api/entries/eor/portal/0x0000002a".
  for (const auto& entry : sample_entries()) {
    std::string encoded(entry.ns);
    // Replaces the first '/', so this requires every sample namespace to contain one.
    encoded.replace(encoded.find('/'), 1, "%2F");
    for (const std::string& path :
         {fmt::format("/api/entries/{}/{:X}", encoded, entry.file_id),
          fmt::format("/api/entries/{}/0x{:08x}", entry.ns, entry.file_id)}) {
      const auto got = s.client.Get(path);
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(got->status, 200) << path;
      EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream") << path;
      EXPECT_EQ(bytes_of(got->body), entry.data) << path;
    }
  }
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Ids are hex, so "63" is reported back as 0x00000063. A 404 has an exact JSON body ending in a
  // newline. Ids over 32 bits, empty ids or namespaces, a NUL byte and a 33-character namespace
  // are malformed and give 400.
  const Case cases[] = {
      {"/api/entries/eor%2Fportal/63", 404,
       R"({"error":"Entry eor/portal:0x00000063 not found in archive"})"
       "\n"},
      {"/api/entries/eor%2Fnowhere/1", 404,
       R"({"error":"Entry eor/nowhere:0x00000001 not found in archive"})"
       "\n"},
      {"/api/entries/eor%2Fportal/xyz", 400, ""},
      {"/api/entries/eor%2Fportal/1FFFFFFFF", 400, ""},
      {"/api/entries/eor%2Fportal/", 400, ""},
      {"/api/entries//1", 400, ""},
      {"/api/entries/eor%00portal/1", 400, ""},
      {"/api/entries/" + std::string(33, 'n') + "/1", 400, ""},
  };
  for (const auto& c : cases) {
    const auto got = s.client.Get(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/json") << c.path;
    // An empty expected body means only the JSON error prefix is checked.
    if (c.body.empty()) {
      EXPECT_TRUE(got->body.starts_with("{\"error\":\"")) << c.path << ": " << got->body;
    } else {
      EXPECT_EQ(got->body, c.body) << c.path;
    }
  }
}

TEST(QpkServe, NothingOutsideTheArchiveAndThePage) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  // A file beside the archive, which a path that reached the file system would find.
  testing_support::write_file(s.dir / "secret.txt", bytes_of("secret beside the archive"));
  const std::string beside = (s.dir / "secret.txt").string();
  // Covers dot segments written raw and percent-encoded, absolute and double-slash paths, a
  // namespace holding dot segments, a path continuing past the archive, and an absolute-form URI.
  const std::string targets[] = {
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/..%2f..%2f..%2fetc%2fpasswd",
      "/secret.txt",
      "/sample.qpk",
      "/./secret.txt",
      beside,
      "//" + beside,
      "/api/entries/..%2F..%2Fetc%2Fpasswd/1",
      "/api/entries/" + beside + "/1",
      "/archive.qpk/../secret.txt",
      "http://127.0.0.1" + beside,
  };
  for (const auto& target : targets) {
    // Sent raw so each target reaches the server exactly as written.
    const std::string response = raw_http(s.server.port(), "GET " + target +
                                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                               "Connection: close\r\n\r\n");
    const int status = status_of(response);
    // Either status is accepted, as long as nothing is served.
    EXPECT_TRUE(status == 400 || status == 404) << target << ": " << response;
    EXPECT_EQ(response.find("secret beside"), std::string::npos) << target;
    // "root:" is how a typical /etc/passwd begins, so its presence would show that file was read.
    EXPECT_EQ(response.find("root:"), std::string::npos) << target;
  }
  // The page itself is there.
  const auto page = s.client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<html"), std::string::npos);
}

TEST(QpkServe, MalformedAndOverlongRequests) {
  SampleServer s;
  ASSERT_TRUE(s.server.started());
  const std::string end = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // 150 small headers, many enough to be refused with 431 even though each header is short.
  std::string many_headers;
  for (int i = 0; i < 150; ++i)
    many_headers += fmt::format("X-Header-{}: {}\r\n", i, i);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The expected statuses: 400 for unparseable requests or an unknown HTTP version, 414 for a
  // 20000-character request line, 431 for one long header or many headers, and 405 for every
  // method other than GET, HEAD and OPTIONS, whether known or not.
  const Case cases[] = {
      {"garbage", "NONSENSE\r\n\r\n", 400},

      {"unknown version", "GET /api/info HTTP/9.9\r\n" + end, 400},
      {"long request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + end, 414},
      {"long header", "GET /api/info HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n" + end,
       431},
      {"many headers", "GET /api/info HTTP/1.1\r\n" + many_headers + end, 431},
      // Nothing takes another method than GET, HEAD or OPTIONS, known or not.
      {"POST", "POST /archive.qpk HTTP/1.1\r\nContent-Length: 0\r\n" + end, 405},
      {"TRACE", "TRACE /api/info HTTP/1.1\r\n" + end, 405},
      {"unknown method", "FETCH /api/info HTTP/1.1\r\n" + end, 405},
      {"CONNECT", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + end, 405},
      {"DELETE", "DELETE /api/info HTTP/1.1\r\n" + end, 405},
      {"PUT elsewhere", "PUT /nowhere HTTP/1.1\r\nContent-Length: 0\r\n" + end, 405},
      {"fine", "GET /api/info HTTP/1.1\r\n" + end, 200},
  };
  for (const auto& c : cases) {
    const std::string response = raw_http(s.server.port(), c.request);
    EXPECT_EQ(status_of(response), c.status) << c.name << ": " << response.substr(0, 300);
    if (c.status != 200) {
      // Even requests that never parsed get a JSON error body.
      EXPECT_TRUE(body_of(response).starts_with("{\"error\":\"")) << c.name << ": " << response;
    }
    if (c.status == 405) {
      EXPECT_NE(response.find("Allow: GET, HEAD, OPTIONS\r\n"), std::string::npos) << c.name;
    }
  }
  // The server still serves after all of that.
  const auto info = s.client.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
}

TEST(QpkServe, StartsAndStops) {
  ScratchDir dir;
  const auto archive = dir / "sample.qpk";
  testing_support::write_sample_archive(archive);
  // A new server for each signal. Both SIGTERM and SIGINT must end it with exit status 0 after it
  // has served a request.
  for (const int signal : {SIGTERM, SIGINT}) {
    ServerProcess server(kQpk, archive);
    ASSERT_TRUE(server.started()) << server.line();
    // The first line printed names the archive and the URL with the port that was actually bound.
    EXPECT_EQ(server.line(),
              fmt::format("Serving {} at http://127.0.0.1:{}/", archive.string(), server.port()));
    httplib::Client client("127.0.0.1", server.port());
    const auto info = client.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(server.stop(signal), 0) << signal;
  }

  // An archive that does not open fails as it does for the other commands.
  const std::string missing = (dir / "missing.qpk").string();
  // Port 0 avoids conflicts, and the 10-second wall time makes a hang fail the test instead of
  // blocking it.
  const auto refused =
      testing_support::run_program(kQpk, {"serve", missing, "--port", "0"}, {}, dir.path(), "",
                                   {.wall_time = std::chrono::seconds(10)});
  const auto info = testing_support::run_program(kQpk, {"info", missing}, {}, dir.path());
  // Exit 1, nothing on stdout, and the same stderr that `qpk info` prints for the same missing
  // file.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, info.err);

  // A port that is taken is an error, not a hang.
  ServerProcess holder(kQpk, archive);
  ASSERT_TRUE(holder.started());
  const std::string port = std::to_string(holder.port());
  const auto taken =
      testing_support::run_program(kQpk, {"serve", archive.string(), "--port", port}, {},
                                   dir.path(), "", {.wall_time = std::chrono::seconds(10)});
  EXPECT_EQ(taken.status, 1);
  // With the system's reason, and the way out.
  EXPECT_EQ(taken.err, "Error: Failed to listen on 127.0.0.1:" + port +
                           ": Address already in use (--port 0 picks a free port)\n");

  // 70000 is above 65535, the largest TCP port. It must exit with 2, a different status from the 1
  // used for open or listen failures.
  const auto bad_port = testing_support::run_program(
      kQpk, {"serve", archive.string(), "--port", "70000"}, {}, dir.path());
  EXPECT_EQ(bad_port.status, 2);
}

// A graphics object, a setup of two parts, a graphics object cut short and an
// animation, all in eor/portal where the setup's parts are looked up.
void write_scene_archive(const std::filesystem::path& path) {
  datgen::AssetBuilder build(5);
  // Truncated to 60 bytes so that it cannot decode; the export test expects 422 for it.
  common::Bytes cut = build.gfx_obj(0x01000009, 3000);
  cut.resize(60);
  dat::SetupModel setup;
  setup.id = 0x02000001;
  // Both parts are graphics objects added under these ids below, in the same namespace.
  setup.parts = {0x01000001, 0x01000002};
  // Two frames for placement 0, at origins (0,0,0) and (0,0,2), both with orientation w = 1 and
  // the other components left at their defaults.
  setup.placements[0].anim_frame.frames = {
      {.origin = {0, 0, 0}, .orientation = {.w = 1}},
      {.origin = {0, 0, 2}, .orientation = {.w = 1}},
  };
  common::Writer setup_bytes;
  ASSERT_TRUE(setup.pack(setup_bytes).has_value());
  auto writer = qpk::QpkStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  // Every entry goes into eor/portal, the namespace where the setup's parts are looked up.
  const auto add = [&](std::uint32_t id, std::uint32_t type, const common::Bytes& bytes) {
    const auto added = writer->add("eor/portal", id, type, bytes);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  };
  add(0x01000001, 0x01, build.gfx_obj(0x01000001, 3000));
  add(0x01000002, 0x01, build.gfx_obj(0x01000002, 3000));
  add(0x01000009, 0x01, cut);
  add(0x02000001, 0x02, setup_bytes.take());
  add(0x03000001, 0x03, build.animation(0x03000001));
  // finish is called on the moved writer, so the writer is not used after this.
  const auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
}

TEST(QpkServe, ExportAsGlb) {
  ScratchDir dir;
  const auto archive = dir / "scenes.qpk";
  write_scene_archive(archive);
  ServerProcess server{kQpk, archive};
  ASSERT_TRUE(server.started());
  httplib::Client client{"127.0.0.1", server.port()};

  // The scenes parse as GLB, and the setup places both of its parts.
  struct Scene {
    std::string path;
    std::size_t least_meshes;
    std::size_t most_meshes;
  };
  // Ids are hex, with or without the 0x prefix, and the namespace may be encoded or written with a
  // raw slash. A graphics object yields one or two meshes; the setup yields exactly its two parts.
  const Scene scenes[] = {
      {"/api/export/eor%2Fportal/1000001.glb", 1, 2},  // drawing, and physics if it has one
      {"/api/export/eor/portal/0x02000001.glb", 2, 2},
  };
  for (const auto& scene : scenes) {
    const auto got = client.Get(scene.path);
    ASSERT_TRUE(got) << scene.path;
    EXPECT_EQ(got->status, 200) << scene.path;
    EXPECT_EQ(got->get_header_value("Content-Type"), "model/gltf-binary") << scene.path;
    // Every GLB file starts with the magic "glTF". Checking it first gives a clear failure before
    // the full parse.
    ASSERT_TRUE(got->body.starts_with("glTF")) << scene.path;
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadBinaryFromMemory(
        &model, &error, &warning, reinterpret_cast<const unsigned char*>(got->body.data()),
        static_cast<unsigned int>(got->body.size())))
        << scene.path << ": " << error;
    // tinygltf sets `mesh` to -1 on nodes that carry no mesh, so this counts the nodes that draw
    // something.
    std::size_t with_mesh = 0;
    for (const auto& node : model.nodes)
      with_mesh += node.mesh >= 0 ? 1 : 0;
    EXPECT_GE(with_mesh, scene.least_meshes) << scene.path;
    EXPECT_LE(with_mesh, scene.most_meshes) << scene.path;
  }

  struct Case {
    std::string path;
    int status;
  };
  // Missing ids or namespaces give 404. Entries present but not exportable (an animation, or bytes
  // that do not decode) give 422. Malformed ids or an empty namespace give 400.
  const Case cases[] = {
      {"/api/export/eor%2Fportal/1000077.glb", 404},  // not in the archive
      {"/api/export/eor%2Fnowhere/1000001.glb", 404},
      {"/api/export/eor%2Fportal/3000001.glb", 422},  // an animation
      {"/api/export/eor%2Fportal/1000009.glb", 422},  // does not decode
      {"/api/export/eor%2Fportal/xyz.glb", 400},
      {"/api/export//1000001.glb", 400},
  };
  for (const auto& c : cases) {
    const auto got = client.Get(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/json") << c.path;
    EXPECT_TRUE(got->body.starts_with("{\"error\":\"")) << c.path << ": " << got->body;
  }
}

}  // namespace
