/*
 * Registers the `serve` subcommand's archive, host and port options, then runs the server and maps
 * `serve_archive`'s result to an exit status with default reporting options.
 */
#include "qpk_tool/serve.hpp"

#include "qpk_tool/cli.hpp"
#include "qpk_tool/inspect_error.hpp"
#include "qpk_tool/serve/serve_archive.hpp"

namespace qpk_tool {

CLI::App* add_serve_command(CLI::App& app, ServeOptions& options) {
  auto* command = app.add_subcommand(
      "serve", "Serve the archive and a page to browse it over HTTP until Ctrl-C");
  add_archive_argument(*command, options.archive);
  command->add_option("--host", options.host, "Address to listen on")
      ->capture_default_str()
      ->type_name("HOST");
  command->add_option("--port", options.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535))
      ->type_name("PORT");
  return command;
}

int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err) {
  return exit_status(serve::serve_archive(options, out, err), {}, out, err);
}

}  // namespace qpk_tool
