#include "qpk_tool/serve/routes.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gltf/scene.hpp"
#include "qpk/resource_namespace.hpp"
#include "qpk_tool/entry_scene.hpp"
#include "qpk_tool/inspect_error.hpp"
#include "qpk_tool/json_records.hpp"
#include "qpk_tool/serve/byteranges.hpp"
#include "qpk_tool/viewer_assets.hpp"

namespace qpk_tool::serve {
namespace {

using qpk::QpkIndexEntry;

constexpr std::uint64_t DEFAULT_PAGE_LIMIT = 1000;
constexpr std::uint64_t MAX_PAGE_LIMIT = 10000;
// Ranges up to this size are read whole before the reply leaves, so that a file
// changed underneath is answered with 503 rather than cut short.
constexpr std::uint64_t BUFFERED_RANGE_LIMIT = 256 * 1024;
// Where a setup's parts are looked up, as `qpk export` does by default.
constexpr std::string_view PARTS_NAMESPACE = "eor/portal";
constexpr std::string_view ALLOWED_METHODS = "GET, HEAD, OPTIONS";

Reply reply_of(unsigned status, std::string content_type = {}, std::string body = {}) {
  Reply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}

Reply json_reply(unsigned status, std::string body) {
  return reply_of(status, "application/json", std::move(body));
}

Reply error_reply(unsigned status, std::string_view message) {
  return json_reply(status, json_line(error_json(message)));
}

// Why an archive route cannot answer now: the file is being written.
Reply unavailable() {
  Reply reply = error_reply(503, "the archive is being rewritten; retry shortly");
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

// Several ranges as one multipart/byteranges body, under the rules of a single
// range: a body up to BUFFERED_RANGE_LIMIT is read whole before the reply leaves
// (and the version checked after), a longer one is read piece by piece while it is
// sent, each piece checked, so that a change cuts it short.
Reply several_ranges(Reply reply, const ArchiveVersion& version,
                     const std::shared_ptr<const ArchiveVersion>& owner,
                     std::span<const ByteRange> parts, const RequestHead& req) {
  const auto body = std::make_shared<const MultipartRanges>(parts, version.reader().file_size(),
                                                            random_boundary());
  reply.status = 206;
  reply.content_type = body->content_type();
  if (req.method == "GET" && body->length() <= BUFFERED_RANGE_LIMIT) {
    reply.body.resize(body->length());
    const bool read = body->fill(
        0, std::span(reinterpret_cast<std::uint8_t*>(reply.body.data()), reply.body.size()),
        [&version](std::uint64_t offset, std::span<std::uint8_t> out) {
          return version.reader().read_raw(offset, out).has_value();
        });
    if (!read) return unavailable();
    return reply;
  }
  reply.streamed = StreamedBody{
      .length = body->length(),
      .read = [owner, body](std::uint64_t offset, std::span<std::uint8_t> out) {
        return body->fill(offset, out, [&owner](std::uint64_t at, std::span<std::uint8_t> part) {
          return owner->read_exact(at, part);
        });
      }};
  return reply;
}

Reply archive_bytes(const ArchiveVersion& version,
                    const std::shared_ptr<const ArchiveVersion>& owner, const RequestHead& req) {
  const std::uint64_t size = version.reader().file_size();
  Reply reply;
  reply.headers = {{"Accept-Ranges", "bytes"},
                   {"ETag", version.etag()},
                   {"Last-Modified", version.last_modified()},
                   {"Cache-Control", "no-cache"}};
  // A client that holds this version already is told so, without the bytes.
  if (req.if_none_match && names_version(*req.if_none_match, version.etag())) {
    reply.status = 304;
    return reply;
  }
  RangeRequest range;
  // A range of another version of the file would splice two versions together:
  // without a matching validator the whole file is sent.
  const bool validator_matches =
      !req.if_range || *req.if_range == version.etag() || *req.if_range == version.last_modified();
  if (req.range && validator_matches) range = parse_ranges(*req.range, size);
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    Reply refused = error_reply(416, "range not satisfiable");
    refused.headers = std::move(reply.headers);
    refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return refused;
  }
  // One range left of several (the others unsatisfiable) is answered as if it had
  // been asked alone.
  if (range.parts.size() > 1) {
    return several_ranges(std::move(reply), version, owner, range.parts, req);
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  if (range.kind == RangeRequest::Kind::Parts) {
    first = range.parts.front().first;
    length = range.parts.front().length;
    reply.status = 206;
    reply.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
  }
  reply.content_type = "application/octet-stream";
  if (req.method == "GET" && length <= BUFFERED_RANGE_LIMIT) {
    // Whether these are still this version's bytes is checked once the reply is made.
    reply.body.resize(length);
    const auto read = version.reader().read_raw(
        first, std::span(reinterpret_cast<std::uint8_t*>(reply.body.data()), reply.body.size()));
    if (!read) return unavailable();
    return reply;
  }
  reply.streamed = StreamedBody{
      .length = length, .read = [owner, first](std::uint64_t offset, std::span<std::uint8_t> out) {
        return owner->read_exact(first + offset, out);
      }};
  return reply;
}

Reply entry_page(const qpk::QpkReader& reader, const RequestTarget& target) {
  std::optional<std::string> ns;
  if (const auto param = target.param("namespace")) {
    ns = std::string(*param);
    if (const auto valid = qpk::ResourceNamespace::create(*ns); !valid) {
      return error_reply(400, valid.error().message());
    }
  }
  std::optional<std::uint32_t> type;
  if (const auto param = target.param("type")) {
    const auto parsed = common::parse_hex_u32(*param);
    if (!parsed) return error_reply(400, parsed.error());
    type = *parsed;
  }
  const auto number = [&](std::string_view name,
                          std::uint64_t fallback) -> std::expected<std::uint64_t, std::string> {
    const auto param = target.param(name);
    if (!param) return fallback;
    bool overflow = false;
    const auto value = parse_decimal(*param, overflow);
    if (!value || overflow) {
      return std::unexpected(fmt::format("{} must be a non-negative decimal integer", name));
    }
    return *value;
  };
  const auto offset = number("offset", 0);
  if (!offset) return error_reply(400, offset.error());
  const auto limit = number("limit", DEFAULT_PAGE_LIMIT);
  if (!limit) return error_reply(400, limit.error());
  const std::uint64_t page_limit = std::min(*limit, MAX_PAGE_LIMIT);

  Json entries = Json::array();
  std::uint64_t total = 0;
  for (const auto& row : reader.namespaces()) {
    if (ns && row.ns.label() != *ns) continue;
    for (const QpkIndexEntry& entry : reader.entries(row)) {
      if (type && entry.file_type != *type) continue;
      const std::uint64_t index = total++;
      if (index < *offset || index - *offset >= page_limit) continue;
      entries.push_back(entry_json(entry));
    }
  }
  return json_reply(200, json_line({{"total", total},
                                    {"offset", *offset},
                                    {"limit", page_limit},
                                    {"entries", std::move(entries)}}));
}

// The entry that "NS/ID" names (NS already percent-decoded, so "eor%2Fportal" and
// "eor/portal" both arrive as eor/portal) → the entry, or the 400 for a malformed
// NS or ID or the 404 to send.
std::expected<const QpkIndexEntry*, Reply> requested_entry(const qpk::QpkReader& reader,
                                                           std::string_view ns_and_id) {
  const std::size_t slash = ns_and_id.rfind('/');
  const std::string ns(ns_and_id.substr(0, slash));
  if (const auto valid = qpk::ResourceNamespace::create(ns); !valid) {
    return std::unexpected(error_reply(400, valid.error().message()));
  }
  const auto id = common::parse_hex_u32(ns_and_id.substr(slash + 1));
  if (!id) return std::unexpected(error_reply(400, id.error()));
  const QpkIndexEntry* entry = reader.find(ns, *id);
  if (entry == nullptr) {
    return std::unexpected(error_reply(404, InspectError::missing_entry(ns, *id).message()));
  }
  return entry;
}

Reply entry_metadata(const qpk::QpkReader& reader, std::string_view ns_and_id) {
  const auto entry = requested_entry(reader, ns_and_id);
  if (!entry) return entry.error();
  return json_reply(200, json_line(entry_json(**entry)));
}

Reply entry_data(const qpk::QpkReader& reader, std::string_view ns_and_id) {
  const auto entry = requested_entry(reader, ns_and_id);
  if (!entry) return entry.error();
  auto data = reader.read(**entry);
  if (!data) return error_reply(500, data.error().message());
  Reply reply = reply_of(200, "application/octet-stream");
  reply.headers.emplace_back("Content-Disposition",
                             fmt::format("attachment; filename=\"{:08X}.bin\"", (*entry)->file_id));
  reply.body.assign(data->begin(), data->end());
  return reply;
}

Reply export_scene_reply(const qpk::QpkReader& reader, std::string_view ns_and_id) {
  const auto entry = requested_entry(reader, ns_and_id);
  if (!entry) return entry.error();
  const std::string_view ns = (*entry)->ns.label();
  // The entry is there but holds no scene (another type, or bytes that do not
  // decode): the request is well formed, its target unfit.
  const auto scene = export_scene(reader, **entry, PARTS_NAMESPACE);
  if (!scene) return error_reply(422, scene.error().message());
  auto bytes = gltf::encode_gltf(*scene, gltf::GltfFormat::Binary);
  if (!bytes) {
    return error_reply(500,
                       InspectError::gltf_encoding(ns, (*entry)->file_id, bytes.error()).message());
  }
  Reply reply = reply_of(200, "model/gltf-binary", std::move(*bytes));
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return reply;
}

Reply viewer_asset(std::string_view path) {
  for (const ViewerAsset& asset : viewer_assets()) {
    if (asset.path != path) continue;
    Reply reply = reply_of(200, std::string(asset.content_type));
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.body.assign(asset.bytes.begin(), asset.bytes.end());
    return reply;
  }
  return error_reply(404, "not found");
}

// The reply from one version of the archive, or nullopt when the path names no
// part of the archive.
std::optional<Reply> archive_reply(const std::shared_ptr<const ArchiveVersion>& version,
                                   const RequestHead& req) {
  const std::string_view path = req.target.path;
  const qpk::QpkReader& reader = version->reader();
  if (path == "/archive.qpk") return archive_bytes(*version, version, req);
  if (path == "/api/info") return json_reply(200, version->info());
  if (path == "/api/entries") return entry_page(reader, req.target);
  constexpr std::string_view entries = "/api/entries/";
  constexpr std::string_view exports = "/api/export/";
  if (path.starts_with(entries) && path.find('/', entries.size()) != std::string_view::npos) {
    const std::string_view ns_and_id = path.substr(entries.size());
    if (ns_and_id.ends_with(".json")) {
      return entry_metadata(reader, ns_and_id.substr(0, ns_and_id.size() - 5));
    }
    return entry_data(reader, ns_and_id);
  }
  if (path.starts_with(exports) && path.ends_with(".glb") &&
      path.find('/', exports.size()) != std::string_view::npos) {
    return export_scene_reply(reader,
                              path.substr(exports.size(), path.size() - exports.size() - 4));
  }
  return std::nullopt;
}

bool names_archive_route(std::string_view path) {
  return path == "/archive.qpk" || path.starts_with("/api/");
}

Reply answer(ArchiveSource& source, const RequestHead& req) {
  const std::string_view path = req.target.path;
  if (req.method == "OPTIONS") {
    // "OPTIONS *" (which arrives without a path) asks what the server takes at all.
    if (path.empty()) {
      Reply reply = reply_of(204);
      reply.headers.emplace_back("Allow", std::string(ALLOWED_METHODS));
      return reply;
    }
    if (path != "/archive.qpk") return error_reply(404, "not found");
    Reply reply = reply_of(204);
    reply.headers = {{"Access-Control-Allow-Methods", std::string(ALLOWED_METHODS)},
                     {"Access-Control-Allow-Headers", "Range, If-Range, If-None-Match"},
                     {"Access-Control-Max-Age", "86400"}};
    return reply;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    Reply reply = error_reply(405, "method not allowed");
    reply.headers.emplace_back("Allow", std::string(ALLOWED_METHODS));
    return reply;
  }
  if (!names_archive_route(path)) return viewer_asset(path);
  // A version that changed while the reply was made is tried once more on the
  // file as it is now; a file that keeps changing is being written.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto version = source.current();
    if (!version) return unavailable();
    auto reply = archive_reply(version, req);
    if (!reply) return error_reply(404, "not found");
    if (version->unchanged()) return std::move(*reply);
  }
  return unavailable();
}

}  // namespace

Application archive_routes(ArchiveSource& source) {
  return {.answer = [&source](const RequestHead& req) { return answer(source, req); },
          .error = error_reply};
}

}  // namespace qpk_tool::serve
