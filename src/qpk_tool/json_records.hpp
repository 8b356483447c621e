// The records the qpk program writes as JSON, each made in one place so that it
// has one shape wherever it appears: `qpk list --json`, `diff --json`, `verify
// --json`, `info --json` and the server's API. Field names are the index record's
// own; file ids and type codes are hex strings as in the text output and the URLs.
// docs/json.md describes every object, docs/schema/ holds their JSON Schemas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qpk/reader.hpp"

namespace qpk_tool {

// Objects keep their members in the order they were made, as documented.
using Json = nlohmann::ordered_json;

// {"namespace", "file_id", "file_type", "uncompressed_size", "stored_size",
//  "data_offset", "flags": ["zstd", "pruned"]}
Json entry_json(const qpk::QpkIndexEntry& entry);
// {"error": message}
Json error_json(std::string_view message);
// The archive's path and size, its header, a row per namespace and per type code,
// and the totals: what `qpk info --json` prints and the server answers at /api/info.
Json info_json(const std::filesystem::path& archive, const qpk::QpkReader& reader);

// `value` as one compact line with its line end. Text that is not valid UTF-8 (a
// namespace label may hold any bytes) has each bad byte replaced by U+FFFD, so the
// line is always valid JSON.
std::string json_line(const Json& value);

}  // namespace qpk_tool
