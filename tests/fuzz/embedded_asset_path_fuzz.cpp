// The embedded-file lookup on any requested path: always one of the table's own entries (a table
// with "/index.html" answers every path), never a crash, and never a path outside the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/embedded_assets.h"

namespace {

using vl::platform::EmbeddedAsset;

constexpr EmbeddedAsset TABLE[] = {
    {"/index.html", {}, 0},
    {"/assets/index-4f2a.js", {}, 0},
    {"/assets/index-9c1b.css", {}, 0},
    {"/about.html", {}, 0},
    {"/docs/index.html", {}, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const EmbeddedAsset* found = vl::platform::lookup_asset(TABLE, path);
  if (found < std::begin(TABLE) || found >= std::end(TABLE)) std::abort();
  // Without the fallback page, a miss is null rather than anything else.
  const EmbeddedAsset* partial = vl::platform::lookup_asset(std::span(TABLE).subspan(1), path);
  if (partial != nullptr && (partial < std::begin(TABLE) + 1 || partial >= std::end(TABLE))) std::abort();
  (void)vl::platform::content_type_for(path);
  return 0;
}
