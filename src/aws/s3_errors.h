#pragma once
// Error texts of a failed object-store request, by kind of failure; the HTTP status never
// reaches a caller.
#include <string_view>

namespace vl {

inline constexpr std::string_view S3_CONSTRUCTION_FAILURE = "failed to construct request";
inline constexpr std::string_view S3_TIMEOUT = "request has timed out";
inline constexpr std::string_view S3_DISPATCH_FAILURE = "dispatch failure";
inline constexpr std::string_view S3_RESPONSE_ERROR = "response error";
inline constexpr std::string_view S3_SERVICE_ERROR = "service error";

}  // namespace vl
