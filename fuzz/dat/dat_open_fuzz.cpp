// Opening a DAT from any bytes (header, directory B-tree, node chains), then reading
// every file it lists: each open and each read ends in a value or an error, the same
// whether the file is mapped or read by positioned reads.
#include <algorithm>
#include <cstdint>

#include "dat/database.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryFile file(common::ByteSpan(data, size));
  const auto db = dat::DatDatabase::open(file.path());
  const auto unmapped = dat::DatDatabase::open(file.path(), dat::DatAccess::Positioned);
  fuzz::require(db.has_value() == unmapped.has_value() &&
                    (db ? std::ranges::equal(db->entries(), unmapped->entries())
                        : db.error().message() == unmapped.error().message()),
                "the directory opens otherwise mapped than by positioned reads");
  if (!db) return 0;
  for (const std::uint32_t id : db->sorted_ids()) {
    const auto bytes = db->get_file(id);
    const auto read = unmapped->get_file(id);
    fuzz::require(bytes.has_value() == read.has_value() &&
                      (bytes ? *bytes == *read : bytes.error().message() == read.error().message()),
                  "a file reads otherwise mapped than by positioned reads");
    if (!bytes) continue;
    const dat::DatFileEntry* entry = db->find(id);
    fuzz::require(entry != nullptr, "a listed id is not found");
    // Stored bytes come from the file; only an expansion may exceed it.
    if (!entry->compressed()) {
      fuzz::require(bytes->size() == entry->size, "a file reads to another size than listed");
    }
  }
  return 0;
}
