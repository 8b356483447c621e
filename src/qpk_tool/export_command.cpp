/*
 * Exports archive entries as glTF with all of its steps in this one unit: decoding entries,
 * reading a setup's parts, writing files and running a single or bulk export. run_export chooses
 * export_many when out_dir is set and export_one otherwise; both go through encoded_scene, which
 * calls export_scene (type check, read, decode, convert) and then encode_gltf on the scene's
 * model. write_output refuses a destination that is the archive itself, then writes through
 * write_whole_file. A bulk export filters by optional type and namespace label, always writes
 * binary glTF, and holds its error and warning lines until the terminal progress bar is finished.
 */
#include "qpk_tool/export_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/progress_bar.hpp"
#include "dat/file_type.hpp"
#include "dat/file_type/gfx_obj.hpp"
#include "dat/file_type/setup_model.hpp"

namespace qpk_tool {
namespace {

namespace fs = std::filesystem;
using qpk::QpkIndexEntry;
using qpk::QpkReader;

// Bar layout and fill characters handed to ProgressStyle::create; export_many asserts that the
// style built from them is accepted.
constexpr std::string_view PROGRESS_TEMPLATE =
    "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta}) {msg}";
constexpr std::string_view PROGRESS_CHARS = "#>-";

// Only graphics objects and setup models pass; every other type is excluded from bulk selection
// and refused by export_scene.
bool is_exportable(std::uint32_t file_type) {
  return file_type == dat::DatFileType::GfxObj || file_type == dat::DatFileType::Setup;
}

// Decodes `bytes` as an `Asset` → the asset, or the decoder's message.
template <class Asset>
std::expected<Asset, std::string> decode(common::ByteSpan bytes) {
  // unpack reads the asset from the start of `bytes`; only the text of a failure is kept.
  common::Reader in(bytes);
  auto asset = Asset::unpack(in);
  if (!asset) return std::unexpected(asset.error().message());
  return std::move(*asset);
}

// A setup's part from the archive: a graphics object of `parts_ns` that decodes.
std::expected<dat::GfxObj, std::string> read_part(const QpkReader& reader,
                                                  std::string_view parts_ns,
                                                  std::uint32_t part_id) {
  const QpkIndexEntry* entry = reader.find(parts_ns, part_id);
  // A missing part is reported by namespace only; the caller adds the part id.
  if (entry == nullptr) return std::unexpected(fmt::format("not in {}", parts_ns));
  if (entry->file_type != dat::DatFileType::GfxObj) {
    // The type appears as two hex digits, for example 0x02 for a part id that names a setup.
    return std::unexpected(
        fmt::format("of type 0x{:02X}, not a graphics object (0x01)", entry->file_type));
  }
  const auto bytes = reader.read(*entry);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto object = decode<dat::GfxObj>(*bytes);
  if (!object) return std::unexpected("does not decode: " + object.error());
  return object;
}

// Creates or replaces `path` with `bytes`; a file left incomplete by a failure is
// removed, a device or a pipe left alone.
std::expected<void, common::IoError> write_whole_file(const fs::path& path,
                                                      std::string_view bytes) {
  // 0666 is the mode requested for a file that is newly created.
  auto file = common::create_for_writing(path, 0666);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  // The file is checked once, before writing; if fstat fails, `regular` is false and nothing will
  // be removed later.
  const bool regular = ::fstat(file->get(), &info) == 0 && S_ISREG(info.st_mode);
  auto result = common::write_all(
      file->get(),
      common::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // A close failure replaces only a successful result, so an earlier write error is the one
  // reported.
  if (auto closed = file->close(); !closed && result) result = std::unexpected(closed.error());
  if (!result && regular) ::unlink(path.c_str());
  return result;
}

// An exported scene and its file's bytes.
struct EncodedScene {
  GltfScene scene;
  std::string bytes;
};

std::expected<EncodedScene, InspectError> encoded_scene(const QpkReader& reader,
                                                        const QpkIndexEntry& entry,
                                                        std::string_view parts_ns,
                                                        GltfFormat format) {
  auto scene = export_scene(reader, entry, parts_ns);
  if (!scene) return std::unexpected(scene.error());
  // Only the scene's model is encoded; its counts and warnings stay in `scene`.
  auto bytes = encode_gltf(scene->model, format);
  if (!bytes) {
    return std::unexpected(
        InspectError::gltf_encoding(entry.ns.label(), entry.file_id, bytes.error()));
  }
  return EncodedScene{.scene = std::move(*scene), .bytes = std::move(*bytes)};
}

std::expected<void, InspectError> write_output(const fs::path& archive, const fs::path& path,
                                               std::string_view bytes) {
  // Truncating the output must not destroy the archive it is read from.
  std::error_code not_there;
  // With the error_code overload, equivalent returns false when either path does not exist, so a
  // new output file passes this check.
  if (fs::equivalent(archive, path, not_there)) {
    return std::unexpected(InspectError::output(
        path.string(), common::IoError::other("it is the archive being read")));
  }
  if (auto written = write_whole_file(path, bytes); !written) {
    return std::unexpected(InspectError::output(path.string(), written.error()));
  }
  return {};
}

std::string summary(const GltfScene& scene, std::uint32_t file_type) {
  // Picks the singular only for exactly one: 1 gives "1 part", while 0 or 3 give "0 parts" or "3
  // parts".
  const auto count_of = [](std::uint64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
  };
  const std::string held = file_type == dat::DatFileType::Setup
                               ? count_of(scene.parts, "part", "parts")
                               : count_of(scene.model.nodes.size(), "mesh", "meshes");
  return fmt::format("{}, {} vertices, {} triangles", held, scene.vertices, scene.triangles);
}

std::expected<bool, InspectError> export_one(const ExportCommand& command, std::ostream& out,
                                             std::ostream& err) {
  const auto format = gltf_format_of(command.output);
  // The parser accepts no other name.
  assert(format);
  auto reader = QpkReader::open(command.archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  const QpkIndexEntry* entry = reader->find(command.ns, command.file_id);
  if (entry == nullptr) {
    return std::unexpected(InspectError::missing_entry(command.ns, command.file_id));
  }
  const auto encoded = encoded_scene(*reader, *entry, command.parts_ns, *format);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto written = write_output(command.archive, command.output, encoded->bytes); !written) {
    return std::unexpected(written.error());
  }
  for (const auto& warning : encoded->scene.warnings)
    err << "Warning: " << warning << '\n';
  out << fmt::format("Wrote {}: {}\n", command.output.string(),
                     summary(encoded->scene, entry->file_type));
  return true;
}

std::expected<bool, InspectError> export_many(const ExportCommand& command, std::ostream& out,
                                              std::ostream& err) {
  auto reader = QpkReader::open(command.archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  std::vector<const QpkIndexEntry*> selected;
  for (const auto& entry : reader->entries()) {
    if (!is_exportable(entry.file_type)) continue;
    // An unset type or namespace filter lets every exportable entry through; a set one must match
    // exactly.
    if (command.filter.type && entry.file_type != *command.filter.type) continue;
    if (command.filter.ns && entry.ns.label() != *command.filter.ns) continue;
    selected.push_back(&entry);
  }
  const fs::path& dir = *command.out_dir;
  std::error_code created;
  fs::create_directories(dir, created);
  if (created) {
    return std::unexpected(
        InspectError::output(dir.string(), common::IoError::from_errno(created.value())));
  }

  std::unique_ptr<common::ProgressBar> progress;
  if (::isatty(STDERR_FILENO) == 1) {
    auto style = common::ProgressStyle::create(PROGRESS_TEMPLATE, PROGRESS_CHARS);
    assert(style);
    // The bar counts to the number of selected entries, ticking once for each.
    progress = std::make_unique<common::ProgressBar>(selected.size(), std::move(*style));
  }
  // Held back while the bar is drawn on the same stream.
  std::vector<std::string> lines;
  std::size_t exported = 0;
  std::size_t objects = 0;
  for (const QpkIndexEntry* entry : selected) {
    const std::string label(entry->ns.label());
    // With namespace "eor/portal" and id 0xAB the file is DIR/eor_portal_000000AB.glb.
    const fs::path path = dir / export_file_name(label, entry->file_id);
    const auto encoded = encoded_scene(*reader, *entry, command.parts_ns, GltfFormat::Binary);
    // The tick comes before the result is checked, so failed entries also advance the bar.
    if (progress) progress->tick();
    if (!encoded) {
      lines.push_back("Error: " + encoded.error().message());
      continue;
    }
    // A file that cannot be written ends the export: the next would fail alike.
    if (auto written = write_output(command.archive, path, encoded->bytes); !written) {
      // Lines held back so far are printed after the bar stops, then the write error ends the
      // export.
      if (progress) progress->finish_with_message("stopped");
      for (const auto& line : lines)
        err << line << '\n';
      return std::unexpected(written.error());
    }
    for (const auto& warning : encoded->scene.warnings) {
      lines.push_back(fmt::format("Warning: {}:0x{:08X}: {}", label, entry->file_id, warning));
    }
    ++exported;
    // Selection allows only the two exportable types, so exported minus objects is the number of
    // setup models.
    objects += entry->file_type == dat::DatFileType::GfxObj ? 1 : 0;
  }
  if (progress) progress->finish_with_message(fmt::format("Exported {}", exported));
  for (const auto& line : lines)
    err << line << '\n';
  out << fmt::format("Exported {} of {} entries to {} ({} graphics objects, {} setup models)\n",
                     exported, selected.size(), dir.string(), objects, exported - objects);
  // False when any selected entry failed to encode; with nothing selected the result is true.
  return exported == selected.size();
}

}  // namespace

// The type is checked before anything is read; after the GfxObj branch, the only remaining type is
// Setup, whose parts are fetched through read_part.
std::expected<GltfScene, InspectError> export_scene(const QpkReader& reader,
                                                    const QpkIndexEntry& entry,
                                                    std::string_view parts_ns) {
  const std::string label(entry.ns.label());
  if (!is_exportable(entry.file_type)) {
    return std::unexpected(InspectError::not_exportable(label, entry.file_id, entry.file_type));
  }
  const auto bytes = reader.read(entry);
  if (!bytes) return std::unexpected(InspectError::archive(bytes.error()));
  if (entry.file_type == dat::DatFileType::GfxObj) {
    const auto object = decode<dat::GfxObj>(*bytes);
    if (!object) {
      return std::unexpected(
          InspectError::undecodable(label, entry.file_id, "a graphics object", object.error()));
    }
    return gltf_from_gfx_obj(*object);
  }
  const auto setup = decode<dat::SetupModel>(*bytes);
  if (!setup) {
    return std::unexpected(
        InspectError::undecodable(label, entry.file_id, "a setup model", setup.error()));
  }
  return gltf_from_setup(
      *setup, [&](std::uint32_t part_id) { return read_part(reader, parts_ns, part_id); });
}

std::string export_file_name(std::string_view ns, std::uint32_t file_id) {
  std::string name;
  // Letters, digits, '.' and '-' are kept and any other byte becomes '_'; the id follows as eight
  // upper-case hex digits.
  for (const char c : ns) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    name += plain ? c : '_';
  }
  return fmt::format("{}_{:08X}.glb", name, file_id);
}

std::expected<bool, InspectError> run_export(const ExportCommand& command, std::ostream& out,
                                             std::ostream& err) {
  // The result is returned as is: true when every entry was exported, or the error that stopped
  // the export.
  return command.out_dir ? export_many(command, out, err) : export_one(command, out, err);
}

}  // namespace qpk_tool
