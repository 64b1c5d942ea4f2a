// The page the viewer serves, built into the chanlog-view module from tools/view/page/ (see
// embed.cmake), so that an installed program needs no files beyond its modules and the page
// nothing beyond the server.
#pragma once

#include <span>
#include <string_view>

namespace chanlog::view {

struct page_asset {
  std::string_view name;  // as requested: "index.html", "app.js", ...
  std::string_view content_type;
  std::string_view bytes;
};

std::span<const page_asset> page_assets();

}  // namespace chanlog::view
