// The sorted-vector map: made from records in the order read, the record read last
// for a key stays, whatever order the keys came in.
#include "common/flat_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Map = common::FlatMap<int, std::vector<std::string>>;
using Read = std::vector<Map::value_type>;

struct FromReadCase {
  std::string_view name;
  Read read;
  Read expected;
};

TEST(FlatMap, FromReadKeepsTheLastRecordOfEachKeyInKeyOrder) {
  const FromReadCase cases[] = {
      {"nothing", {}, {}},
      {"ascending", {{1, {"a"}}, {2, {"b"}}}, {{1, {"a"}}, {2, {"b"}}}},
      {"descending", {{2, {"b"}}, {1, {"a"}}, {-5, {"c"}}}, {{-5, {"c"}}, {1, {"a"}}, {2, {"b"}}}},
      // Values that own memory, some kept where they stand: none may come out empty.
      {"a repeat last",
       {{1, {"a"}}, {2, {"b", "b"}}, {2, {"c", "c"}}},
       {{1, {"a"}}, {2, {"c", "c"}}}},
      {"repeats out of order",
       {{3, {"x"}}, {1, {"first 1"}}, {3, {"y"}}, {1, {"second 1"}}, {2, {"z"}}, {1, {"third 1"}}},
       {{1, {"third 1"}}, {2, {"z"}}, {3, {"y"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Map map = Map::from_read(c.read);
    EXPECT_EQ(Read(map.begin(), map.end()), c.expected);
  }
}

TEST(FlatMap, FindsInsertsAndErasesInPlace) {
  Map map = Map::from_read({{5, {"five"}}, {1, {"one"}}});
  map[3] = {"three"};
  map.insert_or_assign(5, {"FIVE"});
  EXPECT_EQ(Read(map.begin(), map.end()), (Read{{1, {"one"}}, {3, {"three"}}, {5, {"FIVE"}}}));
  EXPECT_EQ(map.find(2), map.end());
  EXPECT_FALSE(map.contains(2));
  EXPECT_TRUE(map.contains(5));
  ASSERT_NE(map.find(3), map.end());
  EXPECT_EQ(map.at(3), std::vector<std::string>{"three"});
  EXPECT_THROW((void)map.at(4), std::out_of_range);
  EXPECT_EQ(map.erase_if([](const auto& entry) { return entry.first != 3; }), 2u);
  EXPECT_EQ(Read(map.begin(), map.end()), (Read{{3, {"three"}}}));
}

}  // namespace
