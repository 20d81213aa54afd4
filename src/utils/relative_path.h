#pragma once
#include <string_view>

namespace vl {

// Whether a relative path taken from outside (a listed file, an object key) names a place inside
// the folder it is relative to, on every platform the bucket serves: no root, no drive letter
// ("C:"), no ".." component, and no NUL (which would cut the name short at the system call).
// Either slash separates components. The empty path names the folder itself.
bool stays_inside_folder(std::string_view relative_path);

}  // namespace vl
