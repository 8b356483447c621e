/*
 * Reads, skips and writes BSP trees recursively, one call per level, with the root at level 1.
 * read_node reads the four code bytes and hands the rest to the leaf, portal or internal body
 * reader. Each body holds its plane and both subtrees before the fields that depend on the tree
 * kind, so on disk the subtrees lie between the plane and the sphere. skip_node walks the same
 * layout field by field without allocating, and write_node emits that same order from the variant.
 * An internal node's children follow its tag, while a portal has both.
 */
#include "dat/file_type/bsp.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

namespace dat {

namespace {

std::uint16_t read_polygon_id(Reader& in) {
  return in.u16();
}

std::vector<std::uint16_t> read_polygon_ids(Reader& in, std::uint32_t count) {
  // The element size of 2 lets read_list check the count against the remaining bytes before it
  // reserves anything.
  return read_list<std::uint16_t>(in, count, 2, read_polygon_id);
}

void write_polygon_ids(Writer& out, const std::vector<std::uint16_t>& ids) {
  for (const std::uint16_t id : ids)
    out.u16(id);
}

void write_count(Writer& out, std::size_t count) {
  assert(count <= UINT32_MAX);
  out.u32(static_cast<std::uint32_t>(count));
}

// An absent sphere is written as sixteen zero bytes.
void write_optional_sphere(Writer& out, const std::optional<Sphere>& sphere) {
  write_sphere(out, sphere.value_or(Sphere{}));
}

// Declared ahead because read_child and the body readers recurse back into read_node.
BspNode read_node(Reader& in, BspTreeKind kind, int level);

std::unique_ptr<BspNode> read_child(Reader& in, BspTreeKind kind, int level) {
  return std::make_unique<BspNode>(read_node(in, kind, level));
}

BspPortal read_portal_body(Reader& in, BspTreeKind kind, int level) {
  BspPortal portal;
  portal.splitting_plane = read_plane(in);
  // The children come straight after the plane. Outside drawing trees the portal ends after its
  // negative subtree, leaving the sphere and lists empty.
  portal.pos_child = read_child(in, kind, level + 1);
  portal.neg_child = read_child(in, kind, level + 1);
  if (kind != BspTreeKind::Drawing) return portal;
  portal.bounding_sphere = read_sphere(in);
  const std::uint32_t polygon_count = in.u32();
  // Both counts stand before either list, so both must be read before the polygon ids.
  const std::uint32_t portal_count = in.u32();
  portal.polygons = read_polygon_ids(in, polygon_count);
  portal.portals = read_list<PortalPoly>(in, portal_count, 4, read_portal_poly);
  return portal;
}

BspLeaf read_leaf_body(Reader& in, BspTreeKind kind) {
  BspLeaf leaf;
  leaf.leaf_index = in.u32();
  // Non-physics leaves store only the index, so leaf_value, the sphere and the polygons keep their
  // defaults.
  if (kind != BspTreeKind::Physics) return leaf;
  leaf.leaf_value = in.u32();
  leaf.bounding_sphere = read_sphere(in);
  leaf.polygons = read_polygon_ids(in, in.u32());
  return leaf;
}

InternalNode read_internal_body(Reader& in, BspTreeKind kind, int level,
                                const std::array<std::uint8_t, 4>& tag) {
  InternalNode node;
  node.tag = tag;
  node.splitting_plane = read_plane(in);
  // Tag bytes {'n','I','P','B'}, the code BPIn, call for a positive child only. {'N','I','P','B'},
  // BPIN, calls for both.
  if (InternalNode::tag_has_pos_child(tag)) node.pos_child = read_child(in, kind, level + 1);
  if (InternalNode::tag_has_neg_child(tag)) node.neg_child = read_child(in, kind, level + 1);
  // Cell trees stop after the children, physics trees add the sphere, and drawing trees add the
  // sphere and the polygon ids.
  if (kind == BspTreeKind::Cell) return node;
  node.bounding_sphere = read_sphere(in);
  if (kind == BspTreeKind::Physics) return node;
  node.polygons = read_polygon_ids(in, in.u32());
  return node;
}

BspNode read_node(Reader& in, BspTreeKind kind, int level) {
  auto r = in.record("BspNode");
  // Checked before any byte is consumed, so a level of 257 fails at its code's position and
  // returns a default node, an empty leaf.
  if (level > MAX_BSP_DEPTH) {
    in.fail(fmt::format("BSP tree deeper than {} levels", MAX_BSP_DEPTH));
    return {};
  }
  std::array<std::uint8_t, 4> code{};
  const ByteSpan code_bytes = in.bytes(code.size());
  std::ranges::copy(code_bytes, code.begin());
  // Any code that is neither leaf nor portal is read as an internal node; an unknown code reads
  // just a plane and, since its tag calls for no children, reads no subtrees.
  if (code == LEAF_CODE) return {.node = read_leaf_body(in, kind)};
  if (code == PORT_CODE) return {.node = read_portal_body(in, kind, level)};
  return {.node = read_internal_body(in, kind, level, code)};
}

// `read_node` without keeping anything: every count is checked against the bytes
// that remain, as the lists read would check it, and nothing is allocated.
constexpr std::size_t PLANE_SIZE = 16;
constexpr std::size_t SPHERE_SIZE = 16;

void skip_node(Reader& in, BspTreeKind kind, int level) {
  if (level > MAX_BSP_DEPTH) {
    in.fail(fmt::format("BSP tree deeper than {} levels", MAX_BSP_DEPTH));
    return;
  }
  std::array<std::uint8_t, 4> code{};
  const ByteSpan code_bytes = in.bytes(code.size());
  std::ranges::copy(code_bytes, code.begin());
  // Once the reader has failed, returning here keeps a stale code from driving further recursion.
  if (in.failed()) return;
  if (code == LEAF_CODE) {
    in.u32();
    if (kind != BspTreeKind::Physics) return;
    in.u32();
    in.bytes(SPHERE_SIZE);
    // The count is widened before multiplying, so 0xFFFFFFFF asks for about 8 GiB instead of
    // wrapping to a small size that the remaining bytes would allow.
    in.bytes(std::size_t{2} * in.u32());
    return;
  }
  // Portal and internal nodes both begin with a 16-byte plane, and a leaf has none, so the plane
  // is skipped once here.
  in.bytes(PLANE_SIZE);
  if (code == PORT_CODE) {
    skip_node(in, kind, level + 1);
    skip_node(in, kind, level + 1);
    if (kind != BspTreeKind::Drawing) return;
    in.bytes(SPHERE_SIZE);
    const std::uint32_t polygon_count = in.u32();
    const std::uint32_t portal_count = in.u32();
    // Polygon ids take 2 bytes and portal polys 4, the same element sizes the reader's lists use.
    in.bytes(std::size_t{2} * polygon_count);
    in.bytes(std::size_t{4} * portal_count);
    return;
  }
  // Uses the same tag tests as read_internal_body, so both walks visit the same subtrees.
  if (InternalNode::tag_has_pos_child(code)) skip_node(in, kind, level + 1);
  if (InternalNode::tag_has_neg_child(code)) skip_node(in, kind, level + 1);
  if (kind == BspTreeKind::Cell) return;
  in.bytes(SPHERE_SIZE);
  if (kind == BspTreeKind::Physics) return;
  in.bytes(std::size_t{2} * in.u32());
}

void write_node(Writer& out, const BspNode& node, BspTreeKind kind, int level);

void write_leaf(Writer& out, const BspLeaf& leaf, BspTreeKind kind) {
  out.bytes(LEAF_CODE);
  out.u32(leaf.leaf_index);
  if (kind != BspTreeKind::Physics) return;
  out.u32(leaf.leaf_value);
  write_optional_sphere(out, leaf.bounding_sphere);
  write_count(out, leaf.polygons.size());
  write_polygon_ids(out, leaf.polygons);
}

void write_internal(Writer& out, const InternalNode& node, BspTreeKind kind, int level) {
  // Children are written according to whether the pointers are set; the tag is written as stored
  // and is not consulted.
  out.bytes(node.tag);
  write_plane(out, node.splitting_plane);
  if (node.pos_child) write_node(out, *node.pos_child, kind, level + 1);
  if (node.neg_child) write_node(out, *node.neg_child, kind, level + 1);
  if (kind == BspTreeKind::Cell) return;
  // An absent sphere is written as zeros and reads back as a present zero sphere, not as an empty
  // optional.
  write_optional_sphere(out, node.bounding_sphere);
  if (kind == BspTreeKind::Physics) return;
  write_count(out, node.polygons.size());
  write_polygon_ids(out, node.polygons);
}

void write_portal(Writer& out, const BspPortal& portal, BspTreeKind kind, int level) {
  // Unlike an internal node, a portal's encoding has no way to omit a child.
  assert(portal.pos_child && portal.neg_child);
  out.bytes(PORT_CODE);
  write_plane(out, portal.splitting_plane);
  write_node(out, *portal.pos_child, kind, level + 1);
  write_node(out, *portal.neg_child, kind, level + 1);
  if (kind != BspTreeKind::Drawing) return;
  write_optional_sphere(out, portal.bounding_sphere);
  // Both counts precede both lists, mirroring read_portal_body.
  write_count(out, portal.polygons.size());
  write_count(out, portal.portals.size());
  write_polygon_ids(out, portal.polygons);
  for (const PortalPoly& poly : portal.portals)
    write_portal_poly(out, poly);
}

void write_node(Writer& out, const BspNode& node, BspTreeKind kind, int level) {
  // Trees come from the reader, which refuses deeper ones.
  assert(level <= MAX_BSP_DEPTH);
  if (const auto* leaf = std::get_if<BspLeaf>(&node.node)) {
    write_leaf(out, *leaf, kind);
  } else if (const auto* internal = std::get_if<InternalNode>(&node.node)) {
    write_internal(out, *internal, kind, level);
  } else {
    // With the leaf and internal alternatives ruled out, std::get cannot throw here.
    write_portal(out, std::get<BspPortal>(node.node), kind, level);
  }
}

// The byte that names a side in the codes BPIN, BPnN, BPIn, BPnn, BpIN and BpnN.
bool is_split_letter(std::uint8_t byte) {
  return byte == 'I' || byte == 'n';
}

}  // namespace

PortalPoly read_portal_poly(Reader& in) {
  auto r = in.record("PortalPoly");
  return {.portal_index = r.u16("portal_index"), .poly_id = r.u16("poly_id")};
}

void write_portal_poly(Writer& out, const PortalPoly& portal) {
  out.u16(portal.portal_index);
  out.u16(portal.poly_id);
}

// On disk the code's letters stand in reverse: tag[3] is the first letter.
bool InternalNode::tag_has_pos_child(const std::array<std::uint8_t, 4>& tag) {
  // {'N','I','P','B'}, the code BPIN, passes. {'N','I','p','B'}, BpIN, fails on the lowercase 'p'.
  return tag[3] == 'B' && tag[2] == 'P' && is_split_letter(tag[1]) &&
         (tag[0] == 'N' || tag[0] == 'n');
}

bool InternalNode::tag_has_neg_child(const std::array<std::uint8_t, 4>& tag) {
  // {'N','I','p','B'}, BpIN, passes. {'n','I','P','B'}, BPIn, fails because tag[0] must be 'N'.
  return tag[3] == 'B' && is_split_letter(tag[1]) && tag[0] == 'N' &&
         (tag[2] == 'P' || tag[2] == 'p');
}

BspPortal BspPortal::read(Reader& in, BspTreeKind kind) {
  auto r = in.record("BspPortal");
  // The body is read as the root at level 1, so its children count as level 2 toward the depth
  // limit.
  return read_portal_body(in, kind, 1);
}

BspNode BspNode::read(Reader& in, BspTreeKind kind) {
  return read_node(in, kind, 1);
}

void BspNode::skip(Reader& in, BspTreeKind kind) {
  skip_node(in, kind, 1);
}

void BspNode::write(Writer& out, BspTreeKind kind) const {
  write_node(out, *this, kind, 1);
}

}  // namespace dat
