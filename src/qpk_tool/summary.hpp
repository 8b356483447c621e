// The figures `qpk info` shows as text and JSON: entry counts and
// byte totals per namespace and per type code, computed once for both.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qpk/reader.hpp"

namespace qpk_tool {

// Entry count, pruned count and byte sizes of a group of entries.
struct EntryTotals {
  std::uint64_t entries = 0;
  std::uint64_t pruned = 0;
  std::uint64_t stored = 0;
  std::uint64_t uncompressed = 0;

  void add(const qpk::QpkIndexEntry& entry);
  void add(const EntryTotals& other);
};

struct ArchiveSummary {
  // One group per namespace row, labelled, in index order.
  std::vector<std::pair<std::string, EntryTotals>> namespaces;
  // One group per type code, in ascending order.
  std::map<std::uint32_t, EntryTotals> types;
  EntryTotals total;
};

// The archive's entries grouped by namespace and by type.
[[nodiscard]] ArchiveSummary summarize(const qpk::QpkReader& reader);

}  // namespace qpk_tool
