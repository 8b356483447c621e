/*
 * Checks read_polygon, read_sw_vertex, read_vertex_array, read_polygon_table and their writers
 * against hand-written hex. It covers which index arrays a polygon's flags and sides_type call
 * for, the field contexts a truncated SWVertex reports, and that vertex arrays and polygon tables
 * are written back with unique ids in ascending order. It also checks that corrupt counts end in
 * end of input. The reencode helper reads one value and writes it back, so a test can compare the
 * output with the input or with an expected canonical form. Random records from GeometryBuilder
 * finish with byte-for-byte round trips.
 */
#include "dat/file_type/polygon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "datgen/geometry_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using common::Reader;
using common::Writer;
using testing_support::hex;
using testing_support::to_hex;

// T must be given explicitly because it cannot be deduced from the read function.
template <class T, class ReadFn, class WriteFn>
common::Bytes reencode(const common::Bytes& bytes, ReadFn read, WriteFn write) {
  Reader in(bytes);
  const T value = read(in);
  // A failed read is only a non-fatal expectation, so the writer still runs on whatever value the
  // read returned.
  EXPECT_FALSE(in.failed()) << in.error().message();
  Writer out;
  write(out, value);
  return out.take();
}

struct PolygonCase {
  std::string_view name;
  // The two EE bytes after the polygon let the test check that the reader stops exactly at size.
  std::string_view bytes;  // the polygon, then two bytes that are not part of it
  std::size_t size;
  std::size_t pos_uvs;
  std::size_t neg_uvs;
};
// Header: num_vertices, flags, sides_type (i32), pos_surface, neg_surface.
constexpr PolygonCase kPolygonCases[] = {
    {"no vertices, whatever the flags", "00 00 02 00 00 00 11 11 22 22 EE EE", 10, 0, 0},
    {"no vertices, no-uv flags", "00 0C 02 00 00 00 11 11 22 22 EE EE", 10, 0, 0},
    {"sides 2 with both sides", "02 00 02 00 00 00 11 11 22 22 01 00 FF FF A1 A2 B1 B2 EE EE", 18,
     2, 2},
    {"sides 2 without negative uvs", "02 08 02 00 00 00 11 11 22 22 01 00 FF FF A1 A2 EE EE", 16, 2,
     0},
    {"sides 1 has no negative uvs", "02 00 01 00 00 00 11 11 22 22 01 00 FF FF A1 A2 EE EE", 16, 2,
     0},
    {"no positive uvs, negative follow ids",
     "02 04 02 00 00 00 11 11 22 22 01 00 FF FF B1 B2 EE EE", 16, 0, 2},
    {"sides compared as 32 bits", "01 00 02 00 00 01 11 11 22 22 01 00 A1 EE EE", 13, 1, 0},
    {"unknown flag bits kept", "01 F3 02 00 00 00 11 11 22 22 01 00 A1 B1 EE EE", 14, 1, 1},
};

// For "sides 2 with both sides", the 10 header bytes, two u16 vertex ids (4 bytes), and two
// positive and two negative one-byte uv indices come to 18. Writing the parsed polygon back must
// give exactly the first size bytes, so flags and sides_type survive the round trip, including
// unknown bits such as F3.
TEST(Polygon, LayoutFollowsFlagsAndSidesType) {
  for (const auto& c : kPolygonCases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    Reader in(bytes);
    const dat::Polygon polygon = dat::read_polygon(in);
    ASSERT_FALSE(in.failed()) << in.error().message();
    EXPECT_EQ(in.position(), c.size);
    // vertex_ids holds num_vertices entries whatever the flags say about uvs.
    EXPECT_EQ(polygon.vertex_ids.size(), polygon.num_vertices);
    EXPECT_EQ(polygon.pos_uv_indices.size(), c.pos_uvs);
    EXPECT_EQ(polygon.neg_uv_indices.size(), c.neg_uvs);
    Writer out;
    dat::write_polygon(out, polygon);
    EXPECT_EQ(to_hex(out.bytes()), to_hex(common::ByteSpan(bytes).first(c.size)));
  }
}

// The input stops one byte short of the second negative uv index.
TEST(Polygon, EndingInsideTheNegativeUvsFails) {
  const auto bytes = hex("02 00 02 00 00 00 11 11 22 22 01 00 FF FF A1 A2 B1");
  Reader in(bytes);
  dat::read_polygon(in);
  ASSERT_TRUE(in.failed());
  EXPECT_TRUE(in.error().is_end_of_input());
  EXPECT_TRUE(in.error().contexts.empty());  // a polygon names no fields of its own
  // After the failure the position is expected back at 0, not left partway through the record.
  EXPECT_EQ(in.position(), 0u);
}

// Without uvs a vertex is num_uvs (2 bytes), then origin and normal of three f32 each: 2 + 12 + 12
// = 26.
TEST(SWVertex, WithoutUvsIsTwentySixBytes) {
  const common::Bytes bytes(26, 0);
  Reader in(bytes);
  const auto vertex = dat::read_sw_vertex(in);
  EXPECT_FALSE(in.failed());
  EXPECT_EQ(in.position(), 26u);
  EXPECT_TRUE(vertex.uvs.empty());
}

// Each length ends inside a different field. 1 cuts num_uvs; 7 (2 + x's 4 + 1) cuts origin's y; 17
// cuts normal's x; 32 (26 + u's 4 + 2) cuts the first uv's v; 35 cuts the second uv's u. The
// contexts run from the innermost field outward.
TEST(SWVertex, FailuresNameTheField) {
  struct Case {
    std::uint16_t num_uvs;
    std::size_t length;  // bytes of input, counting the two of num_uvs
    std::vector<std::string> contexts;
  };
  const Case cases[] = {
      {0, 1, {"While parsing field 'num_uvs' in SWVertex"}},
      {0,
       2 + 5,
       {"While parsing field 'y' in Vector3", "While parsing field 'origin' in SWVertex"}},
      {0,
       2 + 12 + 3,
       {"While parsing field 'x' in Vector3", "While parsing field 'normal' in SWVertex"}},
      {1, 26 + 6, {"While parsing field 'v' in Vec2Duv", "While parsing field 'uvs' in SWVertex"}},
      {2,
       26 + 8 + 1,
       {"While parsing field 'u' in Vec2Duv", "While parsing field 'uvs' in SWVertex"}},
  };
  for (const auto& c : cases) {
    Writer source;
    source.u16(c.num_uvs);
    auto bytes = source.take();
    // Padding to c.length gives the reader exactly that many bytes after the written num_uvs.
    bytes.resize(c.length, 0x3F);
    Reader in(bytes);
    dat::read_sw_vertex(in);
    ASSERT_TRUE(in.failed()) << c.length;
    EXPECT_TRUE(in.error().is_end_of_input());
    EXPECT_EQ(in.error().contexts, c.contexts) << c.length;
    EXPECT_EQ(in.position(), 0u);
  }
}

// With vertex type 0 and count 5, the reader takes the 8 bytes of type and count, reads no
// vertices and leaves FF FF. The writer then writes a zero count for the empty array.
TEST(VertexArray, OtherTypesReadTheCountAndIgnoreIt) {
  const auto bytes = hex("00 00 00 00 05 00 00 00 FF FF");
  Reader in(bytes);
  const auto array = dat::read_vertex_array(in);
  ASSERT_FALSE(in.failed());
  EXPECT_EQ(in.position(), 8u);
  EXPECT_TRUE(array.vertices.empty());
  Writer out;
  dat::write_vertex_array(out, array.vertex_type, array.vertices);
  EXPECT_EQ(to_hex(out.bytes()), "00 00 00 00 00 00 00 00");
}

// A vertex record without uvs: the u16 id, num_uvs 0, an origin whose x begins with
// the byte `tag`, the rest zero.
std::string vertex_record(std::string_view id, std::string_view tag) {
  // Two id bytes plus a 26-byte SWVertex make 28 bytes. The trailing space keeps concatenated
  // records apart for hex().
  std::string out = std::string(id) + " 00 00 " + std::string(tag) + " 00 00 00";
  for (int i = 0; i < 20; ++i)
    out += " 00";
  return out + " ";
}

// Output ids are sorted and unique: of two records with id 5, only the later one (BB) is written
// and the count drops from 2 to 1. Ids compare as unsigned u16, so 0x7FFF is written before
// 0x8000.
TEST(VertexArray, WritesAscendingUniqueIds) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"ids 2, 0, 1 are sorted",
       "01 00 00 00 03 00 00 00 " + vertex_record("02 00", "22") + vertex_record("00 00", "00") +
           vertex_record("01 00", "11"),
       "01 00 00 00 03 00 00 00 " + vertex_record("00 00", "00") + vertex_record("01 00", "11") +
           vertex_record("02 00", "22")},
      {"the later of two records with one id wins",
       "01 00 00 00 02 00 00 00 " + vertex_record("05 00", "AA") + vertex_record("05 00", "BB"),
       "01 00 00 00 01 00 00 00 " + vertex_record("05 00", "BB")},
      {"ids compare unsigned",
       "01 00 00 00 02 00 00 00 " + vertex_record("00 80", "AA") + vertex_record("FF 7F", "BB"),
       "01 00 00 00 02 00 00 00 " + vertex_record("FF 7F", "BB") + vertex_record("00 80", "AA")},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.input);
    const auto written = reencode<dat::VertexArray>(
        bytes, dat::read_vertex_array, [](Writer& out, const dat::VertexArray& array) {
          dat::write_vertex_array(out, array.vertex_type, array.vertices);
        });
    EXPECT_EQ(to_hex(written), to_hex(hex(c.output))) << c.name;
  }
}

// The same rules as for vertex arrays apply: ids 0x8000 and 1 come out as 1 then 0x8000, and of
// the two records with id 3 only p3 is kept, which lowers the count from 3 to 2.
TEST(PolygonTable, WritesAscendingUniqueIds) {
  // A 10-byte polygon with no vertices, so no ids or uv indices follow its header.
  const std::string p1 = "00 00 00 00 00 00 01 00 00 00";  // no vertices, pos_surface 1
  const std::string p2 = "00 00 00 00 00 00 02 00 00 00";
  const std::string p3 = "00 00 00 00 00 00 03 00 00 00";
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"02 00 80 " + p1 + " 01 00 " + p2, "02 01 00 " + p2 + " 00 80 " + p1},
      {"03 03 00 " + p1 + " 01 00 " + p2 + " 03 00 " + p3, "02 01 00 " + p2 + " 03 00 " + p3},
      {"80 00", "00"},  // a count in a longer form than needed is written in the shortest
  };
  for (const auto& c : cases) {
    const auto written = reencode<dat::PolygonTable>(hex(c.input), dat::read_polygon_table,
                                                     dat::write_polygon_table);
    EXPECT_EQ(to_hex(written), to_hex(hex(c.output))) << c.input;
  }
}

// Both reads must stop on running out of input, not by trying to hold the declared number of
// records.
TEST(VertexArray, CorruptCountsEndInEndOfInput) {
  // Counts far beyond the data: the read must run out of input, not memory.
  const auto vertex_bytes = hex("01 00 00 00 FF FF FF FF 00 00 01 00");
  Reader vertex_in(vertex_bytes);
  dat::read_vertex_array(vertex_in);
  ASSERT_TRUE(vertex_in.failed());
  EXPECT_TRUE(vertex_in.error().is_end_of_input());

  const auto table_bytes = hex("FF FF FF FF 00 00 01 00 00 00 00 00 00 00");
  Reader table_in(table_bytes);
  dat::read_polygon_table(table_in);
  ASSERT_TRUE(table_in.failed());
  EXPECT_TRUE(table_in.error().is_end_of_input());
}

// The pool covers 0, small values, both sides of 0x8000 and 0xFFFF, so signed and unsigned
// handling of 16-bit ids would show up as a byte difference.
TEST(Polygon, RandomRecordsRoundTrip) {
  const std::uint16_t pool[] = {0, 1, 7, 0x7FFF, 0x8000, 0xFFFF};
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    datgen::GeometryBuilder builder(seed);
    const auto polygon = builder.polygon(pool).bytes;
    EXPECT_EQ(to_hex(reencode<dat::Polygon>(polygon, dat::read_polygon, dat::write_polygon)),
              to_hex(polygon))
        << seed;
    // seed % 4 cycles the builder's argument through 0 to 3.
    const auto vertex = builder.vertex(static_cast<int>(seed % 4));
    EXPECT_EQ(to_hex(reencode<dat::SWVertex>(vertex, dat::read_sw_vertex, dat::write_sw_vertex)),
              to_hex(vertex))
        << seed;
  }
}

}  // namespace
