// Errors of the DAT layer and the archive writer: the operating-system error,
// the binary reader's error with its field contexts, and DatError itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common {

// An operating-system or stream error, as the I/O layer reports it.
class IoError {
 public:
  enum class Kind { Os, UnexpectedEof, WriteZero, Other };

  static IoError from_errno(int code);
  // The end-of-input error: "failed to fill whole buffer".
  static IoError unexpected_eof();
  // A write that accepted no bytes: "failed to write whole buffer".
  static IoError write_zero();
  static IoError other(std::string message);

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  // Display form, e.g. "No such file or directory (os error 2)".
  std::string message() const;
  // Structural form, e.g. Os { code: 2, kind: NotFound, message: "No such file or directory" }.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
};

// The binary reader's (or writer's) error: an I/O error or a record's own text,
// the stream position it refers to, and the field contexts met on the way out,
// innermost first ("While parsing field 'y' in Vector3", then the outer field).
struct BinError {
  std::variant<IoError, std::string> cause;
  std::uint64_t position = 0;
  std::vector<std::string> contexts;

  static BinError end_of_input(std::uint64_t position);
  static BinError custom(std::string text, std::uint64_t position);
  static BinError io(IoError error, std::uint64_t position);

  bool is_end_of_input() const;
  // One-line display form: the cause, " at 0x{position:X}" for a record's own text,
  // then the contexts in parentheses, innermost first.
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const BinError&, const BinError&) = default;
};

// The DAT layer's error. One struct holds every variant's payload; `kind` says which
// fields are meaningful.
class DatError {
 public:
  enum class Kind {
    Io,
    BinRead,
    NotFound,
    DuplicateId,
    DuplicateNamespacedId,
    InvalidMagic,
    UnsupportedVersion,
    InvalidNamespace,
    Corruption,
    DecompressionFailed,
    PathError,
    Other,
  };

  static DatError io(IoError error);
  static DatError bin_read(BinError error);
  static DatError not_found(std::uint32_t id);
  static DatError duplicate_id(std::uint32_t id);
  static DatError duplicate_namespaced_id(std::string ns, std::uint32_t file_id);
  static DatError invalid_magic(std::string text);
  static DatError unsupported_version(std::uint32_t version);
  static DatError invalid_namespace(std::string text);
  static DatError corruption(std::string text);
  static DatError decompression_failed(std::uint32_t id);
  static DatError path_error(std::filesystem::path path, IoError source);
  static DatError other(std::string text);

  Kind kind() const { return kind_; }
  // Display form, e.g. "File ID 0100002A not found in provider".
  std::string message() const;
  // Structural form, e.g. NotFound(16777258) or PathError { path: "x", source: Os {...} }.
  std::string debug() const;

  const std::string& text() const { return text_; }
  std::uint32_t number() const { return number_; }
  const IoError* io_error() const { return std::get_if<IoError>(&detail_); }
  const BinError* bin_error() const { return std::get_if<BinError>(&detail_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DatError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint32_t number_ = 0;
  std::string text_;
  std::filesystem::path path_;
  std::variant<std::monostate, IoError, BinError> detail_;
};

}  // namespace common
