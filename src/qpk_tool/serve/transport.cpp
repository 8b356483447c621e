#include "qpk_tool/serve/transport.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

namespace qpk_tool::serve {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The most bytes read from a streamed body and written at once.
constexpr std::size_t PIECE_SIZE = 64 * 1024;
// How long a closing connection may take to read what the client still sends, so
// that the last response is not destroyed by a reset.
constexpr auto LINGER = std::chrono::seconds(1);
// Bodies smaller than this gain nothing from compression.
constexpr std::size_t COMPRESS_FROM = 256;

// Fields every response carries. Any origin may read the archive: a client under
// development runs elsewhere.
constexpr std::pair<std::string_view, std::string_view> COMMON_FIELDS[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Expose-Headers", "Content-Range, Content-Length, ETag, Accept-Ranges"},
    {"X-Content-Type-Options", "nosniff"},
};

bool compressible(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.starts_with("application/json");
}

// `body` compressed with brotli, or nullopt when that does not make it smaller.
std::optional<std::string> brotli(const std::string& body) {
  std::string out(BrotliEncoderMaxCompressedSize(body.size()), '\0');
  std::size_t size = out.size();
  // A middle quality: the viewer's script compresses in milliseconds, not seconds.
  if (BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                            reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE ||
      size >= body.size()) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

class Session;

// What every connection shares: the application, the limits, and the registry of
// open connections by which the caps are kept.
struct Shared {
  Application app;
  TransportLimits limits;
  std::mutex mutex;
  std::vector<std::weak_ptr<Session>> sessions;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared, asio::ip::address peer)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        shared_(shared),
        peer_(std::move(peer)) {}

  const asio::ip::address& peer() const { return peer_; }
  // Open and counted against the caps.
  bool counted() const { return !closing_.load(); }
  // Since when the connection has waited for a request without a byte of it, or
  // nullopt while a request is read or answered.
  std::optional<Clock::time_point> idle_since() const {
    if (!idle_.load()) return std::nullopt;
    return Clock::time_point(Clock::duration(idle_since_.load()));
  }

  void start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->await_request(); });
  }

  // Closes the connection from any thread.
  void close_soon() {
    closing_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  enum class Expiry { Idle, Header, Write, Linger };

  void set_idle(bool idle) {
    if (idle) idle_since_ = Clock::now().time_since_epoch().count();
    idle_ = idle;
  }

  void arm(std::chrono::milliseconds after, Expiry what) {
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation, what](error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      self->expired(what);
    });
  }

  void disarm() {
    ++timer_generation_;
    timer_.cancel();
  }

  void expired(Expiry what) {
    switch (what) {
      case Expiry::Header:
        // The read is cancelled; its handler answers 408.
        header_timed_out_ = true;
        socket_.cancel();
        break;
      case Expiry::Idle:
      case Expiry::Write:
      case Expiry::Linger:
        close_now();
        break;
    }
  }

  void close_now() {
    closing_ = true;
    disarm();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Waits for the first byte of the next request, unless it is already here.
  void await_request() {
    if (closing_) return close_now();
    if (buffer_.size() > 0) return read_header();
    set_idle(true);
    arm(shared_.limits.idle_timeout, Expiry::Idle);
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close_now();
                              self->buffer_.commit(n);
                              self->read_header();
                            });
  }

  void read_header() {
    set_idle(false);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.max_header_bytes));
    header_timed_out_ = false;
    arm(shared_.limits.header_deadline, Expiry::Header);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->header_read(ec); });
  }

  void header_read(error_code ec) {
    if (header_timed_out_) return send_fault(408, "request header not received in time");
    disarm();
    if (ec == http::error::header_limit) {
      // The parser takes the request line as soon as it is whole: without a target
      // the line alone ran past the limit.
      if (parser_->get().target().empty()) return send_fault(414, "request line too long");
      return send_fault(431, "request header too large");
    }
    // The client went away, before a request or in the middle of one.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close_now();
    if (ec && ec.category() != http::make_error_code(http::error::bad_target).category()) {
      return close_now();
    }
    if (ec) return send_fault(400, "malformed request");

    const auto& req = parser_->get();
    if (req.version() != 10 && req.version() != 11) return send_fault(400, "malformed request");
    if (req.target().size() > shared_.limits.max_request_line) {
      return send_fault(414, "request line too long");
    }
    const auto count = static_cast<std::size_t>(std::distance(req.begin(), req.end()));
    if (count > shared_.limits.max_header_count) {
      return send_fault(431, "request header too large");
    }
    // Two hosts, or a length beside a transfer coding, let a proxy in front and
    // this server disagree on where a request ends: refused, and the connection
    // closed, so that nothing after it is read as a request.
    if (req.count(http::field::host) > 1) return send_fault(400, "more than one Host header");
    if (req.count(http::field::content_length) > 0 &&
        req.count(http::field::transfer_encoding) > 0) {
      return send_fault(400, "Content-Length together with Transfer-Encoding");
    }
    const std::string_view method(req.method_string().data(), req.method_string().size());
    auto target = parse_target(std::string_view(req.target().data(), req.target().size()));
    if (!target) {
      // CONNECT's and OPTIONS *'s targets are no paths; a method the routes refuse
      // is refused as such, whatever its target.
      if (method == "GET" || method == "HEAD") return send_fault(400, "malformed request target");
      target = RequestTarget{};
    }

    const auto field = [&](http::field name) -> std::optional<std::string_view> {
      const auto found = req.find(name);
      if (found == req.end()) return std::nullopt;
      return std::string_view(found->value().data(), found->value().size());
    };
    const RequestHead head{.method = method,
                           .target = std::move(*target),
                           .range = field(http::field::range),
                           .if_range = field(http::field::if_range),
                           .if_none_match = field(http::field::if_none_match)};
    Reply reply = shared_.app.answer(head);
    // A body this server never reads would be taken for the next request.
    const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    reply.close = reply.close || has_body || !req.keep_alive();
    // An HTTP/1.0 client keeps the connection only when told it may.
    keep_alive_said_ = req.version() == 10 && !reply.close;
    const auto encoding = field(http::field::accept_encoding);
    send(std::move(reply), method == "HEAD", encoding && accepts_coding(*encoding, "br"));
  }

  // Answers a fault found in the request itself, and closes the connection.
  void send_fault(unsigned status, std::string_view message) {
    Reply reply = shared_.app.error(status, message);
    reply.close = true;
    send(std::move(reply), false, false);
  }

  void send(Reply reply, bool head_only, bool brotli_accepted) {
    close_after_ = reply.close;
    streamed_ = std::move(reply.streamed);
    body_ = std::move(reply.body);
    std::vector<std::pair<std::string, std::string>>& fields = reply.headers;
    if (!reply.content_type.empty()) {
      fields.emplace_back("Content-Type", reply.content_type);
      if (!streamed_ && compressible(reply.content_type)) {
        fields.emplace_back("Vary", "Accept-Encoding");
        if (brotli_accepted && body_.size() >= COMPRESS_FROM) {
          if (auto compressed = brotli(body_)) {
            body_ = std::move(*compressed);
            fields.emplace_back("Content-Encoding", "br");
          }
        }
      }
    }
    const bool bodiless = reply.status == 204 || reply.status == 304;
    const std::uint64_t length = streamed_ ? streamed_->length : body_.size();
    if (!bodiless) fields.emplace_back("Content-Length", std::to_string(length));
    if (close_after_) fields.emplace_back("Connection", "close");
    if (keep_alive_said_) fields.emplace_back("Connection", "keep-alive");
    keep_alive_said_ = false;

    const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
    head_ = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                        std::string_view(reason.data(), reason.size()));
    for (const auto& [name, value] : COMMON_FIELDS)
      fmt::format_to(std::back_inserter(head_), "{}: {}\r\n", name, value);
    for (const auto& [name, value] : fields)
      fmt::format_to(std::back_inserter(head_), "{}: {}\r\n", name, value);
    head_ += "\r\n";
    if (head_only || bodiless) {
      body_.clear();
      streamed_.reset();
    }
    sent_ = 0;
    arm(shared_.limits.write_timeout, Expiry::Write);
    const std::array buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->send_piece();
    });
  }

  void send_piece() {
    if (!streamed_ || sent_ == streamed_->length) return reply_sent();
    piece_.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, streamed_->length - sent_)));
    if (!streamed_->read(sent_, piece_)) return close_now();
    arm(shared_.limits.write_timeout, Expiry::Write);
    asio::async_write(socket_, asio::buffer(piece_),
                      [self = shared_from_this()](error_code ec, std::size_t n) {
                        if (ec) return self->close_now();
                        self->sent_ += n;
                        self->send_piece();
                      });
  }

  void reply_sent() {
    disarm();
    streamed_.reset();
    body_.clear();
    if (!close_after_) return await_request();
    // The client may still be sending what this server will not read; reading it
    // away for a moment keeps the reset that closing over unread bytes causes from
    // destroying the response before the client has read it.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(LINGER, Expiry::Linger);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close_now();
                              self->drain();
                            });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  Shared& shared_;
  const asio::ip::address peer_;
  std::atomic<bool> closing_ = false;
  std::atomic<bool> idle_ = true;
  std::atomic<Clock::rep> idle_since_ = Clock::now().time_since_epoch().count();

  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  bool header_timed_out_ = false;
  std::string head_;
  std::string body_;
  std::optional<StreamedBody> streamed_;
  std::uint64_t sent_ = 0;
  std::vector<std::uint8_t> piece_;
  bool close_after_ = false;
  bool keep_alive_said_ = false;
  std::array<char, 4096> scratch_{};
};

}  // namespace

struct HttpServer::Impl {
  // Before the context, whose destruction drops the connections that refer to it.
  Shared shared;
  asio::io_context io;
  // Accepting and stopping take turns on one strand, so that a stop never closes
  // the acceptor under an accept that another thread is starting.
  asio::strand<asio::io_context::executor_type> control = asio::make_strand(io);
  tcp::acceptor acceptor{control};
  asio::signal_set signals{control, SIGINT, SIGTERM};
  asio::steady_timer accept_retry{control};

  // Makes room for a connection from `peer` → whether there is room: past a cap,
  // the oldest idle connection (from the same address when that address's cap is
  // reached) is closed; with none idle the new connection is refused.
  bool admit(const asio::ip::address& peer) {
    const std::lock_guard lock(shared.mutex);
    std::erase_if(shared.sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    std::size_t total = 0;
    std::size_t same_address = 0;
    for (const auto& weak : shared.sessions) {
      const auto session = weak.lock();
      if (!session || !session->counted()) continue;
      ++total;
      if (session->peer() == peer) ++same_address;
    }
    const bool address_full = same_address >= shared.limits.max_connections_per_address;
    if (total < shared.limits.max_connections && !address_full) return true;
    std::shared_ptr<Session> oldest;
    Clock::time_point oldest_since = Clock::time_point::max();
    for (const auto& weak : shared.sessions) {
      const auto session = weak.lock();
      if (!session || !session->counted() || (address_full && session->peer() != peer)) continue;
      const auto since = session->idle_since();
      if (since && *since < oldest_since) {
        oldest = session;
        oldest_since = *since;
      }
    }
    if (!oldest) return false;
    oldest->close_soon();
    return true;
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly rather than spin.
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](error_code wait) {
          if (!wait) accept();
        });
        return;
      }
      error_code peer_error;
      const auto peer = socket.remote_endpoint(peer_error).address();
      if (!peer_error && admit(peer)) {
        // Headers and body go out in separate writes when a body is streamed; with
        // Nagle's algorithm the body would wait for the client's delayed
        // acknowledgement.
        socket.set_option(tcp::no_delay(true), peer_error);
        auto session = std::make_shared<Session>(std::move(socket), shared, peer);
        {
          const std::lock_guard lock(shared.mutex);
          shared.sessions.push_back(session);
        }
        session->start();
      }
      accept();
    });
  }

  void stop() {
    error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    {
      const std::lock_guard lock(shared.mutex);
      for (const auto& weak : shared.sessions) {
        if (const auto session = weak.lock()) session->close_soon();
      }
    }
    // Whatever is still pending is dropped with the context.
    io.stop();
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

std::expected<HttpServer, std::string> HttpServer::listen(std::string_view host, int port,
                                                          Application app, TransportLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->shared.app = std::move(app);
  impl->shared.limits = limits;
  error_code ec;
  tcp::endpoint endpoint;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl->io);
    const auto found = resolver.resolve(std::string(host), std::to_string(port), ec);
    if (ec || found.empty()) {
      return std::unexpected(fmt::format("cannot resolve {}: {}", host, ec.message()));
    }
    endpoint = found.begin()->endpoint();
  }
  tcp::acceptor& acceptor = impl->acceptor;
  // Without SO_REUSEPORT, so that a second server on a port in use fails instead of
  // sharing it.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return HttpServer(std::move(impl));
}

int HttpServer::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool HttpServer::loopback() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).address().is_loopback();
}

void HttpServer::run() {
  Impl& impl = *impl_;
  impl.signals.async_wait([&impl](error_code ec, int) {
    if (!ec) impl.stop();
  });
  impl.accept();
  unsigned count = impl.shared.limits.threads;
  if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i)
    threads.emplace_back([&impl] { impl.io.run(); });
  impl.io.run();
  for (auto& thread : threads)
    thread.join();
}

}  // namespace qpk_tool::serve
