// What passes between the transport and the routes: the parts of a request that
// the routes read, and the reply they make. The transport owns everything else
// (framing, connections, deadlines, compression).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qpk_tool/serve/request_pieces.hpp"

namespace qpk_tool::serve {

struct RequestHead {
  std::string_view method;
  RequestTarget target;
  std::optional<std::string_view> range;
  std::optional<std::string_view> if_range;
  std::optional<std::string_view> if_none_match;
};

// A body too large to hold in memory, read piece by piece while it is sent.
struct StreamedBody {
  std::uint64_t length = 0;
  // Fills the span with the body's bytes at the offset → false when they can no
  // longer be had as they were promised; the transport then ends the connection
  // so that the client sees a short body, never other bytes.
  std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)> read;
};

struct Reply {
  unsigned status = 200;
  // Empty for a reply without a body (204, 304).
  std::string content_type;
  // Fields beyond those the transport adds to every reply.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this instead of `body`.
  std::optional<StreamedBody> streamed;
  // The connection closes once this reply is sent.
  bool close = false;
};

// What the transport asks of the application.
struct Application {
  // The reply to a request that the transport has read and accepted.
  std::function<Reply(const RequestHead&)> answer;
  // A reply that reports `message` with `status`, for the faults the transport
  // finds itself (a malformed or over-long request, a deadline missed).
  std::function<Reply(unsigned status, std::string_view message)> error;
};

}  // namespace qpk_tool::serve
