#pragma once
// Failures travel as values: an operation returns its value or an Error carrying the exact text
// that the caller passes on (or puts behind its own prefix).
#include <expected>
#include <string>
#include <utility>

namespace vl {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The system's text for an error number ("No such file or directory"): what every failed system
// call of the launcher reports. Safe to call from any thread.
std::string system_error_text(int error_number);

}  // namespace vl
