/*
 * Lays out a multipart/byteranges body as segments, each a header text followed by a slice of the
 * file. The constructor computes every segment's body offset and the total length without reading
 * the file. `fill` maps any body offset back to text or file bytes, reading the file bytes through
 * `FileRead`. `random_boundary` draws the boundary from a generator seeded once per thread.
 */
#include "qpk_tool/serve/byteranges.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace qpk_tool::serve {

MultipartRanges::MultipartRanges(std::span<const ByteRange> parts, std::uint64_t size,
                                 std::string boundary)
    : boundary_(std::move(boundary)) {
  segments_.reserve(parts.size() + 1);
  // Each delimiter line begins with the CRLF that ends what came before it, the
  // first one included, as nginx lays the parts out.
  for (const ByteRange& part : parts) {
    assert(part.length > 0 && part.first < size && part.length <= size - part.first);
    // With boundary b, `first` 10 and `length` 5 in a 100-byte file, the header reads
    // "Content-Range: bytes 10-14/100".
    Segment segment{.at = length_,
                    .text = fmt::format("\r\n--{}\r\nContent-Type: application/octet-stream\r\n"
                                        "Content-Range: bytes {}-{}/{}\r\n\r\n",
                                        boundary_, part.first, part.first + part.length - 1, size),
                    .first = part.first,
                    .length = part.length};
    // The running length becomes the next segment's `at`.
    length_ += segment.text.size() + segment.length;
    segments_.push_back(std::move(segment));
  }
  // The closing delimiter is text only; its `length` stays 0.
  Segment close{.at = length_, .text = fmt::format("\r\n--{}--\r\n", boundary_)};
  length_ += close.text.size();
  segments_.push_back(std::move(close));
}

std::string MultipartRanges::content_type() const {
  return fmt::format("multipart/byteranges; boundary={}", boundary_);
}

bool MultipartRanges::fill(std::uint64_t offset, std::span<std::uint8_t> out,
                           const FileRead& read) const {
  assert(offset <= length_ && out.size() <= length_ - offset);
  // The segment that holds `offset`: the last one that starts at or before it.
  auto segment = std::ranges::upper_bound(segments_, offset, {}, &Segment::at) - 1;
  while (!out.empty()) {
    const std::uint64_t within = offset - segment->at;
    std::size_t n = 0;
    if (within < segment->text.size()) {
      n = std::min<std::size_t>(out.size(), segment->text.size() - within);
      std::memcpy(out.data(), segment->text.data() + within, n);
    } else if (const std::uint64_t into_part = within - segment->text.size();
               into_part < segment->length) {
      // Capped by both the remaining output and the rest of the part; a failed read aborts the
      // whole fill.
      n = static_cast<std::size_t>(
          std::min<std::uint64_t>(out.size(), segment->length - into_part));
      if (!read(segment->first + into_part, out.first(n))) return false;
    } else {
      // The offset lies past this segment, so the loop moves on without consuming output.
      ++segment;
      continue;
    }
    out = out.subspan(n);
    offset += n;
  }
  return true;
}

std::string random_boundary() {
  // One generator per thread needs no lock; eight `random_device` words seed it.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // Two 64-bit draws, zero-padded to 16 hex digits each, always give 32 characters.
  return fmt::format("{:016x}{:016x}", generator(), generator());
}

}  // namespace qpk_tool::serve
