#include "platform/embedded_assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "utils/percent_encoding.h"
#include "utils/text.h"

namespace vl::platform {

namespace {

std::string as_key(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  std::string key(1, '/');
  if (first != std::string_view::npos) key.append(path.substr(first));
  return key;
}

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, const std::string& key) {
  auto found = std::ranges::find(table, std::string_view(key), &EmbeddedAsset::path);
  return found == table.end() ? nullptr : &*found;
}

}  // namespace

const EmbeddedAsset* lookup_asset(std::span<const EmbeddedAsset> table, std::string_view requested_path) {
  if (requested_path.ends_with('/')) requested_path.remove_suffix(1);
  std::string path = percent_decode(requested_path);
  if (path.empty()) path = "index.html";

  for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const auto* asset = find(table, as_key(candidate))) return asset;
  }
  return nullptr;
}

Result<std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail("embedded file " + std::string(asset.path) + " cannot be decoded");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> TYPES{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot);
    for (const auto& [known, type] : TYPES) {
      if (equals_ignoring_ascii_case(extension, known)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace vl::platform
