// Lists an archive's namespaces and reads every entry back through the installed
// QPK library: `qpk_consumer ARCHIVE`.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <qpk/reader.hpp>

// Exits with 2 on wrong usage, 1 on the first failure, and 0 after printing the entry count and
// per-namespace totals.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qpk_consumer ARCHIVE\n");
    return 2;
  }
  auto reader = qpk::QpkReader::open(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "error: %s\n", reader.error().message().c_str());
    return 1;
  }
  // The std::map keeps namespaces sorted by label, so the totals print in a stable order.
  std::map<std::string, std::uint64_t> bytes_per_namespace;
  std::uint64_t entries = 0;
  for (const qpk::QpkIndexEntry& entry : reader->entries()) {
    const std::string ns(entry.ns.label());
    // A single unreadable entry ends the run with status 1, before any totals are printed.
    auto data = reader->read(ns, entry.file_id);
    if (!data) {
      std::fprintf(stderr, "error: %s\n", data.error().message().c_str());
      return 1;
    }
    bytes_per_namespace[ns] += data->size();
    ++entries;
  }
  std::printf("entries %llu\n", static_cast<unsigned long long>(entries));
  for (const auto& [ns, bytes] : bytes_per_namespace) {
    std::printf("%s %llu\n", ns.c_str(), static_cast<unsigned long long>(bytes));
  }
  return 0;
}
