#include "qpk_tool/diff.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qpk/reader.hpp"
#include "qpk_tool/json_records.hpp"
#include "qpk_tool/labels.hpp"
#include "qpk_tool/text_table.hpp"

namespace qpk_tool {
namespace {

using common::Bytes;
using common::ByteSpan;
using common::DatError;
using qpk::QpkIndexEntry;
using qpk::QpkReader;
using qpk::ResourceNamespace;

// Stored bytes are compared this much at a time: large enough that a run of small
// entries costs few reads, small enough to stay in the cache.
constexpr std::size_t SLICE_SIZE = std::size_t{1} << 20;

enum class Change { Added, Removed, Changed, Unchanged };

std::string_view change_name(Change change) {
  switch (change) {
    case Change::Added:
      return "added";
    case Change::Removed:
      return "removed";
    case Change::Changed:
      return "changed";
    case Change::Unchanged:
      return "unchanged";
  }
  return "";
}

std::string delta_text(std::int64_t delta) {
  return delta == 0 ? "0" : fmt::format("{:+}", delta);
}

// What one group of entries (a namespace, a type code, all) did between the archives.
struct Tally {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  // New minus old, over the group's data and its stored bytes.
  std::int64_t data_delta = 0;
  std::int64_t stored_delta = 0;

  void count(Change change) {
    switch (change) {
      case Change::Added:
        ++added;
        break;
      case Change::Removed:
        ++removed;
        break;
      case Change::Changed:
        ++changed;
        break;
      case Change::Unchanged:
        ++unchanged;
        break;
    }
  }
  // Adds the entry's sizes (`sign` 1) or takes them away (`sign` -1).
  void weigh(const QpkIndexEntry& entry, std::int64_t sign) {
    data_delta += sign * std::int64_t{entry.uncompressed_size};
    stored_delta += sign * std::int64_t{entry.stored_size};
  }

  std::vector<std::string> cells(std::string name) const {
    return {std::move(name),         std::to_string(added),     std::to_string(removed),
            std::to_string(changed), std::to_string(unchanged), delta_text(data_delta),
            delta_text(stored_delta)};
  }
  // The figures as members of `row`.
  Json json(Json row) const {
    row["added"] = added;
    row["removed"] = removed;
    row["changed"] = changed;
    row["unchanged"] = unchanged;
    row["data_delta"] = data_delta;
    row["stored_delta"] = stored_delta;
    return row;
  }
};

// An entry of either archive, or of both: a side is null where the archive has none.
struct Pair {
  const QpkIndexEntry* old_entry;
  const QpkIndexEntry* new_entry;
};

class Differ {
 public:
  Differ(const DiffOptions& command, const QpkReader& old_reader, const QpkReader& new_reader,
         std::ostream& out)
      : command_(command), old_(old_reader), new_(new_reader), out_(out) {}

  // Walks the two sorted indexes together → whether every entry that passes the
  // filter is the same on both sides.
  std::expected<bool, InspectError> run() {
    std::optional<ResourceNamespace> wanted_ns;
    if (command_.filter.ns) {
      auto ns = ResourceNamespace::create(*command_.filter.ns);
      // A label that cannot be a namespace matches nothing.
      if (!ns) return finish();
      wanted_ns = *ns;
    }
    const auto passes = [&](const QpkIndexEntry* a, const QpkIndexEntry* b) {
      const QpkIndexEntry& any = a ? *a : *b;
      if (wanted_ns && any.ns != *wanted_ns) return false;
      const auto& type = command_.filter.type;
      return !type || (a && a->file_type == *type) || (b && b->file_type == *type);
    };
    const auto key = [](const QpkIndexEntry& e) { return std::pair(e.ns, e.file_id); };

    const auto olds = old_.entries();
    const auto news = new_.entries();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < olds.size() || j < news.size()) {
      Pair pair{nullptr, nullptr};
      if (j == news.size() || (i < olds.size() && key(olds[i]) < key(news[j]))) {
        pair.old_entry = &olds[i++];
      } else if (i == olds.size() || key(news[j]) < key(olds[i])) {
        pair.new_entry = &news[j++];
      } else {
        pair = {&olds[i++], &news[j++]};
      }
      if (!passes(pair.old_entry, pair.new_entry)) continue;
      if (auto taken = take(pair); !taken) return std::unexpected(std::move(taken.error()));
    }
    if (auto flushed = flush_run(); !flushed) return std::unexpected(std::move(flushed.error()));
    return finish();
  }

 private:
  std::expected<void, InspectError> take(const Pair& pair) {
    const QpkIndexEntry* a = pair.old_entry;
    const QpkIndexEntry* b = pair.new_entry;
    // Equal stored bytes under the same flag mean equal data: such pairs are
    // gathered into runs whose stored bytes are compared in large slices.
    if (a && b && a->uncompressed_size == b->uncompressed_size &&
        a->compressed() == b->compressed() && a->stored_size == b->stored_size) {
      return extend_run(pair);
    }
    // Anything else is reported in index order, after the run before it.
    if (auto flushed = flush_run(); !flushed) return flushed;
    bool same_data = false;
    if (a && b && a->uncompressed_size == b->uncompressed_size) {
      auto same = decoded_equal(*a, *b);
      if (!same) return std::unexpected(std::move(same.error()));
      same_data = *same;
    }
    report(pair, same_data);
    return {};
  }

  // Adds a pair whose stored bytes are to be compared; one whose bytes do not follow
  // the run's on both sides starts a new run.
  std::expected<void, InspectError> extend_run(const Pair& pair) {
    if (!run_.empty() && (pair.old_entry->data_offset != run_old_end_ ||
                          pair.new_entry->data_offset != run_new_end_)) {
      if (auto flushed = flush_run(); !flushed) return flushed;
    }
    run_.push_back(pair);
    run_old_end_ = pair.old_entry->data_offset + pair.old_entry->stored_size;
    run_new_end_ = pair.new_entry->data_offset + pair.new_entry->stored_size;
    return {};
  }

  // Compares the run's stored bytes slice by slice; the entries of a slice that
  // differs are compared one by one, and only those whose stored bytes differ are
  // decompressed. Then reports the run's pairs.
  std::expected<void, InspectError> flush_run() {
    if (run_.empty()) return {};
    const std::uint64_t old_start = run_.front().old_entry->data_offset;
    const std::uint64_t new_start = run_.front().new_entry->data_offset;
    const std::uint64_t length = run_old_end_ - old_start;
    assert(run_new_end_ - new_start == length);
    if (old_slice_.empty() && length > 0) {
      old_slice_.resize(SLICE_SIZE);
      new_slice_.resize(SLICE_SIZE);
    }
    stored_differs_.assign(run_.size(), false);

    std::size_t first = 0;         // the first pair that ends after the slice's start
    std::uint64_t pair_start = 0;  // where run_[first] starts, from the run's start
    for (std::uint64_t at = 0; at < length;) {
      const std::size_t size = std::min<std::uint64_t>(SLICE_SIZE, length - at);
      const auto old_bytes = std::span(old_slice_).first(size);
      const auto new_bytes = std::span(new_slice_).first(size);
      if (auto read = old_.read_raw(old_start + at, old_bytes); !read) {
        return std::unexpected(InspectError::archive(command_.old_archive, read.error()));
      }
      if (auto read = new_.read_raw(new_start + at, new_bytes); !read) {
        return std::unexpected(InspectError::archive(command_.new_archive, read.error()));
      }
      const std::uint64_t end = at + size;
      if (std::memcmp(old_bytes.data(), new_bytes.data(), size) != 0) {
        std::uint64_t start = pair_start;
        for (std::size_t k = first; k < run_.size() && start < end; ++k) {
          const std::uint64_t stop = start + run_[k].old_entry->stored_size;
          const std::uint64_t from = std::max(start, at);
          const std::uint64_t to = std::min(stop, end);
          if (from < to && std::memcmp(old_bytes.data() + (from - at),
                                       new_bytes.data() + (from - at), to - from) != 0) {
            stored_differs_[k] = true;
          }
          start = stop;
        }
      }
      while (first < run_.size() && pair_start + run_[first].old_entry->stored_size <= end) {
        pair_start += run_[first].old_entry->stored_size;
        ++first;
      }
      at = end;
    }

    for (std::size_t k = 0; k < run_.size(); ++k) {
      const auto& [a, b] = run_[k];
      bool same_data = true;
      if (stored_differs_[k]) {
        // Raw bytes are the data; frames may differ for the same data.
        same_data = false;
        if (a->compressed()) {
          auto same = decoded_equal(*a, *b);
          if (!same) return std::unexpected(std::move(same.error()));
          same_data = *same;
        }
      }
      report(run_[k], same_data);
    }
    run_.clear();
    return {};
  }

  // Decodes both entries, which have the same size, → whether their data are equal.
  // Only one side is held whole; the other is compared as it streams.
  std::expected<bool, InspectError> decoded_equal(const QpkIndexEntry& a,
                                                  const QpkIndexEntry& b) const {
    const auto old_data = old_.read(a);
    if (!old_data) {
      return std::unexpected(InspectError::archive(command_.old_archive, old_data.error()));
    }
    std::size_t at = 0;
    bool same = true;
    const auto streamed = new_.stream(b, [&](ByteSpan piece) -> std::expected<void, DatError> {
      // The reader never hands over more than the entry's size.
      if (std::memcmp(old_data->data() + at, piece.data(), piece.size()) != 0) {
        same = false;
        return std::unexpected(DatError::other("the data differ"));
      }
      at += piece.size();
      return {};
    });
    if (!same) return false;
    if (!streamed) {
      return std::unexpected(InspectError::archive(command_.new_archive, streamed.error()));
    }
    return true;
  }

  void report(const Pair& pair, bool same_data) {
    const QpkIndexEntry* a = pair.old_entry;
    const QpkIndexEntry* b = pair.new_entry;
    const Change change = !a   ? Change::Added
                          : !b ? Change::Removed
                          : same_data && a->file_type == b->file_type && a->pruned() == b->pruned()
                              ? Change::Unchanged
                              : Change::Changed;
    const QpkIndexEntry& now = b ? *b : *a;
    Tally& by_ns = by_namespace_[now.ns];
    by_ns.count(change);
    by_type_[now.file_type].count(change);
    total_.count(change);
    if (a) {
      by_ns.weigh(*a, -1);
      by_type_[a->file_type].weigh(*a, -1);
      total_.weigh(*a, -1);
    }
    if (b) {
      by_ns.weigh(*b, 1);
      by_type_[b->file_type].weigh(*b, 1);
      total_.weigh(*b, 1);
    }
    if (change == Change::Unchanged || command_.summary_only) return;
    if (command_.json) {
      print_json(change, a, b, same_data);
    } else {
      print_line(change, a, b, same_data);
    }
  }

  void print_line(Change change, const QpkIndexEntry* a, const QpkIndexEntry* b, bool same_data) {
    const QpkIndexEntry& now = b ? *b : *a;
    const std::string head = fmt::format("{} {} type {}", namespace_text(now.ns.label()),
                                         id_text(now.file_id), type_text(now.file_type));
    if (change != Change::Changed) {
      out_ << fmt::format("{} {} {}\n", change == Change::Added ? '+' : '-', head,
                          now.uncompressed_size);
      return;
    }
    // What changed besides the data, which is all that changed when the data did not.
    std::vector<std::string> also;
    if (a->file_type != b->file_type) {
      also.push_back(
          fmt::format("type {} -> {}", type_text(a->file_type), type_text(b->file_type)));
    }
    if (a->pruned() != b->pruned())
      also.emplace_back(b->pruned() ? "now pruned" : "no longer pruned");
    std::string note;
    if (same_data) {
      note = fmt::format(" (same data; {})", fmt::join(also, ", "));
    } else if (!also.empty()) {
      note = fmt::format(" ({})", fmt::join(also, ", "));
    }
    out_ << fmt::format("~ {} {} -> {} bytes{}\n", head, a->uncompressed_size, b->uncompressed_size,
                        note);
  }

  void print_json(Change change, const QpkIndexEntry* a, const QpkIndexEntry* b, bool same_data) {
    const QpkIndexEntry& now = b ? *b : *a;
    Json line = {{"change", change_name(change)},
                 {"namespace", now.ns.label()},
                 {"file_id", id_text(now.file_id)}};
    if (a) line["old"] = entry_json(*a);
    if (b) line["new"] = entry_json(*b);
    if (change == Change::Changed) line["same_data"] = same_data;
    out_ << json_line(line);
  }

  // Prints the summary → whether nothing differs.
  bool finish() {
    if (command_.json) {
      Json namespaces = Json::array();
      for (const auto& [ns, tally] : by_namespace_)
        namespaces.push_back(tally.json({{"namespace", ns.label()}}));
      Json types = Json::array();
      for (const auto& [type, tally] : by_type_)
        types.push_back(tally.json({{"file_type", type_text(type)}}));
      out_ << json_line({{"summary", total_.json(Json::object())},
                         {"namespaces", std::move(namespaces)},
                         {"types", std::move(types)}});
    } else {
      if (total_.added + total_.removed + total_.changed > 0 && !command_.summary_only) {
        out_ << '\n';
      }
      std::vector<std::string> header = {"namespace", "added",      "removed",     "changed",
                                         "unchanged", "data delta", "stored delta"};
      TextTable namespaces(header);
      for (const auto& [ns, tally] : by_namespace_)
        namespaces.add(tally.cells(namespace_text(ns.label())));
      namespaces.rule();
      namespaces.add(total_.cells("total"));
      namespaces.print(out_);

      header.front() = "type";
      TextTable types(std::move(header));
      for (const auto& [type, tally] : by_type_)
        types.add(tally.cells(type_text(type)));
      out_ << '\n';
      types.print(out_);
    }
    return total_.added + total_.removed + total_.changed == 0;
  }

  const DiffOptions& command_;
  const QpkReader& old_;
  const QpkReader& new_;
  std::ostream& out_;

  // Pairs whose stored bytes lie back to back on both sides, in index order.
  std::vector<Pair> run_;
  std::uint64_t run_old_end_ = 0;
  std::uint64_t run_new_end_ = 0;
  std::vector<bool> stored_differs_;  // by position in run_
  Bytes old_slice_;
  Bytes new_slice_;

  std::map<ResourceNamespace, Tally> by_namespace_;
  std::map<std::uint32_t, Tally> by_type_;
  Tally total_;
};

}  // namespace

CLI::App* add_diff_command(CLI::App& app, DiffOptions& options) {
  auto* command = app.add_subcommand(
      "diff", "Show the entries added, removed or changed; exit 0 when the same, 1 when not");
  command->add_option("OLD", options.old_archive, "The archive before")
      ->required()
      ->type_name("FILE");
  command->add_option("NEW", options.new_archive, "The archive after")
      ->required()
      ->type_name("FILE");
  add_filter_options(*command, options.filter, "Only entries of this namespace",
                     "Only entries of this type code (on either side), in hex");
  command->add_flag("--json", options.json, "Print JSON lines");
  command->add_flag("--summary", options.summary_only, "Print only the summary");
  return command;
}

int run_diff(const DiffOptions& options, std::ostream& out, std::ostream& err) {
  // The answer is the status, so a failure must not read as "they differ".
  return exit_status(diff_archives(options, out), {.json = options.json, .failure_status = 2}, out,
                     err);
}

std::expected<bool, InspectError> diff_archives(const DiffOptions& command, std::ostream& out) {
  const auto old_reader = QpkReader::open(command.old_archive);
  if (!old_reader) {
    return std::unexpected(InspectError::archive(command.old_archive, old_reader.error()));
  }
  const auto new_reader = QpkReader::open(command.new_archive);
  if (!new_reader) {
    return std::unexpected(InspectError::archive(command.new_archive, new_reader.error()));
  }
  return Differ(command, *old_reader, *new_reader, out).run();
}

}  // namespace qpk_tool
