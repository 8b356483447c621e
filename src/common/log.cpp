#include "common/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace common {

void log_warning(std::string_view target, std::string_view message) {
  auto base = spdlog::default_logger();
  if (!base->should_log(spdlog::level::warn)) return;
  // Warnings are rare (one per unreadable entry), so a lookup under a lock is cheap.
  static std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(mutex);
    logger = spdlog::get(std::string(target));
    if (!logger) {
      logger = base->clone(std::string(target));
      spdlog::register_logger(logger);
    }
  }
  logger->warn("{}", message);
}

}  // namespace common
