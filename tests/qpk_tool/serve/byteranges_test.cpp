// The multipart/byteranges body of several ranges: laid out as nginx lays it out,
// and the same bytes whether it is filled at once or piece by piece from any
// offset, as the transport streams a long one; a failed read of the file fails the
// fill.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qpk_tool/serve/byteranges.hpp"
#include "testing/multipart.hpp"

namespace {

using qpk_tool::serve::ByteRange;
using qpk_tool::serve::FileRead;
using qpk_tool::serve::MultipartRanges;
using qpk_tool::serve::random_boundary;

// A file of 1000 bytes, no two neighbours alike.
std::string sample_file() {
  std::string file(1000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<char>(i * 7 + i / 256);
  return file;
}

// Reads `file`; a read that touches `fails_from` or beyond fails.
FileRead reader_of(const std::string& file, std::uint64_t fails_from = UINT64_MAX) {
  return [&file, fails_from](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset + out.size() > file.size() || offset + out.size() > fails_from) return false;
    std::copy_n(file.data() + offset, out.size(), reinterpret_cast<char*>(out.data()));
    return true;
  };
}

// The body `parts` of `file` make, written out from the format itself.
std::string expected_body(const std::string& file, const std::vector<ByteRange>& parts,
                          const std::string& boundary) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const ByteRange& part : parts)
    ranges.emplace_back(part.first, part.length);
  return testing_support::multipart_body(boundary, file, ranges);
}

// `length` bytes of `body` from `offset`, filled in pieces of `piece` → the bytes,
// or "failed" when a fill failed.
std::string filled(const MultipartRanges& body, const FileRead& read, std::uint64_t offset,
                   std::uint64_t length, std::size_t piece) {
  std::string out(length, '\0');
  for (std::uint64_t at = 0; at < length; at += piece) {
    const std::size_t n = std::min<std::uint64_t>(piece, length - at);
    if (!body.fill(offset + at, std::span(reinterpret_cast<std::uint8_t*>(out.data()) + at, n),
                   read)) {
      return "failed";
    }
  }
  return out;
}

TEST(ServeMultipartRanges, BodyFilledAtOnceOrInPieces) {
  const std::string file = sample_file();
  const std::string boundary = "b0undary";
  const std::vector<std::vector<ByteRange>> cases = {
      {{0, 1}, {999, 1}},
      {{100, 100}, {0, 24}, {150, 11}},  // out of order and overlapping
      {{0, 500}, {500, 500}},
      {{3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}},
  };
  for (const auto& parts : cases) {
    const MultipartRanges body(parts, file.size(), boundary);
    const std::string want = expected_body(file, parts, boundary);
    const std::string label = fmt::format("{} parts from {}", parts.size(), parts[0].first);
    EXPECT_EQ(body.content_type(), "multipart/byteranges; boundary=b0undary");
    ASSERT_EQ(body.length(), want.size()) << label;
    for (const std::size_t piece : {want.size(), std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      EXPECT_EQ(filled(body, reader_of(file), 0, want.size(), piece), want)
          << label << ", pieces of " << piece;
    }
    // From every offset to the end, as a fill that resumes where the last stopped.
    for (std::uint64_t offset = 0; offset < want.size(); offset += 13) {
      EXPECT_EQ(filled(body, reader_of(file), offset, want.size() - offset, 50),
                want.substr(offset))
          << label << " from " << offset;
    }
  }
}

TEST(ServeMultipartRanges, FailedReadFailsTheFill) {
  const std::string file = sample_file();
  const std::vector<ByteRange> parts = {{0, 10}, {600, 100}};
  const MultipartRanges body(parts, file.size(), "b");
  // The first part reads, the second fails: the text before it still fills, the
  // part's bytes do not.
  const FileRead read = reader_of(file, 650);
  const std::string want = expected_body(file, parts, "b");
  const std::size_t second_part = want.find("bytes 600-699");
  ASSERT_NE(second_part, std::string::npos);
  EXPECT_EQ(filled(body, read, 0, second_part, 1), want.substr(0, second_part));
  EXPECT_EQ(filled(body, read, 0, want.size(), want.size()), "failed");
  EXPECT_EQ(filled(body, read, 0, want.size(), 16), "failed");
}

TEST(ServeMultipartRanges, BoundariesDifferFromReplyToReply) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string boundary = random_boundary();
    EXPECT_EQ(boundary.size(), 32u) << boundary;
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    seen.insert(boundary);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
