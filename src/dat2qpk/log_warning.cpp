/*
 * Writes warnings through per-target spdlog loggers cloned from the default logger, sharing its
 * sinks and level, and builds the callback that reports failed compressions through them.
 */
#include "dat2qpk/logging.hpp"

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace dat2qpk {

void log_warning(std::string_view target, std::string_view message) {
  auto base = spdlog::default_logger();
  // The level is checked before any lock or clone is taken.
  if (!base->should_log(spdlog::level::warn)) return;
  // Warnings are rare (one per unreadable entry), so a lookup under a lock is cheap.
  static std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(mutex);
    // Lookup and registration share one lock, so two threads cannot both clone and register the
    // same target.
    logger = spdlog::get(std::string(target));
    if (!logger) {
      logger = base->clone(std::string(target));
      spdlog::register_logger(logger);
    }
  }
  logger->warn("{}", message);
}

qpk::CompressionFailureObserver compression_failure_logger() {
  return [](std::string_view ns, std::uint32_t file_id, std::string_view reason) {
    log_warning(ARCHIVE_WARNING_TARGET,
                fmt::format("Compression failed for {}:0x{:08X}: {}", ns, file_id, reason));
  };
}

}  // namespace dat2qpk
