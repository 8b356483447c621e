// The request pieces qpk serve reads by its own rules, where the HTTP tests do not
// reach every case: targets with queries and escapes, and codings a client refuses.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qpk_tool/serve/request_pieces.hpp"

namespace {

using qpk_tool::serve::accepts_coding;
using qpk_tool::serve::parse_target;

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
