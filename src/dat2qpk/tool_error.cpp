/*
 * Builds ToolError values through one named constructor per kind, each setting the kind and only
 * the fields that kind uses, and renders them two ways: message() for display and debug() for the
 * structural form that `main` prints. Both renderings switch on kind_ and read only that kind's
 * fields, so source_ and io_ are dereferenced only for DatRead and Io, the kinds whose
 * constructors fill them.
 */
#include "dat2qpk/tool_error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace dat2qpk {

using common::debug_quoted;

ToolError ToolError::dat_open(std::filesystem::path path, std::string text) {
  ToolError e(Kind::DatOpen);
  e.path_ = std::move(path);
  e.text_ = std::move(text);
  return e;
}

// Only this constructor sets source_, which message() and debug() dereference for DatRead.
ToolError ToolError::dat_read(std::uint32_t id, common::DatError source) {
  ToolError e(Kind::DatRead);
  e.id_ = id;
  e.source_ = std::move(source);
  return e;
}

ToolError ToolError::qpk_write(std::filesystem::path path, std::string text) {
  ToolError e(Kind::QpkWrite);
  e.path_ = std::move(path);
  e.text_ = std::move(text);
  return e;
}

// Only this constructor sets io_, which the Io cases of message() and debug() dereference.
ToolError ToolError::io(common::IoError error) {
  ToolError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

ToolError ToolError::progress_template(std::string text) {
  ToolError e(Kind::ProgressTemplate);
  e.text_ = std::move(text);
  return e;
}

ToolError ToolError::validation(std::string text) {
  ToolError e(Kind::Validation);
  e.text_ = std::move(text);
  return e;
}

ToolError ToolError::asset_derivation(std::string text) {
  ToolError e(Kind::AssetDerivation);
  e.text_ = std::move(text);
  return e;
}

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::DatOpen:
      return fmt::format("Failed to open DAT database at {}: {}", path_.string(), text_);
    case Kind::DatRead:
      // The id prints as eight uppercase hex digits, so id 42 reads "0x0000002A" here but plain 42
      // in debug().
      return fmt::format("Failed to read file 0x{:08X} from DAT: {}", id_, source_->message());
    case Kind::QpkWrite:
      return fmt::format("Failed to write QPK archive to {}: {}", path_.string(), text_);
    case Kind::Io:
      return "Failed to create output directory: " + io_->message();
    case Kind::ProgressTemplate:
      return "Progress bar error: " + text_;
    case Kind::Validation:
      return "Validation error: " + text_;
    case Kind::AssetDerivation:
      return "Failed to derive required asset: " + text_;
  }
  // Reached only when kind_ holds a value outside the enumerators, since every Kind returns inside
  // the switch.
  return {};
}

std::string ToolError::debug() const {
  switch (kind_) {
    case Kind::DatOpen:
      // The native path is quoted, so separators and any odd characters show as stored.
      return fmt::format("DatOpen({}, {})", debug_quoted(path_.native()), debug_quoted(text_));
    case Kind::DatRead:
      return fmt::format("DatRead {{ id: {}, source: {} }}", id_, source_->debug());
    case Kind::QpkWrite:
      return fmt::format("QpkWrite({}, {})", debug_quoted(path_.native()), debug_quoted(text_));
    case Kind::Io:
      return "Io(" + io_->debug() + ")";
    case Kind::ProgressTemplate:
      return fmt::format("ProgressTemplate(TemplateError {{ message: {} }})", debug_quoted(text_));
    case Kind::Validation:
      return "Validation(" + debug_quoted(text_) + ")";
    case Kind::AssetDerivation:
      return "AssetDerivation(" + debug_quoted(text_) + ")";
  }
  return {};
}

}  // namespace dat2qpk
