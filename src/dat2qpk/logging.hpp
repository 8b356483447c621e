// The logger of the tool: spdlog's default logger, writing to standard error and
// configured from the environment only.
#pragma once

namespace dat2qpk {

// The level filter, e.g. "warn"; without it only errors pass.
inline constexpr const char* LOG_FILTER_ENV = "DAT2QPK_LOG";
// Colour choice: "auto" (the default: colour on a terminal), "always" or "never".
inline constexpr const char* LOG_STYLE_ENV = "DAT2QPK_LOG_STYLE";

// Replaces spdlog's default logger; call it before anything logs.
void init_logging();

}  // namespace dat2qpk
