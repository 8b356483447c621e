/*
 * Builds and reads back the fixed 32-byte namespace array: `create` validates a label and copies
 * it into zero padding, and `label` recovers the text by stopping at the first zero byte.
 */
#include "qpk/resource_namespace.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qpk {

std::expected<ResourceNamespace, DatError> ResourceNamespace::create(std::string_view label) {
  if (label.empty())
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  if (label.size() > MAX_LEN) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' exceeds {} bytes", label, MAX_LEN)));
  }
  if (label.find('\0') != std::string_view::npos) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' contains a NUL byte", label)));
  }
  // Zero-filled so that every byte past the label stays 0; the copy fits because the checks above
  // bound the size to 32.
  Array bytes{};
  std::copy(label.begin(), label.end(), bytes.begin());
  return ResourceNamespace(bytes);
}

std::string_view ResourceNamespace::label() const {
  const auto* data = reinterpret_cast<const char*>(bytes_.data());
  // A 32-byte label leaves no zero, so `find` returns `end()` and the whole array is the label.
  const auto end = std::find(bytes_.begin(), bytes_.end(), std::uint8_t{0});
  return std::string_view(data, static_cast<std::size_t>(end - bytes_.begin()));
}

}  // namespace qpk
