// `qpk serve` against clients that do not play along, on a loopback port: idle and
// dripping connections held open, requests sent back to back, requests built to
// smuggle another past a proxy, a stop signal in the middle of all that, and the
// archive rewritten under the server while clients read. Every test is bounded in
// connections, requests and time, and stops by itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qpk/reader.hpp"
#include "qpk/writer.hpp"
#include "testing/multipart.hpp"
#include "testing/sample_archive.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/server_process.hpp"

namespace {

using common::Bytes;
using testing_support::multipart_body;
using testing_support::multipart_parts;
using testing_support::RawConnection;
using testing_support::read_file;
using testing_support::sample_entries;
using testing_support::SampleArchiveServer;
using testing_support::ScratchDir;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kQpk = DAT2QPK_BINARY_DIR "/qpk";

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct RawResponse {
  int status = -1;
  std::string head;
  std::string body;
};

// Splits what a connection received into responses, each body as long as its
// Content-Length says (none for the replies to HEAD requests, marked in
// `head_only`) → the responses, and whatever was left over in `rest`.
std::vector<RawResponse> split_responses(std::string_view data, const std::vector<bool>& head_only,
                                         std::string* rest = nullptr) {
  std::vector<RawResponse> responses;
  while (data.starts_with("HTTP/1.1 ")) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    RawResponse response;
    response.status = std::atoi(std::string(data.substr(9, 3)).c_str());
    response.head = std::string(data.substr(0, end + 2));
    std::size_t length = 0;
    if (const std::size_t field = response.head.find("\r\nContent-Length: ");
        field != std::string::npos) {
      length = std::strtoull(response.head.c_str() + field + 18, nullptr, 10);
    }
    if (responses.size() < head_only.size() && head_only[responses.size()]) length = 0;
    if (data.size() < end + 4 + length) break;
    response.body = std::string(data.substr(end + 4, length));
    data.remove_prefix(end + 4 + length);
    responses.push_back(std::move(response));
  }
  if (rest != nullptr) *rest = std::string(data);
  return responses;
}

// A normal request on a fresh connection → its latency, with the body checked.
std::optional<double> timed_info_request(int port, const std::string& expected_body) {
  const auto before = Clock::now();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  const auto got = client.Get("/api/info");
  if (!got || got->status != 200 || got->body != expected_body) return std::nullopt;
  return seconds_since(before);
}

TEST(QpkServeHostile, SlowAndIdleClientsStarveNobody) {
  SampleArchiveServer sample(kQpk);
  ServerProcess& server = sample.server;
  ASSERT_TRUE(server.started());
  const int port = server.port();
  const auto info = httplib::Client("127.0.0.1", port).Get("/api/info");
  ASSERT_TRUE(info);
  const std::string info_body = info->body;

  // A connection that has finished a request and then idles.
  RawConnection after_request(port);
  ASSERT_TRUE(after_request.send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(after_request.receive(milliseconds(500)).starts_with("HTTP/1.1 200"));

  const auto started = Clock::now();
  // A header that stops halfway, and 50 that never end, a byte a second.
  RawConnection silent(port);
  ASSERT_TRUE(silent.send("GET /api/info HTTP/1.1\r\nHo"));
  const std::string header = "GET /api/info HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
  std::vector<RawConnection> dripping;
  for (int i = 0; i < 50; ++i) {
    dripping.emplace_back(port);
    ASSERT_TRUE(dripping.back().send(header.substr(0, 1)));
  }
  // Stopped and joined on the way out, whichever way the test leaves.
  std::jthread dripper([&](std::stop_token stop) {
    for (std::size_t at = 1; at < header.size() && !stop.stop_requested(); ++at) {
      for (int tick = 0; tick < 10 && !stop.stop_requested(); ++tick)
        std::this_thread::sleep_for(milliseconds(100));
      for (auto& connection : dripping)
        (void)connection.send(header.substr(at, 1));
    }
  });
  // The first bytes are in before the idle connections come.
  std::this_thread::sleep_for(milliseconds(100));
  // 200 connections that send nothing. Past the cap per address the oldest idle
  // ones are closed to make room: the first of them goes.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(port);
    EXPECT_TRUE(idle.back().connected()) << i;
  }
  (void)idle.front().receive(milliseconds(1000));
  EXPECT_TRUE(idle.front().closed()) << "the oldest idle connection stays open past the cap";

  // Normal requests meanwhile are answered, completely and at once, every time.
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    const auto latency = timed_info_request(port, info_body);
    ASSERT_TRUE(latency.has_value()) << "request " << i;
    EXPECT_LT(*latency, 1.0) << "request " << i;
    slowest = std::max(slowest, *latency);
    std::this_thread::sleep_for(milliseconds(500));
  }
  std::cout << fmt::format(
      "qpk serve under 200 idle and 50 dripping connections: slowest of 5 requests {:.1f} ms\n",
      slowest * 1000);

  // The whole header has a deadline, however the bytes trickle in: 408 for the
  // dripping connections and the silent one, then the connection closes.
  const std::string late = dripping.front().receive(milliseconds(12'000));
  const double late_after = seconds_since(started);
  dripper.request_stop();
  EXPECT_TRUE(late.starts_with("HTTP/1.1 408 ")) << late;
  EXPECT_NE(late.find("{\"error\":"), std::string::npos) << late;
  EXPECT_TRUE(dripping.front().closed());
  EXPECT_GT(late_after, 8.0);
  EXPECT_LT(late_after, 14.0);
  const std::string silent_reply = silent.receive(milliseconds(2000));
  EXPECT_TRUE(silent_reply.starts_with("HTTP/1.1 408 ")) << silent_reply;
  // The connection idle since its request was closed long before that.
  (void)after_request.receive(milliseconds(100));
  EXPECT_TRUE(after_request.closed());

  EXPECT_TRUE(timed_info_request(port, info_body).has_value());
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(QpkServeHostile, PipelinedRequestsAnsweredInOrder) {
  SampleArchiveServer sample(kQpk);
  ServerProcess& server = sample.server;
  const Bytes& file = sample.file;
  ASSERT_TRUE(server.started());

  struct Expected {
    std::string request;
    int status;
    std::string body;
    bool head_only = false;
  };
  std::vector<Expected> expected;
  const auto get = [](const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  };
  const auto entries = sample_entries();
  std::mt19937 random(3);
  // 150 requests of every kind, in one write.
  for (int i = 0; i < 150; ++i) {
    const auto& entry = entries[random() % entries.size()];
    switch (i % 5) {
      case 0:
        expected.push_back({get(fmt::format("/api/entries/{}/{:X}", entry.ns, entry.file_id)), 200,
                            text_of(entry.data)});
        break;
      case 1: {
        const std::size_t first = random() % file.size();
        const std::size_t last = std::min(file.size() - 1, first + random() % 300);
        expected.push_back({get("/archive.qpk", fmt::format("Range: bytes={}-{}\r\n", first, last)),
                            206,
                            text_of(Bytes(file.begin() + static_cast<std::ptrdiff_t>(first),
                                          file.begin() + static_cast<std::ptrdiff_t>(last) + 1))});
        break;
      }
      case 2:
        expected.push_back({get("/api/entries/eor%2Fportal/77"), 404,
                            "{\"error\":\"Entry eor/portal:0x00000077 not found in archive\"}\n"});
        break;
      case 3:
        expected.push_back(
            {"HEAD /archive.qpk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "", true});
        break;
      default:
        expected.push_back({get("/archive.qpk"), 200, text_of(file)});
        break;
    }
  }
  // An HTTP/1.0 client that asks to keep the connection, halfway through.
  expected.insert(expected.begin() + 75,
                  {"GET /api/entries/eor/cell/9 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
                   text_of(entries.front().data)});
  expected.push_back({get("/api/entries/eor/cell/9", "Connection: close\r\n"), 200,
                      text_of(entries.front().data)});

  std::string all;
  std::vector<bool> head_only;
  for (const auto& e : expected) {
    all += e.request;
    head_only.push_back(e.head_only);
  }
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(all));
  const std::string received = connection.receive(milliseconds(10'000));
  EXPECT_TRUE(connection.closed()) << "the last request asked to close";
  std::string rest;
  const auto responses = split_responses(received, head_only, &rest);
  ASSERT_EQ(responses.size(), expected.size()) << "left over: " << rest.substr(0, 200);
  EXPECT_EQ(rest, "");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(responses[i].status, expected[i].status) << i << ": " << expected[i].request;
    EXPECT_EQ(responses[i].body, expected[i].body) << i << ": " << expected[i].request;
    if (i == 75) {
      EXPECT_NE(responses[i].head.find("Connection: keep-alive\r\n"), std::string::npos);
    }
    if (expected[i].head_only) {
      EXPECT_NE(responses[i].head.find(fmt::format("Content-Length: {}\r\n", file.size())),
                std::string::npos)
          << i;
    }
  }
}

TEST(QpkServeHostile, SmugglingAttemptsCloseTheConnection) {
  SampleArchiveServer sample(kQpk);
  ServerProcess& server = sample.server;
  ASSERT_TRUE(server.started());
  // A request whose end a proxy in front and the server could see at different
  // places, followed by one that would then be read out of the first one's body.
  const std::string hidden = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"two hosts", "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: elsewhere\r\n\r\n"},
      {"length and chunked", "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(hidden.size() + 5) +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"length and another coding",
       "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "gzip\r\nContent-Length: 5\r\n\r\n"},
      {"two lengths",
       "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
       "Content-Length: 5\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(c.request + hidden));
    const std::string received = connection.receive(milliseconds(5000));
    EXPECT_TRUE(connection.closed()) << c.name;
    std::string rest;
    const auto responses = split_responses(received, {}, &rest);
    ASSERT_EQ(responses.size(), 1u) << c.name << ": " << received.substr(0, 300);
    EXPECT_EQ(responses[0].status, 400) << c.name;
    EXPECT_TRUE(responses[0].body.starts_with("{\"error\":\"")) << c.name;
    EXPECT_NE(responses[0].head.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(rest, "") << c.name;
  }
}

// `count` entries of `size` random bytes each, which do not compress: an archive
// large enough that the server is still sending it when a client stops reading.
void write_incompressible_archive(const std::filesystem::path& path, std::uint32_t count,
                                  std::size_t size) {
  auto writer = qpk::QpkStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  std::mt19937 random(11);
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes data(size);
    for (auto& byte : data)
      byte = static_cast<std::uint8_t>(random());
    ASSERT_TRUE(writer->add("eor/portal", 0x01000000 + i, 1, data).has_value());
  }
  ASSERT_TRUE(std::move(*writer).finish().has_value());
}

TEST(QpkServeHostile, StopsAtOnceWhateverClientsDo) {
  ScratchDir dir;
  const auto archive = dir / "big.qpk";
  write_incompressible_archive(archive, 64, 64 * 1024);
  for (const int signal : {SIGTERM, SIGINT}) {
    ServerProcess server(kQpk, archive);
    ASSERT_TRUE(server.started());
    // Headers that drip a byte every 200 ms, idle connections, and downloads of the
    // whole 4 MiB archive that are never read, so that the server's writes stall.
    std::vector<RawConnection> dripping;
    for (int i = 0; i < 20; ++i) {
      dripping.emplace_back(server.port());
      ASSERT_TRUE(dripping.back().send("GET /archive.qpk HTTP/1.1\r\nX-Slow: "));
    }
    std::vector<RawConnection> held;
    for (int i = 0; i < 30; ++i)
      held.emplace_back(server.port());
    for (int i = 0; i < 8; ++i) {
      held.emplace_back(server.port());
      ASSERT_TRUE(held.back().send("GET /archive.qpk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // Clients busy with requests when the signal comes.
    std::vector<std::jthread> busy;
    busy.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& connection : dripping)
          (void)connection.send("a");
        std::this_thread::sleep_for(milliseconds(200));
      }
    });
    for (int c = 0; c < 4; ++c) {
      busy.emplace_back([&](std::stop_token stop) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(3);
        client.set_connection_timeout(1);
        for (int r = 0; r < 2000 && !stop.stop_requested(); ++r)
          (void)client.Get("/archive.qpk", {{"Range", "bytes=0-99999"}});
      });
    }
    std::this_thread::sleep_for(milliseconds(300));
    const auto before = Clock::now();
    EXPECT_EQ(server.stop(signal), 0) << signal;
    EXPECT_LT(seconds_since(before), 2.0) << signal;
  }
}

// An archive of `count` entries whose data depends on `seed`, with the same ids
// from one seed to the next → the data of each id.
std::map<std::uint32_t, Bytes> write_version(const std::filesystem::path& path, std::uint32_t count,
                                             std::uint32_t seed) {
  std::map<std::uint32_t, Bytes> data;
  auto writer = qpk::QpkStreamWriter::create(path);
  EXPECT_TRUE(writer.has_value());
  std::mt19937 random(seed);
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes bytes(random() % 4000 + 100);
    for (std::size_t b = 0; b < bytes.size(); ++b)
      bytes[b] = i % 2 == 0 ? static_cast<std::uint8_t>(seed + b / 9)
                            : static_cast<std::uint8_t>(random());
    EXPECT_TRUE(writer->add("eor/portal", 0x01000000 + i, 1, bytes).has_value());
    data[0x01000000 + i] = std::move(bytes);
  }
  EXPECT_TRUE(std::move(*writer).finish().has_value());
  return data;
}

TEST(QpkServeHostile, ArchiveRewrittenWhileClientsRead) {
  ScratchDir dir;
  const auto live = dir / "live.qpk";
  struct Version {
    std::map<std::uint32_t, Bytes> entries;
    Bytes file;
  };
  // Three versions of different sizes, so that a Content-Range names its version.
  std::vector<Version> versions;
  for (const auto& [count, seed] : {std::pair{300u, 1u}, {320u, 2u}, {340u, 3u}}) {
    const auto path = dir / fmt::format("v{}.qpk", seed);
    Version version;
    version.entries = write_version(path, count, seed);
    version.file = read_file(path);
    versions.push_back(std::move(version));
  }
  std::filesystem::copy_file(dir / "v1.qpk", live);
  ServerProcess server(kQpk, live);
  ASSERT_TRUE(server.started());
  httplib::Client probe("127.0.0.1", server.port());
  const auto first_tag = probe.Head("/archive.qpk");
  ASSERT_TRUE(first_tag);

  // Clients read all along, while the file is rewritten in place and while a third
  // version is renamed over it. Every answer must be whole and of one version.
  std::atomic<int> wrong = 0;
  std::atomic<int> answered = 0;
  std::atomic<int> cut = 0;
  std::mutex fault_mutex;
  std::string first_fault;
  const auto fault = [&](std::string text) {
    ++wrong;
    const std::lock_guard lock(fault_mutex);
    if (first_fault.empty()) first_fault = std::move(text);
  };
  const auto version_of_size = [&](std::uint64_t size) -> const Version* {
    for (const auto& version : versions) {
      if (version.file.size() == size) return &version;
    }
    return nullptr;
  };
  std::vector<std::jthread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c](std::stop_token stop) {
      std::mt19937 random(100 + c);
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(5);
      for (int r = 0; r < 3000 && !stop.stop_requested(); ++r) {
        const std::uint32_t id = 0x01000000 + random() % 300;
        if (r % 3 == 0) {
          const auto got = client.Get(fmt::format("/api/entries/eor%2Fportal/{:X}", id));
          if (!got) {
            fault(fmt::format("entry {:X}: {}", id, httplib::to_string(got.error())));
            continue;
          }
          if (got->status == 503) continue;
          const bool known = std::ranges::any_of(versions, [&](const Version& version) {
            return got->status == 200 && got->body == text_of(version.entries.at(id));
          });
          if (!known)
            fault(fmt::format("entry {:X}: {} of {} bytes", id, got->status, got->body.size()));
        } else if (r % 5 == 4) {
          // The whole file goes out piece by piece: a download that the file
          // changes under is cut short, never finished with other bytes.
          const auto got = client.Get("/archive.qpk");
          if (!got) {
            ++cut;
            continue;
          }
          if (got->status == 503) continue;
          const Version* version = version_of_size(got->body.size());
          if (got->status != 200 || version == nullptr || got->body != text_of(version->file)) {
            fault(fmt::format("whole archive: {} of {} bytes", got->status, got->body.size()));
          }
        } else if (r % 7 == 1) {
          // Several ranges in one multipart answer, every part of one version. A
          // long one (three quarters of the file and more, past what the server
          // reads before it answers) goes out piece by piece and may be cut short;
          // a short one is checked whole before it leaves.
          const std::uint64_t size = versions[0].file.size();
          const bool long_body = r % 2 == 0;
          std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
          std::string header = "bytes=";
          for (int part = 0; part < 3; ++part) {
            const std::uint64_t length =
                long_body ? size / 4 + random() % (size / 16) : random() % 3000 + 1;
            const std::uint64_t first = random() % (size - length);
            asked.emplace_back(first, length);
            header += fmt::format("{}{}-{}", part == 0 ? "" : ",", first, first + length - 1);
          }
          const auto got = client.Get("/archive.qpk", {{"Range", header}});
          if (!got && long_body) {
            ++cut;
            continue;
          }
          if (!got) {
            fault(fmt::format("{}: {}", header, httplib::to_string(got.error())));
            continue;
          }
          if (got->status == 503) continue;
          const auto parts = multipart_parts(got->get_header_value("Content-Type"), got->body);
          if (got->status != 206 || !parts || parts->size() != asked.size()) {
            fault(fmt::format("{}: {} {}", header, got->status, parts ? "" : parts.error()));
            continue;
          }
          const Version* version = version_of_size(parts->front().total);
          for (std::size_t i = 0; i < asked.size(); ++i) {
            const auto [first, length] = asked[i];
            const auto& part = (*parts)[i];
            if (version == nullptr || part.total != version->file.size() || part.first != first ||
                part.bytes !=
                    text_of(Bytes(
                        version->file.begin() + static_cast<std::ptrdiff_t>(first),
                        version->file.begin() + static_cast<std::ptrdiff_t>(first + length)))) {
              fault(fmt::format("{}: part {} of {} bytes", header, i, part.bytes.size()));
              break;
            }
          }
        } else {
          const std::uint64_t first = random() % versions[0].file.size();
          const auto got =
              client.Get("/archive.qpk",
                         {{"Range", fmt::format("bytes={}-{}", first, first + random() % 20000)}});
          if (!got) {
            fault(fmt::format("range at {}: {}", first, httplib::to_string(got.error())));
            continue;
          }
          if (got->status == 503) continue;
          const std::string range = got->get_header_value("Content-Range");
          const Version* version =
              version_of_size(std::strtoull(range.c_str() + range.find('/') + 1, nullptr, 10));
          if (got->status != 206 || version == nullptr ||
              got->body != text_of(Bytes(version->file.begin() + static_cast<std::ptrdiff_t>(first),
                                         version->file.begin() + static_cast<std::ptrdiff_t>(
                                                                     first + got->body.size())))) {
            fault(fmt::format("range at {}: {} {}", first, got->status, range));
          }
        }
        ++answered;
      }
    });
  }

  // Rewritten in place, as the converter does: the same inode, truncated, written
  // piece by piece. Half written, it is no archive: 503, and when to come back.
  std::this_thread::sleep_for(milliseconds(200));
  const int fd = ::open(live.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  const Bytes& second = versions[1].file;
  const std::size_t half = second.size() / 2;
  ASSERT_EQ(::write(fd, second.data(), half), static_cast<ssize_t>(half));
  for (const char* path : {"/api/info", "/archive.qpk", "/api/entries/eor%2Fportal/1000001"}) {
    const auto got = probe.Get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 503) << path;
    EXPECT_EQ(got->get_header_value("Retry-After"), "1") << path;
  }

  for (std::size_t at = half; at < second.size();) {
    const std::size_t piece = std::min<std::size_t>(second.size() - at, 16 * 1024);
    ASSERT_EQ(::write(fd, second.data() + at, piece), static_cast<ssize_t>(piece));
    at += piece;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ::close(fd);
  std::this_thread::sleep_for(milliseconds(300));
  const auto rewritten = probe.Head("/archive.qpk");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->status, 200);
  EXPECT_EQ(rewritten->get_header_value("Content-Length"), std::to_string(second.size()));
  EXPECT_NE(rewritten->get_header_value("ETag"), first_tag->get_header_value("ETag"));

  std::filesystem::rename(dir / "v3.qpk", live);
  std::this_thread::sleep_for(milliseconds(300));
  clients.clear();  // stops and joins them
  EXPECT_EQ(wrong, 0) << "first fault: " << first_fault;
  EXPECT_GT(answered, 0);
  std::cout << fmt::format("{} answers checked, {} downloads cut short\n", answered.load(),
                           cut.load());

  // The renamed file is served from then on, validators and all.
  const auto renamed = probe.Get("/archive.qpk");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 200);
  EXPECT_EQ(renamed->body, text_of(versions[2].file));
  EXPECT_NE(renamed->get_header_value("ETag"), rewritten->get_header_value("ETag"));
  const auto entry = probe.Get("/api/entries/eor%2Fportal/1000151");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->body, text_of(versions[2].entries.at(0x01000151)));
}

// A download that the file changes under stops short, whatever it asked for: the
// bytes that arrived are those of the version it began on, and no byte of the
// changed file follows them.
TEST(QpkServeHostile, DownloadCutShortWhenTheArchiveChanges) {
  ScratchDir dir;
  const auto live = dir / "large.qpk";
  // 12 MiB: three times what the loopback buffers of a client that does not read
  // hold, so that the server is still sending when the file changes.
  write_incompressible_archive(live, 256, 48 * 1024);
  ServerProcess server(kQpk, live);
  ASSERT_TRUE(server.started());
  std::uint64_t changed_at = 0;
  {
    const auto reader = qpk::QpkReader::open(live);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    const auto& last = reader->entries().back();
    changed_at = last.data_offset + last.stored_size / 2;
  }
  const std::uint64_t size = std::filesystem::file_size(live);
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string name;
    std::string range;  // empty: no Range header
    Ranges parts;       // empty: the single range or the whole file from `first`
    std::uint64_t first;
  };
  const Case cases[] = {
      {"the whole file", "", {}, 0},
      {"one range", "bytes=1000-", {}, 1000},
      {"several ranges", fmt::format("bytes=0-{},{}-", size / 2 - 1, size / 2),
       Ranges{{0, size / 2}, {size / 2, size - size / 2}}, 0},
  };
  for (const auto& c : cases) {
    const std::string before = text_of(read_file(live));
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected()) << c.name;
    ASSERT_TRUE(
        connection.send(fmt::format("GET /archive.qpk HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n",
                                    c.range.empty() ? "" : fmt::format("Range: {}\r\n", c.range))))
        << c.name;
    // The server fills the buffers and waits for the client to read.
    std::this_thread::sleep_for(milliseconds(300));
    const int fd = ::open(live.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char flipped = static_cast<char>(~before[changed_at]);
    ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(changed_at)), 1);
    ::close(fd);

    const std::string received = connection.receive(milliseconds(10'000));
    EXPECT_TRUE(connection.closed()) << c.name;
    const std::size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;
    const std::string head = received.substr(0, head_end + 2);
    const std::string body = received.substr(head_end + 4);
    std::string whole;
    if (!c.parts.empty()) {
      constexpr std::string_view type = "\r\nContent-Type: multipart/byteranges; boundary=";
      const std::size_t at = head.find(type);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << head;
      const std::size_t from = at + type.size();
      whole = multipart_body(head.substr(from, head.find("\r\n", from) - from), before, c.parts);
    } else {
      whole = before.substr(c.first);
    }
    EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", whole.size())), std::string::npos)
        << c.name << ": " << head;
    EXPECT_LT(body.size(), whole.size()) << c.name;
    EXPECT_TRUE(whole.starts_with(body)) << c.name << ": the bytes differ from the first version";
  }
}

}  // namespace
