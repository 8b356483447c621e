// The keep-rules of the archive profiles: an ordered list of rules, the first
// match keeps an entry; no match drops it. `full` has no manifest at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dat2qpk {

struct ManifestRule {
  std::optional<std::string> ns;  // the input namespace must equal it, when present
  std::optional<std::uint32_t> file_id;
  std::uint32_t file_type;  // dat::DatFileType::AnyType matches every type

  bool matches(std::string_view entry_ns, std::uint32_t id, std::uint32_t type) const;
  friend bool operator==(const ManifestRule&, const ManifestRule&) = default;
};

class StripperManifest {
 public:
  // The `pruned` profile: the types the game's logic needs, from every input.
  static StripperManifest logic_only();
  // The `micro` profile: five fixed portal records.
  static StripperManifest micro();
  // The `boot` profile: `micro` plus both landblock records of `landblock` and of
  // each neighbour that lies inside the 256 x 256 grid.
  static StripperManifest boot(std::uint16_t landblock);

  // True when some rule keeps the entry.
  bool should_keep_entry(std::string_view ns, std::uint32_t file_id, std::uint32_t file_type) const;
  const std::vector<ManifestRule>& rules() const { return rules_; }

 private:
  std::vector<ManifestRule> rules_;
};

}  // namespace dat2qpk
