// How the qpk program names things, in text and JSON alike: namespace labels in a
// column, file ids and type codes in hex, counted nouns and an entry's flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qpk/reader.hpp"

namespace qpk_tool {

// A namespace label as the text commands show it in a column: as it is when that
// is unambiguous, else quoted with escapes, so that a hostile label cannot break a
// line or the columns.
std::string namespace_text(std::string_view label);
// A file id as eight upper-case hex digits after "0x": "0x0100001A".
std::string id_text(std::uint32_t file_id);
// A type code as at least two upper-case hex digits after "0x": "0x01".
std::string type_text(std::uint32_t file_type);
// "NS:0xID", the way messages name an entry.
std::string entry_text(std::string_view ns, std::uint32_t file_id);
// "1 entry", "2 entries".
std::string count_of(std::uint64_t count, std::string_view one, std::string_view many);
// The flags an entry carries, by name: "zstd", "pruned".
std::vector<std::string_view> flag_names(const qpk::QpkIndexEntry& entry);

}  // namespace qpk_tool
