/*
 * Reads and writes the three QPK on-disk records, the header, a namespace-table row and an index
 * record, one field at a time in their stored order. Each reader wraps its fields in a named
 * record on the shared `Reader`; each writer emits the same fields in the same order, so a field
 * moved in one function must move in its partner too.
 */
#include "qpk/format.hpp"

#include <algorithm>

namespace qpk {
namespace {

// The 32 stored bytes as they are; whether they form a valid label is the
// archive reader's question.
ResourceNamespace read_namespace_array(Reader& in) {
  ResourceNamespace::Array bytes{};
  const ByteSpan raw = in.bytes(bytes.size());
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return ResourceNamespace::from_array(bytes);
}

}  // namespace

QpkHeader read_qpk_header(Reader& in) {
  auto r = in.record("QpkHeader");
  QpkHeader header;
  const ByteSpan magic =
      r.field("magic", [](Reader& cursor) { return cursor.bytes(QPK_MAGIC.size()); });
  // `header.magic` and `QPK_MAGIC` are both 4 bytes, so the copy fills it exactly.
  std::copy(magic.begin(), magic.end(), header.magic.begin());
  // 4 magic + 4 version + 4 count + 8 offset + 4 table size = 24, which is `QPK_HEADER_SIZE`.
  header.version = r.u32("version");
  header.entry_count = r.u32("entry_count");
  header.index_offset = r.field("index_offset", [](Reader& cursor) { return cursor.u64(); });
  header.namespace_table_size = r.u32("namespace_table_size");
  return header;
}

QpkNamespaceRange read_qpk_namespace_range(Reader& in) {
  auto r = in.record("QpkNamespaceRange");
  // Braced initializers are evaluated left to right, so the fields are read in declaration order;
  // 32 + 4 + 4 = 40 bytes.
  return {.ns = r.field("namespace", read_namespace_array),
          .first_entry = r.u32("first_entry"),
          .entry_count = r.u32("entry_count")};
}

QpkIndexEntry read_qpk_index_entry(Reader& in) {
  auto r = in.record("QpkIndexEntry");
  // 32 + 4 + 4 + 8 + 4 + 4 + 1 + 1 + 2 = 60 bytes, which is `QPK_INDEX_ENTRY_SIZE`.
  return {.ns = r.field("namespace", read_namespace_array),
          .file_id = r.u32("file_id"),
          .file_type = r.u32("file_type"),
          .data_offset = r.field("data_offset", [](Reader& cursor) { return cursor.u64(); }),
          .uncompressed_size = r.u32("uncompressed_size"),
          .stored_size = r.u32("stored_size"),
          .flags = r.u8("flags"),
          .reserved_u8 = r.u8("reserved"),
          .reserved_u16 = r.u16("reserved")};
}

void write_qpk_header(Writer& out, const QpkHeader& header) {
  // Same order as `read_qpk_header`.
  out.bytes(header.magic);
  out.u32(header.version);
  out.u32(header.entry_count);
  out.u64(header.index_offset);
  out.u32(header.namespace_table_size);
}

void write_qpk_namespace_range(Writer& out, const QpkNamespaceRange& range) {
  out.bytes(range.ns.bytes());
  out.u32(range.first_entry);
  out.u32(range.entry_count);
}

void write_qpk_index_entry(Writer& out, const QpkIndexEntry& entry) {
  out.bytes(entry.ns.bytes());
  out.u32(entry.file_id);
  out.u32(entry.file_type);
  out.u64(entry.data_offset);
  out.u32(entry.uncompressed_size);
  out.u32(entry.stored_size);
  out.u8(entry.flags);
  // The reserved fields are written as given.
  out.u8(entry.reserved_u8);
  out.u16(entry.reserved_u16);
}

}  // namespace qpk
