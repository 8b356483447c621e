// qpk diff: which entries two archives add, remove or change. Entries are matched
// by (namespace, file id); two entries are the same when their type, their pruned
// mark and their data are, however each side chose to store the data.
#pragma once

#include <expected>
#include <ostream>

#include "qpk_tool/commands.hpp"

namespace qpk_tool {

// Compares the entries of the two archives that pass the command's filter: one line
// (or JSON object) per difference in index order, unless only the summary is
// wanted, then the summary per namespace and per type → whether the archives hold
// the same content.
[[nodiscard]] std::expected<bool, InspectError> diff_archives(const DiffCommand& command,
                                                              std::ostream& out);

}  // namespace qpk_tool
