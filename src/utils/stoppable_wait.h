#pragma once
// Waiting out a delay that a stop request cuts short.
#include <chrono>
#include <stop_token>

namespace vl {

// Waits for `delay`; false when a stop request came first (at once when it came before).
bool wait_unless_stopped(std::chrono::milliseconds delay, const std::stop_token& stop);

}  // namespace vl
