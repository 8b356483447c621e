// `qpk serve`: the archive's bytes, its index as JSON, its entries' data and a page
// to browse it, over HTTP. No part of a URL ever names a file.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

#include "qpk_tool/commands.hpp"

namespace qpk_tool::serve {

struct ServeOptions {
  std::filesystem::path archive;
  std::string host = "127.0.0.1";
  // 0 picks a free port.
  int port = 8080;
};

// Serves `options.archive` until SIGINT or SIGTERM. Once listening, prints
// "Serving ARCHIVE at http://HOST:PORT/" on `out`, and on `err` a warning when the
// address is reachable from other machines.
std::expected<void, InspectError> serve_archive(const ServeOptions& options, std::ostream& out,
                                                std::ostream& err);

}  // namespace qpk_tool::serve
