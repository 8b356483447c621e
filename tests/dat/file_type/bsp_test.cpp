/*
 * Tests for BSP nodes: each case reads a node of a tree kind from hand-built bytes, checks where
 * the reader stops and the tree's shape, then writes the node back and compares the bytes. The
 * node's code and the tree kind decide the layout: leaves, portals and internal nodes carry
 * different fields and children in drawing, physics and cell trees. `describe` turns a read tree
 * into a short shape string such as "P(L,L)". `join` glues hex fragments into one case. Further
 * tests cover a leaf written into a tree of another kind, the fields named in errors, huge counts,
 * the depth bound and random trees with every truncation of them.
 */
#include "dat/file_type/bsp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "datgen/geometry_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using common::Reader;
using common::Writer;
using dat::BspNode;
using dat::BspTreeKind;
using testing_support::hex;
using testing_support::to_hex;

// The three tree kinds that the random round-trip test loops over.
constexpr BspTreeKind kKinds[] = {BspTreeKind::Drawing, BspTreeKind::Physics, BspTreeKind::Cell};

// The tree's shape: L for a leaf, I(pos,neg) for an internal node, P(pos,neg) for
// a portal, '-' for an absent child.
std::string describe(const BspNode* node) {
  if (!node) return "-";
  // Leaves are tested first. An internal node or portal is recognised only through its variant
  // alternative; `std::get` on the portal throws if the node holds anything else.
  if (std::holds_alternative<dat::BspLeaf>(node->node)) return "L";
  if (const auto* internal = std::get_if<dat::InternalNode>(&node->node)) {
    return "I(" + describe(internal->pos_child.get()) + "," + describe(internal->neg_child.get()) +
           ")";
  }
  const auto& portal = std::get<dat::BspPortal>(node->node);
  return "P(" + describe(portal.pos_child.get()) + "," + describe(portal.neg_child.get()) + ")";
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  // Each fragment gets a trailing space, so fragments never run together into one hex token.
  for (const auto part : parts)
    (out += part) += ' ';
  return out;
}

// kPlane and kSphere are 16 bytes each, and kDrawingLeaf is 8. The node sizes below are built from
// these.
constexpr std::string_view kPlane = "00 00 80 3F 00 00 00 00 00 00 00 00 00 00 20 41";
constexpr std::string_view kSphere = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3F";
constexpr std::string_view kDrawingLeaf = "46 41 45 4C 07 00 00 00";
// Code, index, leaf_value, sphere, one polygon id.
const std::string kPhysicsLeaf =
    join({"46 41 45 4C 07 00 00 00 09 00 00 00", kSphere, "01 00 00 00 2A 00"});

// One node layout: `size` is checked against the hex before reading, so a miscounted case fails at
// once; `shape` is what `describe` must return after the read.
struct NodeCase {
  std::string name;
  BspTreeKind kind;
  std::string bytes;
  std::size_t size;
  std::string shape;
};

// Size arithmetic for two cases. The physics leaf is 12 + 16 + 4 + 2 = 34 bytes. The drawing
// portal is 4 + 16 + 16 + 16 = 52 bytes of code, plane, two leaves and sphere, followed by 16
// bytes whose first eight are two 4-byte counts, for 68 in all.
const NodeCase kNodeCases[] = {
    {"leaf in a drawing tree", BspTreeKind::Drawing, std::string(kDrawingLeaf), 8, "L"},
    {"leaf in a cell tree", BspTreeKind::Cell, std::string(kDrawingLeaf), 8, "L"},
    {"leaf in a physics tree, no polygons", BspTreeKind::Physics,
     join({"46 41 45 4C 07 00 00 00 09 00 00 00", kSphere, "00 00 00 00"}), 32, "L"},
    {"leaf in a physics tree with a polygon", BspTreeKind::Physics, kPhysicsLeaf, 34, "L"},
    {"portal in a physics tree: plane and children only", BspTreeKind::Physics,
     join({"54 52 4F 50", kPlane, kPhysicsLeaf, kPhysicsLeaf}), 4 + 16 + 2 * 34, "P(L,L)"},
    {"portal in a cell tree", BspTreeKind::Cell,
     join({"54 52 4F 50", kPlane, kDrawingLeaf, kDrawingLeaf}), 36, "P(L,L)"},
    {"portal in a drawing tree: both counts before both lists", BspTreeKind::Drawing,
     join({"54 52 4F 50", kPlane, kDrawingLeaf, kDrawingLeaf, kSphere,
           "02 00 00 00 01 00 00 00 2A 00 2B 00 03 00 04 00"}),
     4 + 16 + 16 + 16 + 8 + 4 + 4, "P(L,L)"},
    {"BPnn in a cell tree: plane and positive child", BspTreeKind::Cell,
     join({"6E 6E 50 42", kPlane, kDrawingLeaf}), 28, "I(L,-)"},
    {"BPnn in a physics tree: the sphere follows the child", BspTreeKind::Physics,
     join({"6E 6E 50 42", kPlane, kPhysicsLeaf, kSphere}), 4 + 16 + 34 + 16, "I(L,-)"},
    {"BPIN in a drawing tree: both children, sphere, polygons", BspTreeKind::Drawing,
     join({"4E 49 50 42", kPlane, kDrawingLeaf, kDrawingLeaf, kSphere, "01 00 00 00 05 00"}),
     4 + 16 + 16 + 16 + 6, "I(L,L)"},
    {"BPnN has both children", BspTreeKind::Cell,
     join({"4E 6E 50 42", kPlane, kDrawingLeaf, kDrawingLeaf}), 36, "I(L,L)"},
    {"BPIn has the positive child", BspTreeKind::Cell, join({"6E 49 50 42", kPlane, kDrawingLeaf}),
     28, "I(L,-)"},
    {"BpIN has the negative child", BspTreeKind::Cell, join({"4E 49 70 42", kPlane, kDrawingLeaf}),
     28, "I(-,L)"},
    {"BpnN has the negative child", BspTreeKind::Cell, join({"4E 6E 70 42", kPlane, kDrawingLeaf}),
     28, "I(-,L)"},
    {"BpIn has no children", BspTreeKind::Drawing,
     join({"6E 49 70 42", kPlane, kSphere, "00 00 00 00"}), 40, "I(-,-)"},
    {"BpIn in a physics tree", BspTreeKind::Physics, join({"6E 49 70 42", kPlane, kSphere}), 36,
     "I(-,-)"},
    {"codes compare case-sensitively: bPIN", BspTreeKind::Cell, join({"4E 49 50 62", kPlane}), 20,
     "I(-,-)"},
    {"an unknown code is an internal node", BspTreeKind::Cell, join({"01 02 03 04", kPlane}), 20,
     "I(-,-)"},
    {"LEAF letters in the wrong order are unknown", BspTreeKind::Cell,
     join({"4C 45 41 46", kPlane}), 20, "I(-,-)"},
};

TEST(BspNode, LayoutFollowsCodeAndKind) {
  for (const auto& c : kNodeCases) {
    SCOPED_TRACE(c.name);
    auto bytes = hex(c.bytes);
    ASSERT_EQ(bytes.size(), c.size);
    // A byte past the tree checks that the reader stops at `c.size` and does not swallow what
    // follows.
    bytes.push_back(0xEE);  // not part of the tree
    Reader in(bytes);
    const BspNode node = BspNode::read(in, c.kind);
    ASSERT_FALSE(in.failed()) << in.error().message();
    EXPECT_EQ(in.position(), c.size);
    EXPECT_EQ(describe(&node), c.shape);
    Writer out;
    node.write(out, c.kind);
    // Writing must give back exactly the node's bytes, so read and write agree on the layout of
    // every code and kind.
    EXPECT_EQ(to_hex(out.bytes()), to_hex(common::ByteSpan(bytes).first(c.size)));
  }
}

// Only the code and index come from the drawing leaf. Writing it into a physics tree fills the
// physics-only fields with zeros: 8 + 4 + 16 + 4 = 32 bytes.
TEST(BspNode, DrawingLeafWrittenInAPhysicsTreeGetsZeroFields) {
  const auto bytes = hex(kDrawingLeaf);
  Reader in(bytes);
  const BspNode leaf = BspNode::read(in, BspTreeKind::Drawing);
  ASSERT_FALSE(in.failed());
  Writer out;
  leaf.write(out, BspTreeKind::Physics);
  // Code, index, leaf_value 0, a zero sphere, polygon count 0: 32 bytes.
  const std::string zero_sphere(32, '0');
  EXPECT_EQ(to_hex(out.bytes()),
            to_hex(hex(join({kDrawingLeaf, "00 00 00 00", zero_sphere, "00 00 00 00"}))));
}

TEST(BspNode, PortalPolyFailureNamesTheField) {
  // The last list is one byte short, so reading fails inside a PortalPoly record.
  const auto bytes = hex(join({"54 52 4F 50", kPlane, kDrawingLeaf, kDrawingLeaf, kSphere,
                               "00 00 00 00 01 00 00 00 03 00 04"}));
  Reader in(bytes);
  BspNode::read(in, BspTreeKind::Drawing);
  ASSERT_TRUE(in.failed());
  EXPECT_TRUE(in.error().is_end_of_input());
  // Only the PortalPoly context is recorded, with no outer frames for the portal or the node.
  EXPECT_EQ(in.error().contexts,
            (std::vector<std::string>{"While parsing field 'poly_id' in PortalPoly"}));
  // After the failure the reader is back at offset 0, not where the read stopped.
  EXPECT_EQ(in.position(), 0u);
}

TEST(BspNode, HugeDeclaredCountsEndInEndOfInput) {
  // The polygon count is 0xFFFFFFFF, but only two bytes of data follow.
  const auto bytes =
      hex(join({"46 41 45 4C 07 00 00 00 09 00 00 00", kSphere, "FF FF FF FF 01 00"}));
  Reader in(bytes);
  BspNode::read(in, BspTreeKind::Physics);
  ASSERT_TRUE(in.failed());
  // A huge count must end as a plain end-of-input error once the data runs out.
  EXPECT_TRUE(in.error().is_end_of_input());
}

// `levels` nested nodes in a cell tree: BPIn nodes, each with its positive child,
// down to a leaf at the last level.
common::Bytes chain(int levels) {
  // The loop runs `levels - 1` times, so `chain(1)` is a bare leaf and `chain(n)` is n nodes deep.
  // Each BPIn node takes 4 + 16 = 20 bytes.
  Writer out;
  for (int i = 1; i < levels; ++i) {
    out.bytes(hex("6E 49 50 42"));
    out.bytes(hex(kPlane));
  }
  out.bytes(hex(kDrawingLeaf));
  return out.take();
}

TEST(BspNode, DepthIsBounded) {
  // The deepest tree allowed reads, writes back and is released.
  const auto deepest = chain(dat::MAX_BSP_DEPTH);
  {
    Reader in(deepest);
    const BspNode tree = BspNode::read(in, BspTreeKind::Cell);
    ASSERT_FALSE(in.failed()) << in.error().message();
    Writer out;
    tree.write(out, BspTreeKind::Cell);
    // The deepest allowed tree must also write back byte for byte, so writing is not cut short
    // below the bound.
    EXPECT_EQ(out.bytes(), deepest);
  }
  // One level more, or far more, is refused at the first node past the bound,
  // without recursing on.
  for (const int levels : {dat::MAX_BSP_DEPTH + 1, 200'000}) {
    const auto bytes = chain(levels);
    Reader in(bytes);
    BspNode::read(in, BspTreeKind::Cell);
    ASSERT_TRUE(in.failed()) << levels;
    EXPECT_FALSE(in.error().is_end_of_input());
    // Each node is 20 bytes, so the first node past 256 levels starts at 256 × 20 = 5120 = 0x1400.
    EXPECT_EQ(in.error().message(), "BSP tree deeper than 256 levels at 0x1400");  // 256 × 20
    // Like other failures, the depth error leaves the reader back at offset 0.
    EXPECT_EQ(in.position(), 0u);
  }
}

TEST(BspNode, RandomTreesRoundTripAndTruncationsFail) {
  for (const BspTreeKind kind : kKinds) {
    // 200 seeds for each of the three kinds: 600 random trees.
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
      datgen::GeometryBuilder builder(seed);
      const auto bytes = builder.bsp_tree(kind, 6);
      Reader in(bytes);
      const BspNode tree = BspNode::read(in, kind);
      ASSERT_FALSE(in.failed()) << seed << ": " << in.error().message();
      EXPECT_EQ(in.position(), bytes.size()) << seed;
      Writer out;
      tree.write(out, kind);
      ASSERT_EQ(to_hex(out.bytes()), to_hex(bytes)) << seed;
      // Only the first five seeds are truncated, since each one is read once for every possible
      // length.
      if (seed < 5) {
        // Every strict prefix, from empty to one byte short, must fail with end of input and never
        // yield a partial tree.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
          Reader truncated(common::ByteSpan(bytes).first(length));
          BspNode::read(truncated, kind);
          ASSERT_TRUE(truncated.failed()) << seed << " at " << length;
          EXPECT_TRUE(truncated.error().is_end_of_input());
        }
      }
    }
  }
}

}  // namespace
