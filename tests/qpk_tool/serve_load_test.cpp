// `qpk serve` under concurrent load on loopback: 8 clients, 2,000 requests each,
// every answer checked byte for byte against the archive reader. Bounded in count
// and in time; it prints the throughput and the 99th percentile latency it saw,
// which are figures to read, not limits to pass.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qpk/reader.hpp"
#include "qpk/writer.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/server_process.hpp"

namespace {

using common::Bytes;
using Clock = std::chrono::steady_clock;

// Sets both the number of client threads and the number of per-client latency vectors below.
constexpr int kClients = 8;
constexpr int kRequestsPerClient = 2000;
// Far beyond what the run takes on a loaded machine; past it the clients stop and
// the test fails instead of hanging.
constexpr auto kTimeLimit = std::chrono::seconds(240);

// 1,500 entries in two namespaces, a few bytes to 40 KiB each, half of them
// compressible: about 30 MB of data.
void write_load_archive(const std::filesystem::path& path) {
  auto writer = qpk::QpkStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  // A fixed seed writes the same archive on every run, so a failing request can be reproduced.
  std::mt19937 random(7);
  for (std::uint32_t i = 0; i < 1500; ++i) {
    // Sizes run from 1 to 40,960 bytes; the +1 keeps every entry at least one byte long.
    Bytes data(random() % (40 * 1024) + 1);
    // Even ids get the repeating pattern (b / 7) % 13: bytes 0–6 are 0, bytes 7–13 are 1, and so
    // on, wrapping after 13 values, which compresses well. Odd ids get random bytes.
    const bool repetitive = i % 2 == 0;
    for (std::size_t b = 0; b < data.size(); ++b)
      data[b] = repetitive ? static_cast<std::uint8_t>((b / 7) % 13)
                           : static_cast<std::uint8_t>(random());
    const auto added =
        writer->add(i % 3 == 0 ? "eor/cell" : "eor/portal", 0x01000000 + i, 1 + i % 5, data);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  const auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
}

TEST(QpkServeLoad, ConcurrentClientsGetExactBytes) {
  testing_support::ScratchDir dir;
  const auto archive = dir / "load.qpk";
  write_load_archive(archive);
  // The raw archive bytes are the reference for every Range answer.
  const Bytes file = testing_support::read_file(archive);
  const auto reader = qpk::QpkReader::open(archive);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // Clients pick entries from this list and compare each answer with reader->read of the same
  // entry.
  const auto entries = reader->entries();

  testing_support::ServerProcess server(DAT2QPK_BINARY_DIR "/qpk", archive);
  ASSERT_TRUE(server.started());

  // These counters and first_fault are shared by all clients. Only the first fault's text is kept,
  // under the mutex.
  std::atomic<int> wrong = 0;
  std::atomic<int> unfinished = 0;
  std::mutex first_fault_mutex;
  std::string first_fault;
  // Each thread appends only to latencies[c], its own vector, so no lock is taken for it.
  std::vector<std::vector<double>> latencies(kClients);
  const auto deadline = Clock::now() + kTimeLimit;
  const auto started = Clock::now();

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value so each thread keeps its own index. Everything else is captured by
    // reference.
    clients.emplace_back([&, c] {
      // Seeds 1000 to 1007 give each client a different but repeatable request sequence.
      std::mt19937_64 random(1000 + c);
      httplib::Client client("127.0.0.1", server.port());
      // One kept-alive connection per client carries all of its requests.
      client.set_keep_alive(true);
      client.set_connection_timeout(5);
      client.set_read_timeout(10);
      const auto fault = [&](std::string text) {
        ++wrong;
        const std::lock_guard lock(first_fault_mutex);
        if (first_fault.empty()) first_fault = std::move(text);
      };
      for (int r = 0; r < kRequestsPerClient; ++r) {
        if (Clock::now() > deadline) {
          unfinished += kRequestsPerClient - r;
          return;
        }
        const auto before = Clock::now();
        // About half the requests are byte ranges and half are entry reads.
        if (random() % 2 == 0) {
          const std::uint64_t first = random() % file.size();
          // The length is 1 to 262,144 bytes, clipped at the end of the file. For example, with a
          // 1,000-byte file, first 900 and a draw of 500, length is 100 and the header is
          // bytes=900-999.
          const std::uint64_t length =
              std::min<std::uint64_t>(random() % (256 * 1024) + 1, file.size() - first);
          const std::string range = fmt::format("bytes={}-{}", first, first + length - 1);
          const auto got = client.Get("/archive.qpk", {{"Range", range}});
          // The latency is recorded before the check, so failed requests count too.
          latencies[c].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - before).count());
          const auto* expected = file.data() + first;
          if (!got || got->status != 206 || got->body.size() != length ||
              !std::equal(got->body.begin(), got->body.end(), expected, [](char a, std::uint8_t b) {
                return static_cast<std::uint8_t>(a) == b;
              })) {
            fault(fmt::format("range {}: {}", range,
                              got ? std::to_string(got->status) : httplib::to_string(got.error())));
          }
        } else {
          const auto& entry = entries[random() % entries.size()];
          // The slash in the namespace label becomes %2F, so eor/cell travels as the single path
          // segment eor%2Fcell.
          std::string ns(entry.ns.label());
          ns.replace(ns.find('/'), 1, "%2F");
          // The id is written as 8 uppercase hex digits, so 0x01000005 becomes 01000005.
          const std::string path = fmt::format("/api/entries/{}/{:08X}", ns, entry.file_id);
          const auto got = client.Get(path);
          latencies[c].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - before).count());
          const auto expected = reader->read(entry);
          // The four-iterator std::equal also fails when the lengths differ.
          if (!got || got->status != 200 || !expected ||
              !std::equal(
                  got->body.begin(), got->body.end(), expected->begin(), expected->end(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            fault(fmt::format("{}: {}", path,
                              got ? std::to_string(got->status) : httplib::to_string(got.error())));
          }
        }
      }
    });
  }
  // All clients finish before the server is stopped, so no request is cut off by the signal.
  for (auto& client : clients)
    client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(server.stop(SIGTERM), 0);

  EXPECT_EQ(unfinished, 0) << "the clients ran out of time";
  EXPECT_EQ(wrong, 0) << "first fault: " << first_fault;
  std::vector<double> all;
  for (const auto& client : latencies)
    all.insert(all.end(), client.begin(), client.end());
  ASSERT_FALSE(all.empty());
  std::ranges::sort(all);
  const double p50 = all[all.size() / 2];
  // The p99 index is size * 99 / 100, clamped to the last element. With 16,000 samples it is
  // 15,840.
  const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::cout << fmt::format(
      "qpk serve load: {} clients, {} requests in {:.2f} s: {:.0f} requests/s, latency p50 {:.2f} "
      "ms, p99 {:.2f} ms, max {:.2f} ms\n",
      kClients, all.size(), seconds, static_cast<double>(all.size()) / seconds, p50, p99,
      all.back());
}

}  // namespace
