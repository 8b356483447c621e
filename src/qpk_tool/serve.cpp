#include "qpk_tool/serve.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gltf/scene.hpp"
#include "qpk/reader.hpp"
#include "qpk/resource_namespace.hpp"
#include "qpk_tool/cli.hpp"
#include "qpk_tool/entry_scene.hpp"
#include "qpk_tool/json_records.hpp"
#include "qpk_tool/viewer_assets.hpp"

namespace qpk_tool {
namespace {

using httplib::Request;
using httplib::Response;
using qpk::QpkIndexEntry;
using qpk::QpkReader;

// Enough for a browser's parallel connections and a few tools besides; a
// connection holds its worker until it closes or idles out.
constexpr std::size_t WORKER_THREADS = 16;
// The most bytes read from the archive per piece of a streamed response.
constexpr std::size_t PIECE_SIZE = 64 * 1024;
// Bounds on the header block as a whole; the library bounds each line.
constexpr std::size_t MAX_HEADER_COUNT = 100;
constexpr std::size_t MAX_HEADER_BYTES = 32 * 1024;
constexpr std::uint64_t DEFAULT_PAGE_LIMIT = 1000;
constexpr std::uint64_t MAX_PAGE_LIMIT = 10000;

// The validators of the one version of the archive that is served, from its size
// and modification time.
struct ArchiveValidators {
  std::string etag;
  std::string last_modified;
};

// The validators of the file at `path`, which must still be the `size` bytes that
// the reader checked: a file replaced in between would have another size.
std::expected<ArchiveValidators, common::DatError> validators_of(const std::filesystem::path& path,
                                                                 std::uint64_t size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(common::DatError::path_error(path, common::IoError::from_errno(errno)));
  }
  if (static_cast<std::uint64_t>(info.st_size) != size) {
    return std::unexpected(
        common::DatError::other("the archive changed while it was being opened"));
  }
  const auto mtime_ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  std::tm utc{};
  ::gmtime_r(&info.st_mtim.tv_sec, &utc);
  char date[64];
  const std::size_t length = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return ArchiveValidators{.etag = fmt::format("\"{:x}-{:x}\"", size, mtime_ns),
                           .last_modified = std::string(date, length)};
}

// What a Range header asks of a body of `size` bytes.
struct RangeRequest {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Decimal digits only → the value; `overflow` set when it does not fit.
std::optional<std::uint64_t> parse_decimal(std::string_view text, bool& overflow) {
  overflow = false;
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    overflow = true;
    return UINT64_MAX;
  }
  return value;
}

// A single byte range ("bytes=F-L", "bytes=F-", "bytes=-N") against `size`. Several
// ranges, another unit or a malformed value ask for nothing the server must honour,
// so the whole body is sent.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  header = trimmed(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size() ||
      !std::equal(unit.begin(), unit.end(), header.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return {};
  }
  const std::string_view spec = trimmed(header.substr(unit.size()));
  const std::size_t dash = spec.find('-');
  if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) return {};
  const std::string_view first_text = trimmed(spec.substr(0, dash));
  const std::string_view last_text = trimmed(spec.substr(dash + 1));
  bool first_overflow = false;
  bool last_overflow = false;
  const auto first = parse_decimal(first_text, first_overflow);
  const auto last = parse_decimal(last_text, last_overflow);
  constexpr RangeRequest unsatisfiable{.kind = RangeRequest::Kind::Unsatisfiable};

  if (first_text.empty()) {  // the last N bytes
    if (!last) return {};
    if (*last == 0) return unsatisfiable;
    const std::uint64_t length = std::min(*last, size);
    return {.kind = RangeRequest::Kind::Part, .first = size - length, .length = length};
  }
  if (!first || (!last_text.empty() && !last)) return {};
  if (last && *last < *first) return {};
  if (*first >= size) return unsatisfiable;
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {.kind = RangeRequest::Kind::Part, .first = *first, .length = end - *first + 1};
}

void send_json(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void send_error(Response& res, int status, std::string_view message) {
  send_json(res, status, json_line(error_json(message)));
}

// The library applies a parsed Range header to every response by itself; this
// server answers ranges only for the archive, by its own rules, so the parsed form
// is dropped before any handler runs. The request object is the library's own
// mutable one, handed to handlers as const.
void forget_ranges(const Request& req) {
  const_cast<Request&>(req).ranges.clear();
}

// Everything a request may touch, alive for as long as the server runs.
struct Served {
  QpkReader reader;
  ArchiveValidators validators;
  std::string info;
};

// Whether an If-None-Match value names the version served under `etag`: "*", or a
// list of tags of which one is it. The comparison is the weak one, so W/"x" names
// "x" too.
bool names_version(std::string_view value, std::string_view etag) {
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    std::string_view tag = trimmed(value.substr(at, comma - at));
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
    at = comma + 1;
  }
  return false;
}

void serve_archive_bytes(const Served& served, const Request& req, Response& res) {
  const ArchiveValidators& validators = served.validators;
  const std::uint64_t size = served.reader.file_size();
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", validators.etag);
  res.set_header("Last-Modified", validators.last_modified);
  res.set_header("Cache-Control", "no-cache");
  // A client that holds this version already is told so, without the bytes.
  if (req.has_header("If-None-Match") &&
      names_version(req.get_header_value("If-None-Match"), validators.etag)) {
    res.status = 304;
    return;
  }

  RangeRequest range;
  // A range of another version of the file would splice two versions together:
  // without a matching validator the whole file is sent.
  const bool validator_matches = !req.has_header("If-Range") ||
                                 req.get_header_value("If-Range") == validators.etag ||
                                 req.get_header_value("If-Range") == validators.last_modified;
  if (req.has_header("Range") && validator_matches) {
    range = parse_range(req.get_header_value("Range"), size);
  }
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    send_error(res, 416, "range not satisfiable");
    return;
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  res.status = 200;
  if (range.kind == RangeRequest::Kind::Part) {
    first = range.first;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
  }
  res.set_content_provider(
      length, "application/octet-stream",
      [&served, first](std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
        std::vector<std::uint8_t> piece(std::min(remaining, PIECE_SIZE));
        // A short file (truncated since it was opened) ends the response.
        if (!served.reader.read_raw(first + offset, piece)) return false;
        return sink.write(reinterpret_cast<const char*>(piece.data()), piece.size());
      });
}

void serve_entry_page(const Served& served, const Request& req, Response& res) {
  std::optional<std::string> ns;
  if (req.has_param("namespace")) {
    ns = req.get_param_value("namespace");
    if (const auto valid = qpk::ResourceNamespace::create(*ns); !valid) {
      return send_error(res, 400, valid.error().message());
    }
  }
  std::optional<std::uint32_t> type;
  if (req.has_param("type")) {
    const auto parsed = common::parse_hex_u32(req.get_param_value("type"));
    if (!parsed) return send_error(res, 400, parsed.error());
    type = *parsed;
  }
  const auto number = [&](const char* name,
                          std::uint64_t fallback) -> std::expected<std::uint64_t, std::string> {
    if (!req.has_param(name)) return fallback;
    bool overflow = false;
    const auto value = parse_decimal(req.get_param_value(name), overflow);
    if (!value || overflow) {
      return std::unexpected(fmt::format("{} must be a non-negative decimal integer", name));
    }
    return *value;
  };
  const auto offset = number("offset", 0);
  if (!offset) return send_error(res, 400, offset.error());
  const auto limit = number("limit", DEFAULT_PAGE_LIMIT);
  if (!limit) return send_error(res, 400, limit.error());
  const std::uint64_t page_limit = std::min(*limit, MAX_PAGE_LIMIT);

  Json entries = Json::array();
  std::uint64_t total = 0;
  for (const auto& row : served.reader.namespaces()) {
    if (ns && row.ns.label() != *ns) continue;
    for (const QpkIndexEntry& entry : served.reader.entries(row)) {
      if (type && entry.file_type != *type) continue;
      const std::uint64_t index = total++;
      if (index < *offset || index - *offset >= page_limit) continue;
      entries.push_back(entry_json(entry));
    }
  }
  send_json(res, 200,
            json_line({{"total", total},
                       {"offset", *offset},
                       {"limit", page_limit},
                       {"entries", std::move(entries)}}));
}

// The entry that a path of the form /NS/ID names (NS percent-decoded by the
// library, so "eor%2Fportal" and "eor/portal" both arrive as eor/portal), or
// nullptr once a 400 for a malformed NS or ID or a 404 has been sent.
const QpkIndexEntry* requested_entry(const Served& served, const Request& req, Response& res) {
  const std::string ns = req.matches[1];
  if (const auto valid = qpk::ResourceNamespace::create(ns); !valid) {
    send_error(res, 400, valid.error().message());
    return nullptr;
  }
  const auto id = common::parse_hex_u32(std::string(req.matches[2]));
  if (!id) {
    send_error(res, 400, id.error());
    return nullptr;
  }
  const QpkIndexEntry* entry = served.reader.find(ns, *id);
  if (entry == nullptr) send_error(res, 404, InspectError::missing_entry(ns, *id).message());
  return entry;
}

void serve_entry_metadata(const Served& served, const Request& req, Response& res) {
  const QpkIndexEntry* entry = requested_entry(served, req, res);
  if (entry == nullptr) return;
  send_json(res, 200, json_line(entry_json(*entry)));
}

void serve_entry_data(const Served& served, const Request& req, Response& res) {
  const QpkIndexEntry* entry = requested_entry(served, req, res);
  if (entry == nullptr) return;
  res.status = 200;
  res.set_header("Content-Disposition",
                 fmt::format("attachment; filename=\"{:08X}.bin\"", entry->file_id));
  if (entry->uncompressed_size == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  // The library asks for the rest of the body until it has all of it; the reader
  // hands over the whole entry in one call, piece by piece.
  res.set_content_provider(
      entry->uncompressed_size, "application/octet-stream",
      [&served, entry](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset != 0) return false;
        std::size_t sent = 0;
        const auto streamed = served.reader.stream(
            *entry, [&](common::ByteSpan piece) -> std::expected<void, common::DatError> {
              if (!sink.write(reinterpret_cast<const char*>(piece.data()), piece.size())) {
                return std::unexpected(common::DatError::other("the client went away"));
              }
              sent += piece.size();
              return {};
            });
        return streamed.has_value() && sent == entry->uncompressed_size;
      });
}

// Where a setup's parts are looked up, as `qpk export` does by default.
constexpr std::string_view PARTS_NAMESPACE = "eor/portal";

void serve_export(const Served& served, const Request& req, Response& res) {
  const QpkIndexEntry* entry = requested_entry(served, req, res);
  if (entry == nullptr) return;
  const std::string_view ns = entry->ns.label();
  // The entry is there but holds no scene (another type, or bytes that do not
  // decode): the request is well formed, its target unfit.
  const auto scene = export_scene(served.reader, *entry, PARTS_NAMESPACE);
  if (!scene) return send_error(res, 422, scene.error().message());
  auto bytes = gltf::encode_gltf(*scene, gltf::GltfFormat::Binary);
  if (!bytes) {
    return send_error(res, 500,
                      InspectError::gltf_encoding(ns, entry->file_id, bytes.error()).message());
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_content(std::move(*bytes), "model/gltf-binary");
}

void serve_asset(const Request& req, Response& res) {
  for (const ViewerAsset& asset : viewer_assets()) {
    if (asset.path != req.path) continue;
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size(),
                    std::string(asset.content_type));
    return;
  }
  send_error(res, 404, "not found");
}

// True when the request line parsed as one the library accepts; a 400 the library
// gives such a GET or HEAD can only come from its header block.
bool request_line_parsed(const Request& req) {
  const std::string_view target = std::string_view(req.target).substr(0, req.target.find('#'));
  return (req.method == "GET" || req.method == "HEAD") &&
         (req.version == "HTTP/1.1" || req.version == "HTTP/1.0") && !req.path.empty() &&
         std::ranges::count(target, '?') <= 1;
}

// An error the library answers by itself gets a JSON body like the handlers' own,
// and the status the fault deserves.
httplib::Server::HandlerResponse complete_error(const Served& served, const Request& req,
                                                Response& res) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  forget_ranges(req);
  switch (res.status) {
    case 400:
      if (request_line_parsed(req)) {
        send_error(res, 431, "request header too large");
      } else {
        send_error(res, 400, "malformed request");
      }
      break;
    case 414:
      send_error(res, 414, "request line too long");
      break;
    case 416:
      // The library refuses a Range header it cannot parse (another unit, a
      // reversed range) before any handler runs; such a header asks for nothing,
      // so the archive is sent whole.
      if (req.path == "/archive.qpk" && (req.method == "GET" || req.method == "HEAD")) {
        serve_archive_bytes(served, req, res);
      } else {
        send_error(res, 416, "range not satisfiable");
      }
      break;
    case 404:
      // Nothing here answers another method than these, whatever the path.
      if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
        res.set_header("Allow", "GET, HEAD, OPTIONS");
        send_error(res, 405, "method not allowed");
      } else {
        send_error(res, 404, "not found");
      }
      break;
    default:
      send_error(res, res.status, fmt::format("request failed ({})", res.status));
      break;
  }
  return httplib::Server::HandlerResponse::Handled;
}

// `listening` receives the listening socket once it is made.
void configure(httplib::Server& server, const Served& served, int& listening) {
  server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  server.set_payload_max_length(64 * 1024);
  // Headers and body go out in separate writes; with Nagle's algorithm the body
  // would wait for the client's delayed acknowledgement (some 40 ms) every time.
  server.set_tcp_nodelay(true);
  // Without the library's SO_REUSEPORT, so that a second server on a port in use
  // fails instead of sharing it.
  server.set_socket_options([&listening](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  // Any origin may read the archive: a client under development runs elsewhere.
  server.set_default_headers({
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, ETag, Accept-Ranges"},
      {"X-Content-Type-Options", "nosniff"},
  });

  server.set_pre_routing_handler([](const Request& req, Response& res) {
    forget_ranges(req);
    std::size_t header_bytes = 0;
    for (const auto& [name, value] : req.headers)
      header_bytes += name.size() + value.size() + 4;
    if (req.headers.size() > MAX_HEADER_COUNT || header_bytes > MAX_HEADER_BYTES) {
      send_error(res, 431, "request header too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&served](const Request& req, Response& res) { return complete_error(served, req, res); }));

  server.Get("/archive\\.qpk", [&served](const Request& req, Response& res) {
    serve_archive_bytes(served, req, res);
  });
  server.Options("/archive\\.qpk", [](const Request&, Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Range, If-Range, If-None-Match");
    res.set_header("Access-Control-Max-Age", "86400");
  });
  server.Get("/api/info",
             [&served](const Request&, Response& res) { send_json(res, 200, served.info); });
  server.Get("/api/entries",
             [&served](const Request& req, Response& res) { serve_entry_page(served, req, res); });
  server.Get("/api/entries/(.*)/([^/]*)\\.json", [&served](const Request& req, Response& res) {
    serve_entry_metadata(served, req, res);
  });
  server.Get("/api/entries/(.*)/([^/]*)",
             [&served](const Request& req, Response& res) { serve_entry_data(served, req, res); });
  server.Get("/api/export/(.*)/([^/]*)\\.glb",
             [&served](const Request& req, Response& res) { serve_export(served, req, res); });
  server.Get("/[A-Za-z0-9._-]*", serve_asset);
}

// A host as it is written in a URL: an IPv6 address in brackets.
std::string url_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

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
  return exit_status(serve_archive(options, out), {}, out, err);
}

std::expected<void, InspectError> serve_archive(const ServeOptions& options, std::ostream& out) {
  auto reader = QpkReader::open(options.archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  auto validators = validators_of(options.archive, reader->file_size());
  if (!validators) return std::unexpected(InspectError::archive(validators.error()));
  const std::string info = json_line(info_json(options.archive, *reader));
  const Served served{
      .reader = std::move(*reader), .validators = std::move(*validators), .info = info};

  // A client that goes away mid-response must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // The stop signals are blocked in every thread (the workers inherit the mask) and
  // awaited by one, which may then call into the server as a handler may not.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  httplib::Server server;
  int listening = -1;
  configure(server, served, listening);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  // The library listens with a backlog of 5, so a browser's or a load test's burst
  // of connections would see SYNs dropped and retried a second later; Linux lets a
  // second listen() raise it.
  if (port >= 0 && listening >= 0) ::listen(listening, SOMAXCONN);
  const std::string address = fmt::format("{}:{}", url_host(options.host), options.port);
  if (port < 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(InspectError::listen(address));
  }
  out << fmt::format("Serving {} at http://{}:{}/\n", options.archive.string(),
                     url_host(options.host), port)
      << std::flush;

  std::atomic<bool> listening_ended = false;
  std::atomic<bool> signalled = false;
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    if (listening_ended) return;
    signalled = true;
    // A signal that comes before the accept loop has started must still stop it.
    while (!server.is_running() && !listening_ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  const bool listened = server.listen_after_bind();
  listening_ended = true;
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!listened && !signalled) return std::unexpected(InspectError::listen(address));
  return {};
}

}  // namespace qpk_tool
