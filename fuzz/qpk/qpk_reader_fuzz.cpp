// Opening, checking and reading back any archive: `open` and `check` agree on
// whether the structure is sound, and every entry of an opened archive reads back or
// reports why not, the same whether read whole or streamed.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "qpk/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryFile file(common::ByteSpan(data, size));
  std::uint64_t structural = 0;
  const auto summary = qpk::QpkReader::check(file.path(), [&](const qpk::QpkProblem& problem) {
    if (problem.entry == nullptr) ++structural;
  });
  const auto reader = qpk::QpkReader::open(file.path());
  fuzz::require(summary.has_value(), "check fails on a readable file");
  fuzz::require(reader.has_value() == (structural == 0),
                "open and check disagree on the structure");
  if (!reader) return 0;
  for (const auto& entry : reader->entries()) {
    fuzz::require(reader->find(entry.ns.label(), entry.file_id) != nullptr,
                  "an indexed entry is not found");
    // Reading whole and streaming in pieces agree on every entry.
    common::Bytes streamed;
    const auto result = reader->stream(entry, [&](common::ByteSpan piece) {
      streamed.insert(streamed.end(), piece.begin(), piece.end());
      return std::expected<void, common::DatError>();
    });
    const auto read = reader->read(entry);
    fuzz::require(read.has_value() == result.has_value(), "read and stream disagree on an entry");
    if (!read) continue;
    fuzz::require(read->size() == entry.uncompressed_size, "an entry reads to another size");
    fuzz::require(*read == streamed, "read and stream give different bytes");
  }
  return 0;
}
