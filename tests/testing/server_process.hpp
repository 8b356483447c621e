// `qpk serve` running as a child process on a loopback port, for tests that talk
// to it over HTTP; and raw requests for what an HTTP client library would not send.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/binary.hpp"
#include "testing/scratch_dir.hpp"

namespace testing_support {

class ServerProcess {
 public:
  // Starts `QPK serve ARCHIVE --host 127.0.0.1 --port 0 <extra>` (QPK the program)
  // and waits for its "Serving ..." line; `started()` is false when none came
  // within 10 s.
  ServerProcess(const std::filesystem::path& qpk, const std::filesystem::path& archive,
                const std::vector<std::string>& extra = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // The line the server printed, without its newline.
  const std::string& line() const { return line_; }

  // Sends `signal` and waits for the exit → the exit status, or nullopt when the
  // server did not exit normally within 10 s (it is then killed).
  std::optional<int> stop(int signal);

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::string line_;
};

// Sends `request` as is to 127.0.0.1:`port` and reads one response: until its
// Content-Length is complete, the server closes the connection or 10 s pass →
// everything received.
std::string raw_http(int port, const std::string& request);

// A connection to 127.0.0.1:`port` that a test drives byte by byte, for what an
// HTTP client library would not do: hold a connection idle, drip a header, send
// requests back to back without reading.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // → whether all of `bytes` went out.
  bool send(std::string_view bytes);
  // What arrives until the server closes the connection or `wait` passes (the
  // connection is then left open) → the bytes; `closed()` tells which ended it.
  std::string receive(std::chrono::milliseconds wait);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The sample archive in a scratch directory, its bytes, and `QPK serve` on it.
struct SampleArchiveServer {
  explicit SampleArchiveServer(const std::filesystem::path& qpk);

  ScratchDir dir;
  std::filesystem::path archive;
  common::Bytes file;
  ServerProcess server;
};

}  // namespace testing_support
