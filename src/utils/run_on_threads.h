#pragma once
// One list of independent jobs on several threads: the integrity check's hashing and the
// install's syncing both want the disk to see many requests at once.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace vl {

// Calls job(i) once for every i in [0, count), on the calling thread and up to threads - 1
// helpers, each taking the next index until none is left; no index is taken once stop is
// requested. Returns when every helper has been joined. A helper that cannot be started leaves
// its share to the others.
template <typename Job>
void run_on_threads(std::size_t count, std::size_t threads, const Job& job, std::stop_token stop = {}) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t taken; !stop.stop_requested() && (taken = next.fetch_add(1)) < count;) job(taken);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < std::min(count, std::max<std::size_t>(threads, 1)); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}  // the helpers are joined as they go

}  // namespace vl
