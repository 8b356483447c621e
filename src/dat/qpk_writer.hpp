// The streaming QPK archive writer: a provisional header at `create`, each entry
// compressed and appended as it is added (only a fixed-size index record is kept),
// then the namespace table, the sorted index and the final header at `finish`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "dat/binary.hpp"
#include "dat/error.hpp"

namespace dat {

class QpkStreamWriter {
 public:
  // Creates (or truncates) the archive and writes the provisional header.
  static std::expected<QpkStreamWriter, DatError> create(const std::filesystem::path& path);

  QpkStreamWriter(QpkStreamWriter&& other) noexcept;
  QpkStreamWriter& operator=(QpkStreamWriter&& other) noexcept;
  ~QpkStreamWriter();

  // Appends one entry; a duplicate (namespace, id) pair is refused before anything
  // is written.
  std::expected<void, DatError> add(std::string_view ns, std::uint32_t file_id,
                                    std::uint32_t file_type, Bytes data);
  // As `add`, marking the entry as a pruned re-encoding.
  std::expected<void, DatError> add_pruned(std::string_view ns, std::uint32_t file_id,
                                           std::uint32_t file_type, Bytes data);
  // Writes the namespace table, the index and the final header; closes the file.
  std::expected<void, DatError> finish() &&;
};

}  // namespace dat
