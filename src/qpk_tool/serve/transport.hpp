// The HTTP/1.1 transport of `qpk serve`: event-driven connections on a few threads,
// so that a connection costs memory and a descriptor but never a thread. Each
// connection has deadlines (the whole header within one, the wait between requests
// within another, each write within a third), the open connections are capped in
// total and per client address (past a cap the oldest idle one is closed first),
// pipelined requests are answered in order, and a stop signal ends it all at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qpk_tool/serve/message.hpp"

namespace qpk_tool::serve {

struct TransportLimits {
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 64;
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_deadline{10'000};
  // From the end of a response to the first byte of the next request.
  std::chrono::milliseconds idle_timeout{5'000};
  // For each write of a response to make progress.
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t max_request_line = 8 * 1024;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_header_count = 100;
  // Threads that run the connections; 0 for one per core, at least two.
  unsigned threads = 0;
};

class HttpServer {
 public:
  // Listens on `host` (an address or a name) and `port` (0 picks a free one), and
  // takes over SIGINT and SIGTERM → the server, or the system's reason it cannot
  // listen.
  [[nodiscard]] static std::expected<HttpServer, std::string> listen(std::string_view host,
                                                                     int port, Application app,
                                                                     TransportLimits limits);
  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  int port() const;
  // Whether the address listened on is a loopback address.
  bool loopback() const;

  // Answers requests until SIGINT or SIGTERM, then closes every connection and
  // returns.
  void run();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qpk_tool::serve
