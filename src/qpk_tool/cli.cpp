/*
 * Builds the command-line pieces the commands share on top of CLI11: the required ARCHIVE
 * argument, hex-valued options, a namespace-label validator, and the -n/-t options that fill a
 * ListFilter, whose admits method later decides which index entries a command sees. Parsed values
 * reach their targets through stored references or a store callback, so the bound objects must
 * outlive parsing.
 */
#include "qpk_tool/cli.hpp"

#include "common/text.hpp"
#include "qpk/resource_namespace.hpp"

namespace qpk_tool {

// An unset field admits every entry; when both are set, both must match.
bool ListFilter::admits(const qpk::QpkIndexEntry& entry) const {
  // Labels were checked on open, so equal labels mean equal namespaces.
  return (!ns || entry.ns.label() == *ns) && (!type || entry.file_type == *type);
}

CLI::Option* add_archive_argument(CLI::App& command, std::filesystem::path& archive) {
  return command.add_option("ARCHIVE", archive, "QPK archive")->required()->type_name("FILE");
}

CLI::Option* add_hex_option(CLI::App& command, std::string name, std::string help,
                            std::function<void(std::uint32_t)> store) {
  // "-t,--type" is named "--type" in messages.
  const std::string shown = name.substr(name.rfind(',') + 1);
  // For a name with no comma, rfind gives npos and npos + 1 wraps to 0, so a positional such as
  // "ID" is shown whole.
  return command.add_option_function<std::string>(
      name,
      [shown, store = std::move(store)](const std::string& text) {
        const auto value = common::parse_hex_u32(text);
        if (!value) throw CLI::ValidationError(shown, value.error());
        store(*value);
      },
      std::move(help));
}

const CLI::Validator& namespace_label() {
  static const CLI::Validator validator(
      [](std::string& text) {
        const auto ns = qpk::ResourceNamespace::create(text);
        // An empty string tells CLI11 the text is valid; otherwise the format's message becomes
        // the error.
        return ns ? std::string() : ns.error().message();
      },
      "");
  return validator;
}

void add_filter_options(CLI::App& command, ListFilter& filter, std::string namespace_help,
                        std::string type_help) {
  command
      .add_option_function<std::string>(
          "-n,--namespace", [&filter](const std::string& label) { filter.ns = label; },
          std::move(namespace_help))
      ->check(namespace_label())
      ->type_name("NAMESPACE");
  add_hex_option(command, "-t,--type", std::move(type_help), [&filter](std::uint32_t type) {
    filter.type = type;
  })->type_name("CODE");
}

}  // namespace qpk_tool
