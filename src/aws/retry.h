#pragma once
// What went wrong in one attempt of a request, and whether and when to try again: transient
// network failures, time-outs, 5xx answers and throttling answers are tried again, with an
// exponential back-off and full jitter, until the configured number of attempts is spent.
#include <chrono>
#include <string>
#include <string_view>

namespace vl {

enum class FailureKind { construction, timeout, dispatch, response, service };

struct AttemptFailure {
  FailureKind kind = FailureKind::dispatch;
  bool transient = false;  // a network failure or a broken answer that another attempt may not meet
  long status = 0;         // HTTP status of a service error
  std::string code;        // error code named by the service's answer, when it named one
};

// The client's error text for a kind of failure.
std::string_view failure_text(FailureKind kind);

bool is_throttling(const AttemptFailure& failure);
bool should_retry(const AttemptFailure& failure);

// Wait before the next attempt, after `failed_attempts` failures (1 for the first retry);
// random01 is uniform in [0, 1).
std::chrono::milliseconds retry_delay(const AttemptFailure& failure, int failed_attempts, double random01);

// The <Code> of an S3 error document; empty when the body holds none.
std::string s3_error_code(std::string_view body);

}  // namespace vl
