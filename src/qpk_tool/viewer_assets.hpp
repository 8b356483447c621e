// The viewer page's files, compiled into the program so that `qpk serve` needs no
// files beside it. The definitions are generated at build time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qpk_tool {

struct ViewerAsset {
  std::string_view path;  // the URL path, "/" for the page itself
  std::string_view content_type;
  std::span<const std::uint8_t> bytes;
};

// Every embedded file, the page first.
std::span<const ViewerAsset> viewer_assets();

}  // namespace qpk_tool
