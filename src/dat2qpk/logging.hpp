// The logger of the tool: spdlog's default logger, writing to standard error and
// configured from the environment only.
#pragma once

#include <string_view>

#include "qpk/writer.hpp"

namespace dat2qpk {

// The level filter, e.g. "warn"; without it only errors pass.
inline constexpr const char* LOG_FILTER_ENV = "DAT2QPK_LOG";
// Colour choice: "auto" (the default: colour on a terminal), "always" or "never".
inline constexpr const char* LOG_STYLE_ENV = "DAT2QPK_LOG_STYLE";

// The logger target of the archive writer's warnings.
inline constexpr std::string_view ARCHIVE_WARNING_TARGET = "quillmere_dat::archive";

// Replaces spdlog's default logger; call it before anything logs.
void init_logging();

// Logs `message` at warn level under `target` (the logger's name, sharing the sinks
// and the level of the default logger) when the default logger admits it.
void log_warning(std::string_view target, std::string_view message);

// Logs a failed compression as a warning under ARCHIVE_WARNING_TARGET:
// "Compression failed for NS:0xID: REASON".
qpk::CompressionFailureObserver compression_failure_logger();

}  // namespace dat2qpk
