/*
 * Formatting helpers that turn labels, ids, type codes, counts and entry flags into the text shown
 * by both the text and JSON output.
 */
#include "qpk_tool/labels.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace qpk_tool {

std::string namespace_text(std::string_view label) {
  std::string quoted = common::debug_quoted(label);
  // debug_quoted adds exactly two quote characters when nothing needed escaping. For example,
  // "eor/portal" is 10 bytes and quotes to 12. It is also shown plain only if it has no space,
  // since a space would blur the columns.
  const bool plain = quoted.size() == label.size() + 2 && label.find(' ') == std::string_view::npos;
  return plain ? std::string(label) : quoted;
}

std::string id_text(std::uint32_t file_id) {
  // Zero-padded to eight digits: 26 becomes "0x0000001A".
  return fmt::format("0x{:08X}", file_id);
}

std::string type_text(std::uint32_t file_type) {
  // The width is a minimum: 0x1A3 becomes "0x1A3".
  return fmt::format("0x{:02X}", file_type);
}

std::string entry_text(std::string_view ns, std::uint32_t file_id) {
  return fmt::format("{}:{}", namespace_text(ns), id_text(file_id));
}

std::string count_of(std::uint64_t count, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular, so 0 gives "0 rows".
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::vector<std::string_view> flag_names(const qpk::QpkIndexEntry& entry) {
  std::vector<std::string_view> names;
  if (entry.compressed()) names.push_back("zstd");
  if (entry.pruned()) names.push_back("pruned");
  return names;
}

}  // namespace qpk_tool
