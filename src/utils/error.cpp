#include "utils/error.h"

#include <system_error>

namespace vl {

// The library's message is strerror_r's text, without strerror's shared buffer.
std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

}  // namespace vl
