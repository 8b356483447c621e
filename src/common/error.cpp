/*
 * Builds and renders the errors declared in error.hpp. Each factory sets a kind and only the
 * fields that kind reads, `message()` gives the one-line display text and `debug()` the structural
 * form. BinError holds either an IoError or a record's own text as its cause. DatError keeps an
 * IoError or BinError in `detail_` and reuses their `message()` and `debug()` inside its own.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace common {
namespace {

// Gives the kind name printed by `IoError::debug` for an errno value. EACCES and EPERM share
// "PermissionDenied", and any value not listed, 0 included, gives "Uncategorized".
const char* os_error_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EINVAL:
      return "InvalidInput";
    case EFBIG:
      return "FileTooLarge";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Uncategorized";
  }
}

// Puts each context through `debug_quoted` and joins them with ", " inside brackets, so an empty
// list prints "[]".
std::string contexts_debug(const std::vector<std::string>& contexts) {
  std::string out = "[";
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(contexts[i]);
  }
  return out + "]";
}

}  // namespace

// The strerror text is copied into the error when it is made, so later `message()` calls do not
// depend on errno or a later strerror call.
IoError IoError::from_errno(int code) {
  return IoError(Kind::Os, code, std::strerror(code));
}
// Non-Os kinds store code 0, and only the Os kind ever prints the code.
IoError IoError::unexpected_eof() {
  return IoError(Kind::UnexpectedEof, 0, "failed to fill whole buffer");
}
IoError IoError::write_zero() {
  return IoError(Kind::WriteZero, 0, "failed to write whole buffer");
}
IoError IoError::other(std::string message) {
  return IoError(Kind::Other, 0, std::move(message));
}

// Only Os appends the numeric code; the other kinds return their stored text unchanged.
std::string IoError::message() const {
  if (kind_ == Kind::Os) return fmt::format("{} (os error {})", text_, code_);
  return text_;
}

// Doubled braces are fmt escapes for literal braces. Kind::Other breaks out of the switch to the
// Custom form below, and that return also covers a kind outside the four cases.
std::string IoError::debug() const {
  switch (kind_) {
    case Kind::Os:
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, os_error_kind(code_),
                         debug_quoted(text_));
    case Kind::UnexpectedEof:
      return fmt::format("Error {{ kind: UnexpectedEof, message: {} }}", debug_quoted(text_));
    case Kind::WriteZero:
      return fmt::format("Error {{ kind: WriteZero, message: {} }}", debug_quoted(text_));
    case Kind::Other:
      break;
  }
  return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quoted(text_));
}

// End of input is stored as an IoError cause, not as text, so `is_end_of_input` recognises it and
// `message()` prints no position for it.
BinError BinError::end_of_input(std::uint64_t position) {
  return io(IoError::unexpected_eof(), position);
}
BinError BinError::custom(std::string text, std::uint64_t position) {
  return BinError{.cause = std::move(text), .position = position, .contexts = {}};
}
BinError BinError::io(IoError error, std::uint64_t position) {
  return BinError{.cause = std::move(error), .position = position, .contexts = {}};
}

// True only for an IoError cause of kind UnexpectedEof; a custom text never counts, whatever its
// wording.
bool BinError::is_end_of_input() const {
  const auto* io = std::get_if<IoError>(&cause);
  return io && io->kind() == IoError::Kind::UnexpectedEof;
}

// Only a custom text gets the position, in uppercase hex without padding, so "bad tag" at 26 gives
// "bad tag at 0x1A". Contexts follow joined by "; ", so two contexts A and B add " (A; B)".
std::string BinError::message() const {
  std::string out;
  if (const auto* io = std::get_if<IoError>(&cause)) {
    out = io->message();
  } else {
    out = fmt::format("{} at 0x{:X}", std::get<std::string>(cause), position);
  }
  if (!contexts.empty()) {
    out += " (";
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (i) out += "; ";
      out += contexts[i];
    }
    out += ")";
  }
  return out;
}

// Unlike `message()`, this always includes the position, in decimal, for both kinds of cause.
std::string BinError::debug() const {
  if (const auto* io = std::get_if<IoError>(&cause)) {
    return fmt::format("Io {{ error: {}, position: {}, context: {} }}", io->debug(), position,
                       contexts_debug(contexts));
  }
  return fmt::format("Custom {{ message: {}, position: {}, context: {} }}",
                     debug_quoted(std::get<std::string>(cause)), position,
                     contexts_debug(contexts));
}

// The constructor is private, so these factories are the only way to make a DatError. Fields a
// kind does not use keep their defaults: number 0, empty text and path, and a monostate `detail_`.
DatError DatError::io(IoError error) {
  DatError e(Kind::Io);
  e.detail_ = std::move(error);
  return e;
}
DatError DatError::bin_read(BinError error) {
  DatError e(Kind::BinRead);
  e.detail_ = std::move(error);
  return e;
}
DatError DatError::not_found(std::uint32_t id) {
  DatError e(Kind::NotFound);
  e.number_ = id;
  return e;
}
DatError DatError::duplicate_id(std::uint32_t id) {
  DatError e(Kind::DuplicateId);
  e.number_ = id;
  return e;
}
DatError DatError::duplicate_namespaced_id(std::string ns, std::uint32_t file_id) {
  DatError e(Kind::DuplicateNamespacedId);
  e.text_ = std::move(ns);
  e.number_ = file_id;
  return e;
}
DatError DatError::invalid_magic(std::string text) {
  DatError e(Kind::InvalidMagic);
  e.text_ = std::move(text);
  return e;
}
DatError DatError::unsupported_version(std::uint32_t version) {
  DatError e(Kind::UnsupportedVersion);
  e.number_ = version;
  return e;
}
DatError DatError::invalid_namespace(std::string text) {
  DatError e(Kind::InvalidNamespace);
  e.text_ = std::move(text);
  return e;
}
DatError DatError::corruption(std::string text) {
  DatError e(Kind::Corruption);
  e.text_ = std::move(text);
  return e;
}
DatError DatError::decompression_failed(std::uint32_t id) {
  DatError e(Kind::DecompressionFailed);
  e.number_ = id;
  return e;
}
DatError DatError::path_error(std::filesystem::path path, IoError source) {
  DatError e(Kind::PathError);
  e.path_ = std::move(path);
  e.detail_ = std::move(source);
  return e;
}
DatError DatError::other(std::string text) {
  DatError e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

// Io, BinRead and PathError dereference `io_error()` or `bin_error()` without a check. That works
// because their factories always fill `detail_` with the matching type. IDs print as eight-digit
// zero-padded uppercase hex, so 42 gives "0000002A", while the version prints in decimal.
std::string DatError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + io_error()->message();
    case Kind::BinRead:
      return "Binary read error: " + bin_error()->message();
    case Kind::NotFound:
      return fmt::format("File ID {:08X} not found in provider", number_);
    case Kind::DuplicateId:
      return fmt::format("Duplicate File ID {:08X} detected", number_);
    case Kind::DuplicateNamespacedId:
      return fmt::format("Duplicate namespaced file {}:{:08X} detected", text_, number_);
    case Kind::InvalidMagic:
      return "Invalid magic for format: " + text_;
    case Kind::UnsupportedVersion:
      return fmt::format("Unsupported version: {}", number_);
    case Kind::InvalidNamespace:
      return "Invalid namespace: " + text_;
    case Kind::Corruption:
      return "Corruption detected: " + text_;
    case Kind::DecompressionFailed:
      return fmt::format("Failed to recover compressed file {:08X}", number_);
    case Kind::PathError:
      return fmt::format("Failed to open file at {}: {}", path_.string(), io_error()->message());
    case Kind::Other:
      return "Other error: " + text_;
  }
  // Reached only when `kind_` holds a value outside the enumerators, giving an empty string.
  return {};
}

// Numbers print in decimal here, so `not_found(42)` gives "NotFound(42)" where `message()` shows
// 0000002A. PathError quotes `path_.native()`, the path's native string.
std::string DatError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + io_error()->debug() + ")";
    case Kind::BinRead:
      return "BinRead(" + bin_error()->debug() + ")";
    case Kind::NotFound:
      return fmt::format("NotFound({})", number_);
    case Kind::DuplicateId:
      return fmt::format("DuplicateId({})", number_);
    case Kind::DuplicateNamespacedId:
      return fmt::format("DuplicateNamespacedId {{ namespace: {}, file_id: {} }}",
                         debug_quoted(text_), number_);
    case Kind::InvalidMagic:
      return "InvalidMagic(" + debug_quoted(text_) + ")";
    case Kind::UnsupportedVersion:
      return fmt::format("UnsupportedVersion({})", number_);
    case Kind::InvalidNamespace:
      return "InvalidNamespace(" + debug_quoted(text_) + ")";
    case Kind::Corruption:
      return "Corruption(" + debug_quoted(text_) + ")";
    case Kind::DecompressionFailed:
      return fmt::format("DecompressionFailed({})", number_);
    case Kind::PathError:
      return fmt::format("PathError {{ path: {}, source: {} }}", debug_quoted(path_.native()),
                         io_error()->debug());
    case Kind::Other:
      return "Other(" + debug_quoted(text_) + ")";
  }
  return {};
}

}  // namespace common
