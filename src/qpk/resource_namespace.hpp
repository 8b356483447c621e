// The validated label under which archive entries are stored: 1 to 32 bytes
// without NUL, held zero-padded in a fixed 32-byte array and ordered bytewise.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string_view>

#include "qpk/shared_types.hpp"

namespace qpk {

class ResourceNamespace {
 public:
  static constexpr std::size_t MAX_LEN = 32;
  using Array = std::array<std::uint8_t, MAX_LEN>;

  // Validates `label` (empty, longer than 32 bytes, NUL, in that order) →
  // the namespace or DatError::InvalidNamespace.
  [[nodiscard]] static std::expected<ResourceNamespace, DatError> create(std::string_view label);
  // Wraps a stored array as is (archive reading); no validation.
  static ResourceNamespace from_array(const Array& bytes) { return ResourceNamespace(bytes); }

  const Array& bytes() const { return bytes_; }
  // The label: the array up to its first zero byte.
  std::string_view label() const;

  friend bool operator==(const ResourceNamespace&, const ResourceNamespace&) = default;
  friend auto operator<=>(const ResourceNamespace&, const ResourceNamespace&) = default;

 private:
  explicit ResourceNamespace(const Array& bytes) : bytes_(bytes) {}
  Array bytes_{};
};

}  // namespace qpk
