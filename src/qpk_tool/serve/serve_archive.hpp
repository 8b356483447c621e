// The server behind `qpk serve`, entered through one function: it opens the
// archive, listens, and answers until a stop signal. No part of a URL ever names a
// file.
#pragma once

#include <expected>
#include <ostream>

#include "qpk_tool/inspect_error.hpp"
#include "qpk_tool/serve.hpp"

namespace qpk_tool::serve {

// Serves `options.archive` until SIGINT or SIGTERM. Once listening, prints
// "Serving ARCHIVE at http://HOST:PORT/" on `out`, and on `err` a warning when the
// address is reachable from other machines.
std::expected<void, InspectError> serve_archive(const ServeOptions& options, std::ostream& out,
                                                std::ostream& err);

}  // namespace qpk_tool::serve
