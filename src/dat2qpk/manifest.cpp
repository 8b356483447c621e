/*
 * Builds lists of keep rules and answers whether an entry matches any of them. A rule leaves its
 * namespace or id unset, or its type as AnyType, to match anything in that field. An entry is kept
 * when at least one rule matches every field it sets, so an empty manifest keeps nothing.
 */
#include "dat2qpk/manifest.hpp"

#include <algorithm>

#include "dat/file_type.hpp"

namespace dat2qpk {
namespace {

constexpr std::uint32_t kLogicTypes[] = {0x01, 0x02, 0x0A, 0x0D, 0x0E, 0x13, 0x32, 0x33,
                                         0x34, 0x20, 0xFE, 0xFF, 0xFD, 0x0F, 0x11, 0x14,
                                         0x15, 0x22, 0x25, 0x27, 0x39, 0x78};
constexpr std::uint32_t kMicroIds[] = {0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018};

}  // namespace

bool ManifestRule::matches(std::string_view entry_ns, std::uint32_t id, std::uint32_t type) const {
  return (!ns || *ns == entry_ns) && (!file_id || *file_id == id) &&
         (file_type == dat::DatFileType::AnyType || file_type == type);
}

StripperManifest StripperManifest::logic_only() {
  StripperManifest manifest;
  // Each listed type becomes one rule with any namespace and any id.
  for (const std::uint32_t type : kLogicTypes)
    manifest.rules_.push_back({{}, {}, type});
  return manifest;
}

StripperManifest StripperManifest::micro() {
  StripperManifest manifest;
  for (const std::uint32_t id : kMicroIds) {
    manifest.rules_.push_back({"eor/portal", id, dat::DatFileType::AnyType});
  }
  return manifest;
}

StripperManifest StripperManifest::boot(std::uint16_t landblock) {
  StripperManifest manifest = micro();
  // The landblock's high byte is x and its low byte is y: 0x7F80 gives x 127 and y 128, and so
  // covers the nine cells from (126, 127) to (128, 129).
  const int x0 = landblock >> 8;
  const int y0 = landblock & 0xFF;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int x = x0 + dx;
      const int y = y0 + dy;
      if (x < 0 || x > 255 || y < 0 || y > 255) continue;  // no wrapping at the grid's edge
      // x fills the top byte and y the next, e.g. (126, 127) gives 0x7E7F0000; each cell then adds
      // rules for the ids ending in FFFF and FFFE.
      const auto base =
          (static_cast<std::uint32_t>(x) << 24) | (static_cast<std::uint32_t>(y) << 16);
      manifest.rules_.push_back({"eor/cell", base | 0xFFFF, dat::DatFileType::AnyType});
      manifest.rules_.push_back({"eor/cell", base | 0xFFFE, dat::DatFileType::AnyType});
    }
  }
  return manifest;
}

bool StripperManifest::should_keep_entry(std::string_view ns, std::uint32_t file_id,
                                         std::uint32_t file_type) const {
  return std::ranges::any_of(
      rules_, [&](const ManifestRule& rule) { return rule.matches(ns, file_id, file_type); });
}

}  // namespace dat2qpk
