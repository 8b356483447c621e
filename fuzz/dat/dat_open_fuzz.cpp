// Opening a DAT from any bytes (header, directory B-tree, node chains), then reading
// every file it lists: each open and each read ends in a value or an error.
#include <cstdint>

#include "dat/database.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryFile file(common::ByteSpan(data, size));
  const auto db = dat::DatDatabase::open(file.path());
  if (!db) return 0;
  for (const std::uint32_t id : db->sorted_ids()) {
    const auto bytes = db->get_file(id);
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
