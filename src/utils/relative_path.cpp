#include "utils/relative_path.h"

#include <algorithm>

namespace vl {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool stays_inside_folder(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.starts_with('/') || path.starts_with('\\')) return false;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace vl
