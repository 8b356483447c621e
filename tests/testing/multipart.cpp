/*
 * Parses and writes multipart/byteranges bodies for the server tests. multipart_parts walks the
 * body with one string_view, consuming each delimiter, its header lines, exactly the bytes the
 * Content-Range gives, and then the next delimiter, and returns an error string at the first thing
 * out of place. multipart_body produces the layout that the parser accepts, with every part
 * introduced by CRLF and a delimiter.
 */
#include "testing/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace testing_support {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter keeps tolower defined for bytes above 0x7F.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::expected<std::vector<MultipartPart>, std::string> multipart_parts(
    const std::string& content_type, const std::string& body) {
  // Matched exactly and case-sensitively, with one space after the semicolon and the boundary
  // last.
  constexpr std::string_view type = "multipart/byteranges; boundary=";
  if (!content_type.starts_with(type)) {
    return std::unexpected("Content-Type " + content_type + " names no multipart/byteranges");
  }
  std::string boundary = content_type.substr(type.size());
  // A quoted boundary loses only its outer quotes; a lone quote character is kept as the boundary
  // itself.
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return std::unexpected("an empty boundary");
  const std::string delimiter = "--" + boundary;

  std::string_view rest(body);
  // The first delimiter may start the body or follow a line end.
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  if (!rest.starts_with(delimiter))
    return std::unexpected("the body does not open with the boundary");
  rest.remove_prefix(delimiter.size());
  std::vector<MultipartPart> parts;
  while (true) {
    // After a delimiter, "--" closes the body; only nothing or one CRLF may follow it.
    if (rest.starts_with("--")) {
      rest.remove_prefix(2);
      if (!rest.empty() && rest != "\r\n")
        return std::unexpected("bytes after the closing boundary");
      break;
    }
    if (!rest.starts_with("\r\n")) return std::unexpected("a boundary line runs on");
    rest.remove_prefix(2);
    MultipartPart part;
    bool has_range = false;
    while (true) {
      // Header lines run until an empty line, which also consumes the blank line before the part's
      // bytes.
      const std::size_t end = rest.find("\r\n");
      if (end == std::string_view::npos) return std::unexpected("a part header without an end");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("a part header line without ':'");
      const std::string name = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      // Only leading spaces are stripped, so trailing spaces stay in the value and make a
      // Content-Range fail to match.
      while (value.starts_with(' '))
        value.remove_prefix(1);
      // Names compare lowercased; a repeated header overwrites the earlier value.
      if (name == "content-type") part.content_type = value;
      if (name == "content-range") {
        const std::string text(value);
        int used = 0;
        // %n does not count toward the three conversions, and used must equal the text's length,
        // so nothing may trail the total; "bytes 0-9/100" gives first 0, last 9, total 100.
        if (std::sscanf(text.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64 "%n", &part.first,
                        &part.last, &part.total, &used) != 3 ||
            static_cast<std::size_t>(used) != text.size() || part.last < part.first) {
          return std::unexpected("a part with Content-Range " + text);
        }
        has_range = true;
      }
    }
    if (!has_range) return std::unexpected("a part without a Content-Range");
    // last is at least first here, so this neither wraps nor is zero: 0-9 gives 10 bytes.
    const std::uint64_t length = part.last - part.first + 1;
    if (length > rest.size()) return std::unexpected("a part cut short");
    part.bytes = rest.substr(0, length);
    rest.remove_prefix(length);
    // The delimiter must follow the part's bytes directly, so a part one byte short or long fails
    // here instead of being misread.
    if (!rest.starts_with("\r\n" + delimiter)) {
      return std::unexpected("a part not followed by the boundary");
    }
    rest.remove_prefix(2 + delimiter.size());
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string multipart_body(const std::string& boundary, std::string_view file,
                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::string body;
  // Each part opens with CRLF, so the body starts with the CRLF that the parser skips before the
  // first delimiter.
  for (const auto& [first, length] : ranges) {
    body += fmt::format(
        "\r\n--{}\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
        "{}-{}/{}\r\n\r\n",
        boundary, first, first + length - 1, file.size());
    body += file.substr(first, length);
  }
  return body + fmt::format("\r\n--{}--\r\n", boundary);
}

}  // namespace testing_support
