// Runs a program as a child process and collects what it printed, for tests of
// the programs themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProgramRun {
  int status = -1;         // the exit status; -1 when the program did not exit normally
  bool timed_out = false;  // killed at the wall-clock limit
  std::string out;
  std::string err;
};

// Bounds on a child: its address space (the most it can map, so the most memory it
// can allocate) and the wall-clock time after which it is killed.
struct ProgramLimits {
  std::optional<std::uint64_t> address_space_bytes{};
  std::optional<std::chrono::milliseconds> wall_time{};
};

// Runs `program` with `args` and waits for it. The child inherits this process's
// environment without the variables whose names begin with `drop_prefix`, plus
// `env`, whose variables replace inherited ones of the same name. Its standard
// input is empty; its standard output and error are captured through files in
// `scratch`. `limits` bound what the child may take.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::filesystem::path& scratch, const std::string& drop_prefix = "",
                       const ProgramLimits& limits = {});

}  // namespace testing_support
