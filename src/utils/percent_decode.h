#pragma once
#include <string>
#include <string_view>

namespace vl {

// "%" followed by two hexadecimal digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vl
