// Opening, checking and reading back any archive: `open` and `check` agree on
// whether the structure is sound, and every entry of an opened archive reads back or
// reports why not, in memory bounded by what the file holds.
#include <cstdint>

#include "dat/qpk_reader.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryFile file(dat::ByteSpan(data, size));
  std::uint64_t structural = 0;
  const auto summary = dat::QpkReader::check(file.path(), [&](const dat::QpkProblem& problem) {
    if (problem.entry == nullptr) ++structural;
  });
  const auto reader = dat::QpkReader::open(file.path());
  fuzz::require(summary.has_value(), "check fails on a readable file");
  fuzz::require(reader.has_value() == (structural == 0),
                "open and check disagree on the structure");
  if (!reader) return 0;
  for (const auto& entry : reader->entries()) {
    fuzz::require(reader->find(entry.ns.label(), entry.file_id) != nullptr,
                  "an indexed entry is not found");
    std::uint64_t streamed = 0;
    const auto result = reader->stream(entry, [&](dat::ByteSpan piece) {
      streamed += piece.size();
      return std::expected<void, dat::DatError>();
    });
    fuzz::require(!result || streamed == entry.uncompressed_size,
                  "an entry streams to another size than indexed");
  }
  return 0;
}
