// qpk serve: the archive's bytes, its index as JSON, its entries' data and a page
// to browse it, over HTTP. This is the command; the server itself (transport,
// archive source, routes) is in serve/.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace qpk_tool {

struct ServeOptions {
  std::filesystem::path archive;
  std::string host = "127.0.0.1";
  // 0 picks a free port.
  int port = 8080;
};

// Adds `serve` and its options to `app`, parsed into `options`.
CLI::App* add_serve_command(CLI::App& app, ServeOptions& options);
int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qpk_tool
