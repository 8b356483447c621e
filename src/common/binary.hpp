// The byte cursors every record format is read and written with: a sticky-error
// reader over borrowed bytes and a writer over a growable buffer, both
// little-endian, with the compressed u32 and the smart vector.
//
// Reads after the first failure do nothing and return zero, so a record reader is
// a list of fields; the caller asks `failed()` once at the end. A `Record` scope
// names the record, attaches "While parsing field '…' in …" to the first failure
// inside each field, and puts the cursor back at the record's first byte if the
// record failed.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

class Reader {
 public:
  explicit Reader(ByteSpan bytes) : bytes_(bytes) {}

  // Offset from the first byte of the buffer.
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool failed() const { return error_.has_value(); }
  const BinError& error() const { return *error_; }

  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::int8_t i8() { return fixed<std::int8_t>(); }
  std::uint16_t u16() { return fixed<std::uint16_t>(); }
  std::int16_t i16() { return fixed<std::int16_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::int32_t i32() { return fixed<std::int32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  // Bit for bit: NaN payloads and negative zero survive.
  float f32() { return std::bit_cast<float>(fixed<std::uint32_t>()); }

  // The next `count` bytes, borrowed; empty after a failure.
  ByteSpan bytes(std::size_t count);
  // Copies the next `count` bytes.
  Bytes byte_vec(std::size_t count);
  // Moves forward to the next multiple of `alignment` counted from the buffer's first
  // byte, without reading; running past the end is noticed by the next read.
  void align(std::size_t alignment);

  std::uint32_t compressed_u32();
  // A compressed-u32 count followed by that many u32 values.
  std::vector<std::uint32_t> smart_vec();

  // How many elements of at least `min_size` bytes each could still follow: the
  // bound for reserving room from a declared count, so that a corrupt count never
  // allocates more than the input could fill.
  std::size_t reserve_bound(std::uint64_t count, std::size_t min_size) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(count, remaining() / std::max<std::size_t>(min_size, 1)));
  }

  // Fails with a record's own error text at the current position (or at `position`).
  void fail(std::string text) { fail_at(std::move(text), pos_); }
  void fail_at(std::string text, std::size_t position);
  void fail_end_of_input() { set_error(BinError::end_of_input(pos_)); }
  void set_error(BinError error);

  // The value, or the error when the reader has failed.
  template <class T>
  [[nodiscard]] std::expected<T, BinError> result(T&& value) const {
    if (error_) return std::unexpected(*error_);
    return std::forward<T>(value);
  }
  [[nodiscard]] std::expected<void, BinError> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

  class Record;
  // Opens the scope of one record named `type_name` at the current position.
  Record record(std::string_view type_name);

 private:
  friend class Record;

  template <class T>
  T fixed() {
    T value{};
    if (error_) return value;
    if (remaining() < sizeof(T)) {
      fail_end_of_input();
      return value;
    }
    std::uint8_t raw[sizeof(T)];
    std::copy_n(bytes_.data() + pos_, sizeof(T), raw);
    pos_ += sizeof(T);
    // Little-endian on the wire; this project builds for little-endian hosts only.
    static_assert(std::endian::native == std::endian::little);
    __builtin_memcpy(&value, raw, sizeof(T));
    return value;
  }

  ByteSpan bytes_;
  std::size_t pos_ = 0;
  std::optional<BinError> error_;
};

class Reader::Record {
 public:
  Record(Reader& in, std::string_view type_name)
      : in_(in), type_(type_name), start_(in.pos_), failed_before_(in.failed()) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  // A record that failed leaves the cursor at its first byte.
  ~Record() {
    if (!failed_before_ && in_.failed()) in_.pos_ = start_;
  }

  // Reads one field with `read(reader)`, naming it in the error if it fails here.
  template <class F>
  auto field(std::string_view name, F&& read) -> decltype(read(std::declval<Reader&>())) {
    const bool was_failed = in_.failed();
    auto value = read(in_);
    if (!was_failed && in_.failed()) add_context(name);
    return value;
  }

  std::uint8_t u8(std::string_view name) {
    return field(name, [](Reader& r) { return r.u8(); });
  }
  std::uint16_t u16(std::string_view name) {
    return field(name, [](Reader& r) { return r.u16(); });
  }
  std::int16_t i16(std::string_view name) {
    return field(name, [](Reader& r) { return r.i16(); });
  }
  std::uint32_t u32(std::string_view name) {
    return field(name, [](Reader& r) { return r.u32(); });
  }
  std::int32_t i32(std::string_view name) {
    return field(name, [](Reader& r) { return r.i32(); });
  }
  float f32(std::string_view name) {
    return field(name, [](Reader& r) { return r.f32(); });
  }

 private:
  void add_context(std::string_view name);
  Reader& in_;
  std::string_view type_;
  std::size_t start_;
  bool failed_before_;
};

inline Reader::Record Reader::record(std::string_view type_name) {
  return Record(*this, type_name);
}

// Reads `count` elements with `read_one`, reserving no more than the input could
// hold; stops at the first failure (the partial list is then meaningless).
template <class T, class F>
std::vector<T> read_list(Reader& in, std::uint64_t count, std::size_t min_size, F&& read_one) {
  std::vector<T> out;
  out.reserve(in.reserve_bound(count, min_size));
  for (std::uint64_t i = 0; i < count && !in.failed(); ++i)
    out.push_back(read_one(in));
  return out;
}

class Writer {
 public:
  Writer() = default;

  std::size_t position() const { return bytes_.size(); }
  bool failed() const { return error_.has_value(); }
  const BinError& error() const { return *error_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }
  // Makes room for `bytes` in all, so that writing up to that many allocates once.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

  void u8(std::uint8_t v) { fixed(v); }
  void i8(std::int8_t v) { fixed(v); }
  void u16(std::uint16_t v) { fixed(v); }
  void i16(std::int16_t v) { fixed(v); }
  void u32(std::uint32_t v) { fixed(v); }
  void i32(std::int32_t v) { fixed(v); }
  void u64(std::uint64_t v) { fixed(v); }
  void f32(float v) { fixed(std::bit_cast<std::uint32_t>(v)); }
  void bytes(ByteSpan data) {
    if (!error_) bytes_.insert(bytes_.end(), data.begin(), data.end());
  }

  // Fails with "u32 value too large for compressed format (>30 bits)" for values of
  // 2^30 and above, writing nothing.
  void compressed_u32(std::uint32_t value);
  void smart_vec(std::span<const std::uint32_t> values);

  // Fails with a writer error text at the current position.
  void fail(std::string text);

  [[nodiscard]] std::expected<void, BinError> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  template <class T>
  void fixed(T value) {
    if (error_) return;
    // Grown and then filled rather than inserted into: GCC 12 at -O3 takes a range
    // insert into a fresh, empty buffer for an overflow and warns.
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    __builtin_memcpy(bytes_.data() + at, &value, sizeof(T));
  }

  Bytes bytes_;
  std::optional<BinError> error_;
};

}  // namespace common
