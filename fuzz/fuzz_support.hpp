// What the fuzz targets share: a check that aborts, so that the fuzzer reports a
// broken invariant as a crash; a file in memory for the readers that take a path;
// and the round trip that every asset codec must survive.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/binary.hpp"

namespace fuzz {

// Aborts with `what` when `ok` is false.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// The fuzz input as a file with no name on disk: the readers open it through
// /proc/self/fd, as they would any other path.
class MemoryFile {
 public:
  explicit MemoryFile(common::ByteSpan bytes) : fd_(memfd_create("fuzz-input", 0)) {
    require(fd_ >= 0, "memfd_create failed");
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
      require(n > 0, "writing the memory file failed");
      written += static_cast<std::size_t>(n);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(fd_); }

  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Decodes `bytes` with `decode`; when that succeeds, `encode` must succeed, and the
// encoding must decode again and encode to the same bytes: a record that reads must
// write, and what it writes must read back to the same record. → the decoded record,
// when there was one (for further checks by the caller).
template <class Decode, class Encode>
auto round_trip(common::ByteSpan bytes, Decode decode, Encode encode) {
  common::Reader in(bytes);
  auto record = decode(in);
  if (!record) return record;
  const auto first = encode(*record);
  require(first.has_value(), "a decoded record does not encode");
  common::Reader again(*first);
  const auto reread = decode(again);
  require(reread.has_value(), "an encoded record does not decode");
  require(again.remaining() == 0, "decoding an encoded record leaves bytes unread");
  const auto second = encode(*reread);
  require(second.has_value(), "a re-decoded record does not encode");
  require(*second == *first, "a record does not encode to the same bytes twice");
  return record;
}

// The round trip of an asset with `unpack` and `pack`, and then of the pruned form
// the converter stores, which `prune` makes of the decoded record.
template <class Record, class Prune>
void round_trip_with_pruned(common::ByteSpan bytes, Prune prune) {
  const auto decode = [](common::Reader& in) { return Record::unpack(in); };
  const auto encode = [](const Record& record) -> std::optional<common::Bytes> {
    common::Writer out;
    if (!record.pack(out)) return std::nullopt;
    return out.take();
  };
  auto record = round_trip(bytes, decode, encode);
  if (!record) return;
  prune(*record);
  const auto pruned = encode(*record);
  require(pruned.has_value(), "a pruned record does not encode");
  require(round_trip(*pruned, decode, encode).has_value(), "a pruned record does not decode");
}

}  // namespace fuzz
