// Multipart/byteranges answers for the server tests: one read as a strict client
// would (each part's bytes are as many as its Content-Range says, and the boundary
// must follow them at once, so a part one byte long or short, a missing part header
// or a wrong closing line is an error rather than a misread), and one written out
// as nginx lays it out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct MultipartPart {
  std::string content_type;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  std::string bytes;
};

// The parts of `body`, sent with Content-Type `content_type` → the parts in order,
// or what is wrong with the answer.
std::expected<std::vector<MultipartPart>, std::string> multipart_parts(
    const std::string& content_type, const std::string& body);

// The body that answers `ranges` (first and length of each) of `file` with
// `boundary`, as nginx sends it.
std::string multipart_body(const std::string& boundary, std::string_view file,
                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

}  // namespace testing_support
