#include "qpk_tool/serve/serve_archive.hpp"

#include <csignal>

#include <fmt/format.h>

#include "qpk_tool/serve/archive_source.hpp"
#include "qpk_tool/serve/routes.hpp"
#include "qpk_tool/serve/transport.hpp"

namespace qpk_tool::serve {
namespace {

// A host as it is written in a URL: an IPv6 address in brackets.
std::string url_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::expected<void, InspectError> serve_archive(const ServeOptions& options, std::ostream& out,
                                                std::ostream& err) {
  auto source = ArchiveSource::open(options.archive);
  if (!source) return std::unexpected(InspectError::archive(source.error()));
  auto server = HttpServer::listen(options.host, options.port, archive_routes(*source), {});
  if (!server) {
    return std::unexpected(InspectError::listen(
        fmt::format("{}:{}", url_host(options.host), options.port), server.error()));
  }
  // A client that goes away mid-response must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  if (!server->loopback()) {
    err << fmt::format(
               "Warning: {} is reachable from other machines; anyone who can reach this address "
               "can download the whole archive\n",
               options.host)
        << std::flush;
  }
  out << fmt::format("Serving {} at http://{}:{}/\n", options.archive.string(),
                     url_host(options.host), server->port())
      << std::flush;
  server->run();
  return {};
}

}  // namespace qpk_tool::serve
