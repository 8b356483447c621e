// The request pieces qpk serve reads by its own rules, where the HTTP tests do not
// reach every case: targets with queries and escapes, Range headers of one range or
// many, and codings a client refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qpk_tool/serve/request_pieces.hpp"

namespace {

using qpk_tool::serve::accepts_coding;
using qpk_tool::serve::ByteRange;
using qpk_tool::serve::MAX_RANGES;
using qpk_tool::serve::parse_ranges;
using qpk_tool::serve::parse_target;
using qpk_tool::serve::RangeRequest;

TEST(RequestPieces, Targets) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view target;
    std::optional<std::string> path;  // nullopt: refused
    Query query;
  };
  const Case cases[] = {
      {"/", "/", {}},
      {"/api/entries/eor%2Fportal/1", "/api/entries/eor/portal/1", {}},
      {"/api/entries?namespace=eor%2Fportal&limit=2",
       "/api/entries",
       {{"namespace", "eor/portal"}, {"limit", "2"}}},
      // '+' is a space in a query only; empty pairs are skipped, a bare name is empty.
      {"/a+b?x=1+2&&y", "/a+b", {{"x", "1 2"}, {"y", ""}}},
      {"/page#part?x=1", "/page", {}},
      {"/%e2%82%ac", "/\xe2\x82\xac", {}},
      {"/%00", std::string("/\0", 2), {}},
      {"/%zz", std::nullopt, {}},
      {"/%4", std::nullopt, {}},
      {"/?x=%", std::nullopt, {}},
      {"*", std::nullopt, {}},
      {"http://127.0.0.1/archive.qpk", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_target(c.target);
    ASSERT_EQ(parsed.has_value(), c.path.has_value()) << c.target;
    if (!parsed) continue;
    EXPECT_EQ(parsed->path, *c.path) << c.target;
    EXPECT_EQ(parsed->query, c.query) << c.target;
  }
  const auto repeated = parse_target("/api/entries?limit=1&limit=2");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->param("limit"), "1");
  EXPECT_EQ(repeated->param("offset"), std::nullopt);
}

TEST(RequestPieces, Ranges) {
  using Kind = RangeRequest::Kind;
  using Parts = std::vector<ByteRange>;
  struct Case {
    std::string_view header;
    std::uint64_t size;
    Kind kind;
    Parts parts;
  };
  const Case cases[] = {
      // One range, as every client asks.
      {"bytes=0-23", 1000, Kind::Parts, {{0, 24}}},
      {"bytes=999-999", 1000, Kind::Parts, {{999, 1}}},
      {"bytes=10-", 1000, Kind::Parts, {{10, 990}}},
      {"bytes=-100", 1000, Kind::Parts, {{900, 100}}},
      {"bytes=-5000", 1000, Kind::Parts, {{0, 1000}}},
      {"bytes=5-5000", 1000, Kind::Parts, {{5, 995}}},
      {" Bytes = 1-2 ", 1000, Kind::Whole, {}},
      {" BYTES=1-2 ", 1000, Kind::Parts, {{1, 2}}},
      {"lines=1-2", 1000, Kind::Whole, {}},
      {"bytes=5-3", 1000, Kind::Whole, {}},
      {"bytes=5", 1000, Kind::Whole, {}},
      {"bytes=-", 1000, Kind::Whole, {}},
      {"bytes=", 1000, Kind::Whole, {}},
      {"bytes=,", 1000, Kind::Whole, {}},
      {"bytes=1000-", 1000, Kind::Unsatisfiable, {}},
      {"bytes=-0", 1000, Kind::Unsatisfiable, {}},
      {"bytes=0-0", 0, Kind::Unsatisfiable, {}},
      {"bytes=-5", 0, Kind::Unsatisfiable, {}},
      {"bytes=99999999999999999999-", 1000, Kind::Unsatisfiable, {}},
      // Several: served as asked, out of order and overlapping too.
      {"bytes=0-1,4-5", 1000, Kind::Parts, {{0, 2}, {4, 2}}},
      {"bytes=100-199,0-23,150-160", 1000, Kind::Parts, {{100, 100}, {0, 24}, {150, 11}}},
      {"bytes=-10, 0-3", 1000, Kind::Parts, {{990, 10}, {0, 4}}},
      {"bytes=0-1,,4-5, ,", 1000, Kind::Parts, {{0, 2}, {4, 2}}},
      // Unsatisfiable ranges among others are dropped; one left is one part.
      {"bytes=0-3,1000-,-0,8-9", 1000, Kind::Parts, {{0, 4}, {8, 2}}},
      {"bytes=0-3,2000-3000", 1000, Kind::Parts, {{0, 4}}},
      {"bytes=1000-,2000-3000,-0", 1000, Kind::Unsatisfiable, {}},
      // One malformed range spoils the header.
      {"bytes=0-1,x-2", 1000, Kind::Whole, {}},
      {"bytes=0-1,5-3", 1000, Kind::Whole, {}},
      {"bytes=0-1,2", 1000, Kind::Whole, {}},
      // No more bytes in all than the body holds.
      {"bytes=0-499,500-", 1000, Kind::Parts, {{0, 500}, {500, 500}}},
      {"bytes=0-499,499-", 1000, Kind::Whole, {}},
      {"bytes=0-,0-", 1000, Kind::Whole, {}},
      {"bytes=-1000,-1", 1000, Kind::Whole, {}},
  };
  for (const auto& c : cases) {
    const RangeRequest got = parse_ranges(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.parts, c.parts) << c.header;
  }

  // Up to the cap, a byte each; one more and the header is ignored.
  for (const std::size_t count : {MAX_RANGES, MAX_RANGES + 1}) {
    std::string header = "bytes=0-0";
    Parts parts{{0, 1}};
    for (std::uint64_t at = 1; at < count; ++at) {
      header += fmt::format(",{}-{}", at * 2, at * 2);
      parts.push_back({at * 2, 1});
    }
    const RangeRequest got = parse_ranges(header, 1000);
    if (count <= MAX_RANGES) {
      EXPECT_EQ(got.kind, Kind::Parts) << count;
      EXPECT_EQ(got.parts, parts) << count;
    } else {
      EXPECT_EQ(got.kind, Kind::Whole) << count;
      EXPECT_TRUE(got.parts.empty()) << count;
    }
  }
}

TEST(RequestPieces, AcceptedCodings) {
  struct Case {
    std::string_view header;
    bool brotli;
  };
  constexpr Case cases[] = {
      {"br", true},     {"gzip, deflate, br", true}, {"BR;q=0.5", true},           {"gzip", false},
      {"", false},      {"br;q=0", false},           {"br; q=0.000, gzip", false}, {"*", true},
      {"*;q=0", false}, {"brotli", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepts_coding(c.header, "br"), c.brotli) << c.header;
}

}  // namespace
