/*
 * Implements the export subcommand. add_export_command registers its options and how they depend
 * on or exclude each other; export_entries takes the bulk path when an output directory is set and
 * the single-entry path otherwise. Both paths open the archive, turn entries into scenes with
 * export_scene, encode them with gltf::encode_gltf and pass the bytes to write_output together
 * with the archive's path. The single path takes its format from the output file's extension; the
 * bulk path always writes binary glTF under names from export_file_name, and holds error and
 * warning lines until the progress bar is finished.
 */
#include "qpk_tool/export.hpp"

#include <unistd.h>

#include <cassert>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/progress_bar.hpp"
#include "dat/file_type.hpp"
#include "gltf/scene.hpp"
#include "qpk/reader.hpp"
#include "qpk_tool/entry_scene.hpp"
#include "qpk_tool/labels.hpp"
#include "qpk_tool/safe_output.hpp"

namespace qpk_tool {
namespace {

namespace fs = std::filesystem;
using gltf::GltfFormat;
using gltf::GltfScene;
using qpk::QpkIndexEntry;
using qpk::QpkReader;

// An exported scene and its file's bytes.
struct EncodedScene {
  GltfScene scene;
  std::string bytes;
};

// Export and encoding run in that order; the scene is kept beside its bytes so that its warnings
// and counts can be printed after the file is written.
std::expected<EncodedScene, InspectError> encoded_scene(const QpkReader& reader,
                                                        const QpkIndexEntry& entry,
                                                        std::string_view parts_ns,
                                                        GltfFormat format) {
  auto scene = export_scene(reader, entry, parts_ns);
  if (!scene) return std::unexpected(scene.error());
  auto bytes = gltf::encode_gltf(*scene, format);
  if (!bytes) {
    return std::unexpected(
        InspectError::gltf_encoding(entry.ns.label(), entry.file_id, bytes.error()));
  }
  return EncodedScene{.scene = std::move(*scene), .bytes = std::move(*bytes)};
}

// write_output_file is given the archive path as well as the destination; the lambda receives a
// descriptor from it, writes every byte and turns a write failure into an output error that names
// `path`.
std::expected<void, InspectError> write_output(const fs::path& archive, const fs::path& path,
                                               std::string_view bytes) {
  return write_output_file(archive, path, [&](int fd) -> std::expected<void, InspectError> {
    const auto written = common::write_all(
        fd, common::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!written) return std::unexpected(InspectError::output(path.string(), written.error()));
    return {};
  });
}

// Setups are summed up by their part count and graphics objects by their node count, followed by
// the scene's vertex and triangle totals.
std::string summary(const GltfScene& scene, std::uint32_t file_type) {
  const std::string held = file_type == dat::DatFileType::Setup
                               ? count_of(scene.parts, "part", "parts")
                               : count_of(scene.node_count(), "mesh", "meshes");
  return fmt::format("{}, {} vertices, {} triangles", held, scene.vertices, scene.triangles);
}

std::expected<bool, InspectError> export_one(const ExportOptions& options, std::ostream& out,
                                             std::ostream& err) {
  // The format follows the output's extension: .glb gives binary glTF, .gltf gives JSON.
  const auto format = gltf::gltf_format_of(options.output);
  // The parser accepts no other name.
  assert(format);
  auto reader = QpkReader::open(options.archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  // Entries are looked up by namespace label and file id; a null result means the pair is absent.
  const QpkIndexEntry* entry = reader->find(options.ns, options.file_id);
  if (entry == nullptr) {
    return std::unexpected(InspectError::missing_entry(options.ns, options.file_id));
  }
  const auto encoded = encoded_scene(*reader, *entry, options.parts_ns, *format);
  if (!encoded) return std::unexpected(encoded.error());
  // The file is written before any warning is printed, so a failed write reports only its error.
  if (auto written = write_output(options.archive, options.output, encoded->bytes); !written) {
    return std::unexpected(written.error());
  }
  for (const auto& warning : encoded->scene.warnings)
    err << "Warning: " << warning << '\n';
  out << fmt::format("Wrote {}: {}\n", options.output.string(),
                     summary(encoded->scene, entry->file_type));
  // A single export that gets this far always reports success; a false result only comes from the
  // bulk path.
  return true;
}

std::expected<bool, InspectError> export_many(const ExportOptions& options, std::ostream& out,
                                              std::ostream& err) {
  auto reader = QpkReader::open(options.archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  // Pointers into reader->entries(), which stay usable because `reader` lives until the function
  // returns.
  std::vector<const QpkIndexEntry*> selected;
  for (const auto& entry : reader->entries()) {
    if (!is_exportable(entry.file_type)) continue;
    // Entries pass only if they are exportable and also admitted by the command's namespace and
    // type filter.
    if (!options.filter.admits(entry)) continue;
    selected.push_back(&entry);
  }
  const fs::path& dir = *options.out_dir;
  std::error_code created;
  // The error_code overload reports failure in `created` instead of throwing; a directory that
  // already exists is not an error.
  fs::create_directories(dir, created);
  if (created) {
    return std::unexpected(
        InspectError::output(dir.string(), common::IoError::from_errno(created.value())));
  }

  std::unique_ptr<common::ProgressBar> progress;
  // The bar is drawn only when standard error is a terminal, so redirected output gets plain
  // lines.
  if (::isatty(STDERR_FILENO) == 1) {
    auto style = common::ProgressStyle::create(common::PROGRESS_TEMPLATE, common::PROGRESS_CHARS);
    // The style is built from fixed constants, so its creation is expected to succeed.
    assert(style);
    // The bar's length is the number of selected entries, and each entry ticks it once.
    progress = std::make_unique<common::ProgressBar>(selected.size(), std::move(*style), err,
                                                     STDERR_FILENO);
  }
  // Held back while the bar is drawn on the same stream.
  std::vector<std::string> lines;
  std::size_t exported = 0;
  std::size_t objects = 0;
  for (const QpkIndexEntry* entry : selected) {
    const std::string label(entry->ns.label());
    // With namespace "eor/portal" and id 0x1234 the path is DIR/eor_portal_00001234.glb.
    const fs::path path = dir / export_file_name(label, entry->file_id);
    const auto encoded = encoded_scene(*reader, *entry, options.parts_ns, GltfFormat::Binary);
    // The tick comes before the result is checked, so entries that fail also advance the bar.
    if (progress) progress->tick();
    if (!encoded) {
      // A failed entry is skipped rather than ending the export; it is not counted, so the final
      // result becomes false.
      lines.push_back("Error: " + encoded.error().message());
      continue;
    }
    // A file that cannot be written ends the export: the next would fail alike.
    if (auto written = write_output(options.archive, path, encoded->bytes); !written) {
      // The held lines are printed only after the bar has finished, so they do not mix with its
      // drawing.
      if (progress) progress->finish_with_message("stopped");
      for (const auto& line : lines)
        err << line << '\n';
      return std::unexpected(written.error());
    }
    for (const auto& warning : encoded->scene.warnings) {
      lines.push_back(fmt::format("Warning: {}:0x{:08X}: {}", label, entry->file_id, warning));
    }
    ++exported;
    // Only GfxObj and Setup entries were selected, so whatever is not counted here is a setup
    // model.
    objects += entry->file_type == dat::DatFileType::GfxObj ? 1 : 0;
  }
  if (progress) progress->finish_with_message(fmt::format("Exported {}", exported));
  for (const auto& line : lines)
    err << line << '\n';
  out << fmt::format("Exported {} of {} entries to {} ({} graphics objects, {} setup models)\n",
                     exported, selected.size(), dir.string(), objects, exported - objects);
  // True when every selected entry was written; with nothing selected this is 0 == 0, so also
  // true.
  return exported == selected.size();
}

}  // namespace

// NAMESPACE and ID are positional; --output needs both, --out-dir excludes all three, and the
// callback below requires one of --output and --out-dir.
CLI::App* add_export_command(CLI::App& app, ExportOptions& options) {
  auto* command = app.add_subcommand(
      "export", "Write a graphics object or setup model as glTF, or many of them to a directory");
  add_archive_argument(*command, options.archive);
  auto* ns = command->add_option("NAMESPACE", options.ns, "Namespace of the entry")
                 ->check(namespace_label())
                 ->type_name("NAMESPACE");
  auto* id = add_hex_option(*command, "ID", "File id in hex, 0x prefix optional",
                            [&options](std::uint32_t file_id) { options.file_id = file_id; })
                 ->type_name("HEX");
  auto* output =
      command
          ->add_option("-o,--output", options.output,
                       "Write the entry to this file: binary glTF for .glb, JSON for .gltf")
          ->check(CLI::Validator(
              [](std::string& text) {
                // CLI11 treats an empty string from a validator as acceptance and any other text
                // as the error message.
                return gltf::gltf_format_of(text)
                           ? std::string()
                           : std::string("the file name must end in .glb or .gltf");
              },
              ""))
          ->type_name("FILE")
          ->needs(ns)
          ->needs(id);
  auto* out_dir =
      command
          ->add_option_function<std::string>(
              "--out-dir", [&options](const std::string& dir) { options.out_dir = dir; },
              "Write every graphics object and setup model to DIR/NS_ID.glb instead")
          ->type_name("DIR")
          ->excludes(ns)
          ->excludes(id)
          ->excludes(output);
  // The type is checked inside the callback, and a type that cannot be exported is rejected by
  // throwing a ValidationError.
  add_hex_option(*command, "-t,--type", "With --out-dir: only entries of this type, 0x01 or 0x02",
                 [&options](std::uint32_t type) {
                   if (!is_exportable(type)) {
                     throw CLI::ValidationError("--type",
                                                "only types 0x01 and 0x02 can be exported");
                   }
                   options.filter.type = type;
                 })
      ->type_name("CODE")
      ->needs(out_dir);
  command
      ->add_option_function<std::string>(
          "-n,--namespace", [&options](const std::string& label) { options.filter.ns = label; },
          "With --out-dir: only this namespace")
      ->check(namespace_label())
      ->type_name("NAMESPACE")
      ->needs(out_dir);
  command
      ->add_option("--parts-namespace", options.parts_ns,
                   "Namespace of the graphics objects that setups are made of")
      ->check(namespace_label())
      ->type_name("NAMESPACE")
      ->capture_default_str();
  // The callback runs after parsing, when the counts of both options are known.
  command->callback([command] {
    if (command->count("--out-dir") == 0 && command->count("--output") == 0) {
      throw CLI::RequiredError("--output or --out-dir");
    }
  });
  return command;
}

int run_export(const ExportOptions& options, std::ostream& out, std::ostream& err) {
  // exit_status turns the result, or the error, into the process exit code.
  return exit_status(export_entries(options, out, err), {}, out, err);
}

std::string export_file_name(std::string_view ns, std::uint32_t file_id) {
  std::string name;
  for (const char c : ns) {
    // Only ASCII letters, digits, '.' and '-' pass; any other byte, including those above 0x7F,
    // becomes '_'.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    name += plain ? c : '_';
  }
  return fmt::format("{}_{:08X}.glb", name, file_id);
}

std::expected<bool, InspectError> export_entries(const ExportOptions& options, std::ostream& out,
                                                 std::ostream& err) {
  // Whether out_dir is set decides between the bulk and single-entry paths.
  return options.out_dir ? export_many(options, out, err) : export_one(options, out, err);
}

}  // namespace qpk_tool
