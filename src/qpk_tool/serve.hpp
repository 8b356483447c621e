// `qpk serve`: the archive's bytes, its index as JSON, its entries' data and a page
// to browse it, over HTTP. The archive is opened once; every request reads it with
// positioned reads on a bounded pool of worker threads, and no part of a URL ever
// names a file.
#pragma once

#include <expected>
#include <ostream>

#include "qpk_tool/commands.hpp"

namespace qpk_tool {

// Serves `command.archive` until SIGINT or SIGTERM. Once listening, prints
// "Serving ARCHIVE at http://HOST:PORT/" on `out`.
std::expected<void, InspectError> serve_archive(const ServeCommand& command, std::ostream& out);

}  // namespace qpk_tool
