// Runs a program as a child process and collects what it printed, for tests of
// the programs themselves.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` and waits for it. The child inherits this process's
// environment without the variables whose names begin with `drop_prefix`, plus
// `env`. Its standard input is empty; its standard output and error are captured
// through files in `scratch`.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::filesystem::path& scratch, const std::string& drop_prefix = "");

}  // namespace testing_support
