// Every failure of the converter is one ToolError value, carried up to `main`,
// which prints "Error: " and its structural form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace dat2qpk {

class ToolError {
 public:
  enum class Kind { DatOpen, DatRead, QpkWrite, Io, ProgressTemplate, Validation, AssetDerivation };

  static ToolError dat_open(std::filesystem::path path, std::string text);
  static ToolError dat_read(std::uint32_t id, common::DatError source);
  static ToolError qpk_write(std::filesystem::path path, std::string text);
  static ToolError io(common::IoError error);
  // The progress bar refused its template; `text` says why.
  static ToolError progress_template(std::string text);
  static ToolError validation(std::string text);
  static ToolError asset_derivation(std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Display form, e.g. "Failed to read file 0x0100002A from DAT: ...".
  std::string message() const;
  // Structural form, e.g. Validation("...") or DatRead { id: 42, source: NotFound(42) }.
  std::string debug() const;

 private:
  explicit ToolError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string text_;
  std::uint32_t id_ = 0;
  std::optional<common::DatError> source_;
  std::optional<common::IoError> io_;
};

}  // namespace dat2qpk
