// What `qpk serve` answers: the archive's bytes with ranges and validators, its
// summary and index as JSON, entries' data, entries as GLB scenes, and the viewer
// page's files. Every answer that reads the archive comes from one version of it,
// checked unchanged before the answer leaves.
#pragma once

#include "qpk_tool/serve/archive_source.hpp"
#include "qpk_tool/serve/message.hpp"

namespace qpk_tool::serve {

// The routes over `source`, which must outlive them.
Application archive_routes(ArchiveSource& source);

}  // namespace qpk_tool::serve
