#include "aws/retry.h"

#include <algorithm>
#include <array>

#include <pugixml.hpp>

#include "aws/s3_errors.h"

namespace vl {

namespace {

constexpr std::array<std::string_view, 14> THROTTLING_CODES{
    "Throttling",         "ThrottlingException",  "ThrottledException",  "RequestThrottledException",
    "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
    "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
    "SlowDown", "PriorRequestNotComplete", "EC2ThrottledException"};

constexpr std::array<std::string_view, 4> TRANSIENT_CODES{"RequestTimeout", "RequestTimeoutException",
                                                          "InternalError", "ServiceUnavailable"};

constexpr std::chrono::milliseconds BASE_DELAY{100};
constexpr std::chrono::milliseconds THROTTLED_BASE_DELAY{500};
constexpr std::chrono::milliseconds MAX_DELAY{20'000};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::ranges::find(codes, code) != codes.end();
}

}  // namespace

std::string_view failure_text(FailureKind kind) {
  switch (kind) {
    case FailureKind::construction: return S3_CONSTRUCTION_FAILURE;
    case FailureKind::timeout: return S3_TIMEOUT;
    case FailureKind::dispatch: return S3_DISPATCH_FAILURE;
    case FailureKind::response: return S3_RESPONSE_ERROR;
    case FailureKind::service: return S3_SERVICE_ERROR;
  }
  return S3_DISPATCH_FAILURE;
}

bool is_throttling(const AttemptFailure& failure) {
  return failure.kind == FailureKind::service && (failure.status == 429 || listed(THROTTLING_CODES, failure.code));
}

bool should_retry(const AttemptFailure& failure) {
  switch (failure.kind) {
    case FailureKind::construction: return false;
    case FailureKind::timeout: return true;
    case FailureKind::dispatch:
    case FailureKind::response: return failure.transient;
    case FailureKind::service:
      return is_throttling(failure) || listed(TRANSIENT_CODES, failure.code) || failure.status == 500 ||
             failure.status == 502 || failure.status == 503 || failure.status == 504;
  }
  return false;
}

std::chrono::milliseconds retry_delay(const AttemptFailure& failure, int failed_attempts, double random01) {
  const auto base = is_throttling(failure) ? THROTTLED_BASE_DELAY : BASE_DELAY;
  const int doublings = std::clamp(failed_attempts - 1, 0, 16);
  const auto ceiling = std::min(MAX_DELAY, std::chrono::milliseconds(base.count() << doublings));
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ceiling.count()) * random01));
}

std::string s3_error_code(std::string_view body) {
  pugi::xml_document document;
  if (!document.load_buffer(body.data(), body.size())) return {};
  return document.child("Error").child("Code").text().get();
}

}  // namespace vl
