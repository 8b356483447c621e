// Reading one file along its block chain from any DAT image, without the directory
// walk in the way: the input is the entry (offset, size, flags) followed by the
// image, whose root offset is cleared so that the image opens whatever its tree.
// The read is made from the mapped file, through a window over the image, and by
// positioned reads alone, and must give the same either way.
#include <algorithm>
#include <cstdint>
#include <span>

#include "dat/database.hpp"
#include "dat/lrs.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

constexpr std::size_t ENTRY_BYTES = 12;
constexpr std::size_t ROOT_OFFSET_AT = dat::DAT_HEADER_OFFSET + 8 * 4;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < ENTRY_BYTES) return 0;
  const std::uint32_t offset = le32(data);
  const std::uint32_t length = le32(data + 4);
  const bool compressed = (le32(data + 8) & 1) != 0;
  common::Bytes image(data + ENTRY_BYTES, data + size);
  if (image.size() >= ROOT_OFFSET_AT + 4) std::fill_n(image.begin() + ROOT_OFFSET_AT, 4, 0);

  const fuzz::MemoryFile file(image);
  const auto db = dat::DatDatabase::open(file.path());
  if (!db) return 0;
  const auto stored = db->read_file_data(offset, length);
  const auto same = [&](const auto& other) {
    return other.has_value() == stored.has_value() &&
           (stored ? std::ranges::equal(*other, *stored)
                   : other.error().message() == stored.error().message());
  };
  // The chain as viewed in the mapping where it lies in one piece, and the file read
  // without a mapping.
  const auto chain = db->read_chain(offset, length);
  fuzz::require(chain.has_value() == stored.has_value() &&
                    (stored ? std::ranges::equal(chain->bytes(), *stored)
                            : chain.error().message() == stored.error().message()),
                "a chain read in place differs from the chain gathered");
  const auto unmapped = dat::DatDatabase::open(file.path(), dat::DatAccess::Positioned);
  fuzz::require(unmapped.has_value(), "the image opens mapped but not by positioned reads");
  fuzz::require(same(unmapped->read_file_data(offset, length)),
                "a read by positioned reads differs from the read through the mapping");
  // Read again through a window over where the chain would lie if its blocks followed
  // one another: what the window serves must change nothing, error or bytes.
  const dat::DatFileEntry entry{.offset = offset, .size = length};
  if (const auto window = unmapped->read_window(std::span(&entry, 1))) {
    fuzz::require(same(unmapped->read_file_data(offset, length, &*window)),
                  "a read through a window differs from the read without one");
  }
  if (!stored) return 0;
  fuzz::require(stored->size() == length, "a chain reads to another length than asked");
  if (compressed) {
    const auto expanded = dat::decompress_lrs(*stored);
    fuzz::require(stored->size() < 4 || expanded.size() <= le32(stored->data()),
                  "an expansion is longer than its stream declares");
  }
  return 0;
}
