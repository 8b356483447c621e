/*
 * Runs a program in a forked child with its standard input on /dev/null and its output and error
 * sent to scratch files, then reads those files back. run_program prepares argv and the
 * environment before fork, the child applies its address-space limit and execs, and the parent
 * waits, with or without a deadline, before collecting the results. Each run truncates the same
 * two files in scratch, so runs that share a scratch directory must not overlap.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

// The process environment that run_program copies from, declared here for the POSIX global.
extern char** environ;

namespace testing_support {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* out_path, const char* err_path,
                             const ProgramLimits& limits) {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(err, STDERR_FILENO) < 0) {
    // Exit status 127 marks a failure before exec, which the parent sees as an ordinary exit
    // status.
    _exit(127);
  }
  if (limits.address_space_bytes) {
    // Setting the soft and the hard limit alike keeps the child from raising its own bound.
    const rlimit bound{*limits.address_space_bytes, *limits.address_space_bytes};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(127);
  }
  execve(program, argv, envp);
  _exit(127);
}

// Waits for `pid`; past `wall_time` the child is killed and `timed_out` set.
int wait_for(pid_t pid, const std::optional<std::chrono::milliseconds>& wall_time,
             bool& timed_out) {
  int wait_status = 0;
  if (!wall_time) {
    // Retries only when interrupted by a signal.
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return wait_status;
  }
  const auto deadline = std::chrono::steady_clock::now() + *wall_time;
  while (true) {
    // WNOHANG returns 0 while the child runs, so the loop polls every 5 ms until the deadline.
    const pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return wait_status;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      // After SIGKILL the blocking wait reaps the child, and the status it returns shows a signal,
      // which run_program maps to -1.
      kill(pid, SIGKILL);
      while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      return wait_status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::filesystem::path& scratch, const std::string& drop_prefix,
                       const ProgramLimits& limits) {
  // All strings and pointer arrays are built before fork, because the child may only make
  // async-signal-safe calls; words and variables must outlive the exec.
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    // An empty drop_prefix drops nothing.
    if (!drop_prefix.empty() && variable.starts_with(drop_prefix)) continue;
    // A variable of `env` replaces the inherited one: the first of two would win.
    const auto replaced = std::ranges::any_of(
        env, [&](const auto& setting) { return variable.starts_with(setting.first + "="); });
    // Matching on name plus "=" keeps a setting for A from replacing an inherited AB.
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [name, value] : env)
    variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);

  // Files rather than pipes: the child never blocks on a full pipe while the test
  // waits for it.
  const auto out_path = scratch / "program.stdout";
  const auto err_path = scratch / "program.stderr";
  ProgramRun run;
  // Forked rather than spawned: the child sets its own limits before it runs.
  const pid_t pid = fork();
  if (pid < 0) {
    // On fork failure, status stays -1, out is empty, and err holds the errno number.
    run.err = "fork failed: " + std::to_string(errno);
    return run;
  }
  if (pid == 0) {
    exec_child(program.c_str(), argv.data(), envp.data(), out_path.c_str(), err_path.c_str(),
               limits);
  }
  const int wait_status = wait_for(pid, limits.wall_time, run.timed_out);
  // A child killed by a signal, including at the wall-clock limit, has no exit status and gets -1.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

}  // namespace testing_support
