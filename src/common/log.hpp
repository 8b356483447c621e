// Warnings of the DAT layer and the tool, each under a named target (the logger's
// name), sharing the sinks and the level of the default logger.
#pragma once

#include <string_view>

namespace common {

// Logs `message` at warn level under `target` when the default logger admits it.
void log_warning(std::string_view target, std::string_view message);

}  // namespace common
