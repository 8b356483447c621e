// qpk serve: the archive's bytes, its index as JSON, its entries' data and a page
// to browse it, over HTTP. The archive is opened once; every request reads it with
// positioned reads on a bounded pool of worker threads, and no part of a URL ever
// names a file.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

struct ServeOptions {
  std::filesystem::path archive;
  std::string host = "127.0.0.1";
  int port = 8080;
};

// Adds `serve` and its options to `app`, parsed into `options`.
CLI::App* add_serve_command(CLI::App& app, ServeOptions& options);
int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err);

// Serves `options.archive` until SIGINT or SIGTERM. Once listening, prints
// "Serving ARCHIVE at http://HOST:PORT/" on `out`.
std::expected<void, InspectError> serve_archive(const ServeOptions& options, std::ostream& out);

}  // namespace qpk_tool
