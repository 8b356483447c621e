#include "dat2qpk/logging.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace dat2qpk {
namespace {

spdlog::color_mode color_mode_from(const char* style) {
  const std::string_view text = style != nullptr ? style : "";
  if (text == "always") return spdlog::color_mode::always;
  if (text == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

}  // namespace

void init_logging() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      color_mode_from(std::getenv(LOG_STYLE_ENV)));
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  // On a terminal the progress bar may stand on the current line: a record first
  // clears it, and the bar is drawn again below the record.
  if (::isatty(STDERR_FILENO) == 1) logger->set_pattern("\r\x1b[K%+");
  spdlog::set_default_logger(std::move(logger));
  spdlog::set_level(spdlog::level::err);
  // An unknown level name leaves the default in place.
  if (const char* filter = std::getenv(LOG_FILTER_ENV)) spdlog::cfg::helpers::load_levels(filter);
}

}  // namespace dat2qpk
