/*
 * Runs the program's serve command as a child process on a loopback port and learns the port from
 * the first line the child prints. Tests then talk to it through raw_http for one request and its
 * response, or through RawConnection for a socket they drive step by step. SampleArchiveServer
 * writes the sample archive and starts a server on it. The child's stdin comes from /dev/null and
 * its stdout goes to a pipe that is read only up to that first line. ServerProcess::stop sends a
 * signal and collects the exit status, and the destructor kills and reaps any child still running.
 */
#include "testing/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include "testing/sample_archive.hpp"

// Passed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace testing_support {
namespace {

// Bounds every wait in this file: the startup line, the child's exit after stop, and raw_http's
// read.
constexpr auto kWait = std::chrono::seconds(10);

// Reads from `fd` until a newline, end of file or `deadline` → what was read.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline passes, the partial text is returned as is, and the caller rejects it
    // because it does not end the expected way.
    if (left.count() <= 0) break;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout or an interrupted poll loops back and rechecks the deadline.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line;
}

// True when `response` holds a whole response head and as many body bytes as its
// Content-Length says.
bool complete(const std::string& response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = response.substr(0, head_end);
  for (char& c : head)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The field is searched in the lowercased head and only after a CRLF, so it matches in any case
  // and never in the status line; the 17 below is the length of "\r\ncontent-length:".
  const std::size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  // strtoull skips the spaces after the colon; with the head ending at 40 and Content-Length 5,
  // the response is complete at 40 + 4 + 5 = 49 bytes.
  const std::size_t length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
  return response.size() >= head_end + 4 + length;
}

// A socket connected to 127.0.0.1:`port`, or -1.
int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& qpk, const std::filesystem::path& archive,
                             const std::vector<std::string>& extra) {
  // Port 0 lets the server pick a free port, which is then read back from its printed line.
  std::vector<std::string> words = {qpk.string(), "serve", archive.string(), "--host", "127.0.0.1",
                                    "--port",     "0"};
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  // On failure pid_ and port_ stay -1, so started() is false. O_CLOEXEC keeps both pipe ends out
  // of the child, except the write end that dup2 installs as its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or read() would never see end of file if
  // the child exits without printing.
  close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(out[0]);
    return;
  }
  std::string line = read_line(out[0], std::chrono::steady_clock::now() + kWait);
  close(out[0]);
  // Only a line ending in "/\n" counts as the serving line; otherwise port_ stays -1 and the child
  // runs on until the destructor kills it.
  if (!line.ends_with("/\n")) return;
  line_ = line.substr(0, line.size() - 1);
  const std::size_t colon = line_.rfind(':');
  // The port is the digits after the last colon, and atoi stops at the trailing '/', so
  // "...:8080/" gives 8080.
  port_ = std::atoi(line_.c_str() + colon + 1);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    // SIGKILL is followed by a blocking waitpid, so the child is reaped before the object goes
    // away.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ServerProcess::stop(int signal) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (true) {
    // Polling with WNOHANG every 5 ms keeps the wait bounded by the deadline.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;  // the destructor kills
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has been reaped, so the destructor must not signal this pid again.
  pid_ = -1;
  // A death by signal gives nullopt, the same as a timeout.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

RawConnection::RawConnection(int port) : fd_(connect_loopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A partial send loops with the remainder; zero or an error stops with false.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Empty input on a connected socket counts as all sent.
  return fd_ >= 0;
}

std::string RawConnection::receive(std::chrono::milliseconds wait) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Once closed_ is set, later calls return empty at once.
  while (fd_ >= 0 && !closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    // A return of zero means the server closed; an error is treated the same way.
    if (got <= 0) {
      closed_ = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

std::string raw_http(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string response;
  // The server may answer and close before it has read all of an over-long
  // request, so a failed send still leaves a response to read.
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // Short 100 ms polls let the loop recheck the overall deadline.
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    response.append(buffer, static_cast<std::size_t>(got));
    // Stops once the head and the declared body have arrived, without waiting for the server to
    // close a kept-alive connection.
    if (complete(response)) break;
  }
  close(fd);
  return response;
}

// Members initialize in declaration order, so dir exists before archive is built from it. The
// comma expression writes the archive before reading it back into file, and both happen before
// server starts on it.
SampleArchiveServer::SampleArchiveServer(const std::filesystem::path& qpk)
    : archive(dir / "sample.qpk"),
      file((write_sample_archive(archive), read_file(archive))),
      server(qpk, archive) {}

}  // namespace testing_support
