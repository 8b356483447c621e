/*
 * Implements `qpk verify`: it registers the subcommand, runs the reader's full check and reports
 * the outcome as text or as JSON lines. QpkReader::check calls back once for each problem it
 * finds, and both reporters print each problem as it arrives, worded by problem_line. They then
 * print a summary from the counts the check returns. A check that cannot run becomes an
 * InspectError. A completed check yields true only when it counted no problems, and run_verify
 * hands either outcome to exit_status.
 */
#include "qpk_tool/verify.hpp"

#include <fmt/format.h>

#include "qpk/reader.hpp"
#include "qpk_tool/cli.hpp"
#include "qpk_tool/json_records.hpp"
#include "qpk_tool/labels.hpp"

namespace qpk_tool {
namespace {

// A problem as one line. Corruption texts about an entry name it already; other
// errors (a failed read) are given its name here.
std::string problem_line(const qpk::QpkProblem& problem) {
  // Problems not tied to an entry, and corruption errors, print their message alone. Any other
  // error about an entry gets an "entry …:" prefix built from the entry's namespace label and file
  // id.
  if (problem.entry == nullptr || problem.error.kind() == common::DatError::Kind::Corruption) {
    return problem.error.message();
  }
  return fmt::format("entry {}: {}", entry_text(problem.entry->ns.label(), problem.entry->file_id),
                     problem.error.message());
}

// What an intact archive was checked for, and what no check of this format can see.
std::string checked_line(const qpk::QpkCheckSummary& summary) {
  // With no compressed entries there are no frames to decode, so the line speaks only of read-back
  // sizes. Otherwise it adds that a change inside a frame can go unseen.
  if (summary.compressed_entries == 0) {
    return "Checked: the structure is intact and every entry reads back at its recorded size.";
  }
  return "Checked: the structure is intact and every frame decodes to its recorded size. The "
         "format carries no checksums, so a change inside a frame can pass.";
}

}  // namespace

CLI::App* add_verify_command(CLI::App& app, VerifyOptions& options) {
  auto* command = app.add_subcommand(
      "verify", "Check the whole structure and decompress every entry; exit 1 when damaged");
  add_archive_argument(*command, options.archive);
  command->add_flag("--json", options.json,
                    "Print one JSON object per problem, then a summary object");
  return command;
}

int run_verify(const VerifyOptions& options, std::ostream& out, std::ostream& err) {
  // The --json flag picks the reporter. Both give the same intact-or-error result.
  const auto intact = options.json ? verify_archive_json(options.archive, out)
                                   : verify_archive(options.archive, out);
  return exit_status(intact, {.json = options.json}, out, err);
}

std::expected<bool, InspectError> verify_archive(const std::filesystem::path& archive,
                                                 std::ostream& out) {
  const auto summary = qpk::QpkReader::check(
      archive, [&](const qpk::QpkProblem& problem) { out << problem_line(problem) << '\n'; });
  // Only a check that could not run is an error. Problems found by a completed check give a false
  // result instead.
  if (!summary) return std::unexpected(InspectError::archive(summary.error()));
  if (summary->problems == 0) {
    // The entry, namespace and byte counts each go through count_of with a singular and a plural
    // noun.
    out << fmt::format("{}: OK, {} in {}, {} of data\n{}\n", archive.string(),
                       count_of(summary->entries, "entry", "entries"),
                       count_of(summary->namespaces, "namespace", "namespaces"),
                       count_of(summary->data_bytes, "byte", "bytes"), checked_line(*summary));
    return true;
  }
  out << fmt::format("{}: {} found\n", archive.string(),
                     count_of(summary->problems, "problem", "problems"));
  return false;
}

std::expected<bool, InspectError> verify_archive_json(const std::filesystem::path& archive,
                                                      std::ostream& out) {
  const auto summary = qpk::QpkReader::check(archive, [&](const qpk::QpkProblem& problem) {
    // "entry" is JSON null when the problem is not tied to an entry.
    out << json_line({{"problem", problem_line(problem)},
                      {"entry", problem.entry ? entry_json(*problem.entry) : Json(nullptr)}});
  });
  if (!summary) return std::unexpected(InspectError::archive(summary.error()));
  // The summary object is written after the problem lines whether or not the archive is intact, so
  // a consumer always finds it last.
  out << json_line({{"summary",
                     {{"archive", archive.string()},
                      {"intact", summary->problems == 0},
                      {"problems", summary->problems},
                      {"namespaces", summary->namespaces},
                      {"entries", summary->entries},
                      {"compressed_entries", summary->compressed_entries},
                      {"data_bytes", summary->data_bytes}}}});
  return summary->problems == 0;
}

}  // namespace qpk_tool
