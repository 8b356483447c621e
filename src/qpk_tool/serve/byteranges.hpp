// The multipart/byteranges body that answers several ranges of a file at once:
// each range a part of its own, with a Content-Type and a Content-Range line, the
// parts between lines of a boundary. The body is laid out before a byte of the file
// is read, so that its length is known for the header and its bytes can be read
// piece by piece from any offset.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qpk_tool/serve/request_pieces.hpp"

namespace qpk_tool::serve {

// Fills the span with the file's bytes at the offset → false when they cannot be
// had as they were.
using FileRead = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

class MultipartRanges {
 public:
  // The body of `parts` (in that order) of a file of `size` bytes, each part of
  // which lies inside the file; `boundary` must not occur in the parts' bytes.
  MultipartRanges(std::span<const ByteRange> parts, std::uint64_t size, std::string boundary);

  // The Content-Type of the whole body, which names the boundary.
  std::string content_type() const;
  std::uint64_t length() const { return length_; }

  // Fills `out` with the body's bytes from `offset` (together inside the body),
  // reading the parts' bytes through `read` → false as soon as a read fails.
  bool fill(std::uint64_t offset, std::span<std::uint8_t> out, const FileRead& read) const;

 private:
  // Text, then `length` bytes of the file from `first`; at `at` in the body.
  struct Segment {
    std::uint64_t at = 0;
    std::string text;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
  };
  std::string boundary_;
  std::vector<Segment> segments_;
  std::uint64_t length_ = 0;
};

// A boundary of 32 random hex digits, another for each reply: that a part's bytes
// hold it by chance is negligible, and no string fixed in a file matches the next
// reply's.
std::string random_boundary();

}  // namespace qpk_tool::serve
