// The converter's warnings: a compression failure that the archive writer reports
// reaches the log as the warning record it has always been.
#include "dat2qpk/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace {

TEST(Logging, CompressionFailuresAreWarningsOfTheArchiveTarget) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%l %n %v");
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
  spdlog::set_level(spdlog::level::warn);

  dat2qpk::compression_failure_logger()("eor/portal", 0x0100001A, "Allocation error");
  spdlog::drop("quillmere_dat::archive");
  spdlog::set_default_logger(previous);

  EXPECT_EQ(log.str(),
            "warning quillmere_dat::archive Compression failed for eor/portal:0x0100001A: "
            "Allocation error\n");
}

}  // namespace
