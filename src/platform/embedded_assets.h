#pragma once
// The web front end stored in the executable: a table keyed by URL path, each file compressed
// with Brotli and decoded on every request.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vl::platform {

struct EmbeddedAsset {
  std::string_view path;                     // URL path, always one leading "/"
  std::span<const unsigned char> compressed; // Brotli stream
  std::size_t size;                          // decoded length in bytes
};

// The front end of this build; defined by the generated data file of the launcher executable.
extern const std::span<const EmbeddedAsset> EMBEDDED_ASSETS;

// Icon of every window that names none: 32 by 32 pixels, RGBA, 8 bits a channel, rows top down.
inline constexpr int DEFAULT_WINDOW_ICON_SIDE = 32;
extern const std::array<unsigned char, 4096> DEFAULT_WINDOW_ICON;

// The file that answers a requested path: one trailing "/" removed, percent escapes decoded, then
// the path itself, the path + ".html", the path + "/index.html" and at last "/index.html".
// Null only when the table holds none of them.
const EmbeddedAsset* lookup_asset(std::span<const EmbeddedAsset> table, std::string_view requested_path);

// The decoded bytes of one file.
Result<std::string> decode_asset(const EmbeddedAsset& asset);

// The MIME type the file is served under, by its extension; module scripts need a JavaScript type.
std::string_view content_type_for(std::string_view path);

}  // namespace vl::platform
