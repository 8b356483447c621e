// Binary space partitioning trees over a mesh's polygons. The same node type is
// encoded differently in a drawing, a physics and a cell tree; the caller names the
// kind, and it holds for every node of the tree.
//
// The data sets no depth limit, but the reader refuses a tree of more than
// MAX_BSP_DEPTH levels (the root is level 1), far beyond any real asset, so that
// crafted nesting cannot exhaust the stack. Reading, writing and destroying a tree
// all recurse once per level, and every tree read is within the bound.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "dat/shared_types.hpp"

namespace dat {

enum class BspTreeKind : std::uint8_t { Drawing = 0, Physics = 1, Cell = 2 };

inline constexpr int MAX_BSP_DEPTH = 256;

struct PortalPoly {
  std::uint16_t portal_index = 0;
  std::uint16_t poly_id = 0;
};

PortalPoly read_portal_poly(Reader& in);
void write_portal_poly(Writer& out, const PortalPoly& portal);

struct BspNode;

// A leaf; `leaf_value`, the sphere and the polygons are stored in physics trees only.
struct BspLeaf {
  std::uint32_t leaf_index = 0;
  std::uint32_t leaf_value = 0;
  std::optional<Sphere> bounding_sphere{};
  std::vector<std::uint16_t> polygons{};
};

// A splitting node. `tag` is the node's type code as its four bytes on disk; which
// children exist follows from it, and only a node whose children agree with its tag
// reads back as written.
struct InternalNode {
  std::array<std::uint8_t, 4> tag{};
  Plane splitting_plane{};
  std::unique_ptr<BspNode> pos_child{};
  std::unique_ptr<BspNode> neg_child{};
  std::optional<Sphere> bounding_sphere{};
  std::vector<std::uint16_t> polygons{};

  // The children that the four code bytes call for: an unknown code calls for none.
  static bool tag_has_pos_child(const std::array<std::uint8_t, 4>& tag);
  static bool tag_has_neg_child(const std::array<std::uint8_t, 4>& tag);
};

// A portal node: always both children; the rest is stored in drawing trees only.
struct BspPortal {
  Plane splitting_plane{};
  std::unique_ptr<BspNode> pos_child{};
  std::unique_ptr<BspNode> neg_child{};
  std::optional<Sphere> bounding_sphere{};
  std::vector<std::uint16_t> polygons{};
  std::vector<PortalPoly> portals{};

  // Reads the body of a portal node (everything after its code) as the root of a tree.
  static BspPortal read(Reader& in, BspTreeKind kind);
};

// Type codes as their bytes on disk: a little-endian u32 spelling the letters from
// the most significant byte down, so the letters stand in reverse.
inline constexpr std::array<std::uint8_t, 4> LEAF_CODE{'F', 'A', 'E', 'L'};
inline constexpr std::array<std::uint8_t, 4> PORT_CODE{'T', 'R', 'O', 'P'};

struct BspNode {
  std::variant<BspLeaf, InternalNode, BspPortal> node{};

  // Reads a whole tree; on failure the reader holds the error and the result is
  // meaningless. A tree deeper than MAX_BSP_DEPTH fails with a read error.
  static BspNode read(Reader& in, BspTreeKind kind);
  // Moves past a whole tree without building it: it fails exactly where `read`
  // would, and otherwise ends where `read` ends (the error it leaves may differ).
  static void skip(Reader& in, BspTreeKind kind);
  // Appends the tree, node before children, positive subtree first.
  void write(Writer& out, BspTreeKind kind) const;
};

}  // namespace dat
