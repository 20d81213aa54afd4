#include "aws/body_relay.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vl {

using Clock = std::chrono::steady_clock;

BodyRelay::BodyRelay(Bounds bounds) : bounds_(bounds), ring_(new char[bounds.ring_bytes]) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    no_thread_ = Error{e.what()};
  }
}

BodyRelay::~BodyRelay() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  chunk_due_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> BodyRelay::carry(const ObjectBodySink& sink, const Receive& receive) {
  if (no_thread_) return std::unexpected(*no_thread_);
  {
    std::lock_guard lock(mutex_);
    sink_ = &sink;
    sink_error_.reset();
  }
  const ObjectBodySink relayed{
      .on_start = sink.on_start,
      .on_chunk = [this](std::string_view bytes) { return push(bytes); },
  };
  const auto received = receive(relayed);
  const auto handed_on = hand_on_the_rest();
  if (!received) return received;
  return handed_on;
}

// On the receiving thread: copies the bytes into the ring, waiting for room while it is full.
Result<void> BodyRelay::push(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    if (sink_error_) return std::unexpected(*sink_error_);
    const std::size_t used = in_flight_ + waiting_;
    if (used == bounds_.ring_bytes) {
      ring_changed_.wait(lock, [&] { return sink_error_ || in_flight_ + waiting_ < bounds_.ring_bytes; });
      continue;
    }
    if (used == 0) begin_ = 0;  // an empty ring starts over at its front: chunks stay whole
    const std::size_t end = (begin_ + used) % bounds_.ring_bytes;
    const std::size_t room = end >= begin_ ? bounds_.ring_bytes - end : begin_ - end;
    const std::size_t count = std::min(room, bytes.size());
    // The room is this thread's until it is counted as waiting: the relay's thread only ever
    // reads bytes counted in flight or waiting, so the copy needs no lock.
    lock.unlock();
    std::memcpy(ring_.get() + end, bytes.data(), count);
    bytes.remove_prefix(count);
    lock.lock();
    const bool was_empty = waiting_ == 0;
    if (was_empty) waiting_since_ = Clock::now();
    waiting_ += count;
    if (was_empty || waiting_ >= bounds_.chunk_bytes) chunk_due_.notify_one();
  }
  return {};
}

// The relay's thread: hands on a chunk whenever one is due, until the relay ends.
void BodyRelay::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    chunk_due_.wait(lock, [&] { return ending_ || (waiting_ > 0 && !finishing_ && !sink_error_); });
    if (ending_) return;
    if (waiting_ < bounds_.chunk_bytes) {
      const auto due = waiting_since_ + bounds_.max_wait;
      if (Clock::now() < due) {
        chunk_due_.wait_until(lock, due, [&] { return ending_ || finishing_ || waiting_ >= bounds_.chunk_bytes; });
        continue;  // decide again: the body may have ended, or the chunk filled up
      }
    }
    hand_on_one_chunk(lock);
  }
}

// Hands the waiting bytes on to the sink, up to the end of the ring (what lies past it goes with
// the next chunk), with the lock released while the sink works.
void BodyRelay::hand_on_one_chunk(std::unique_lock<std::mutex>& lock) {
  const std::size_t at = begin_;
  const std::size_t count = std::min(waiting_, bounds_.ring_bytes - at);
  in_flight_ = count;
  waiting_ -= count;  // what is left (past the ring's end) is as old as these bytes: due as well
  handing_on_ = true;
  const ObjectBodySink* sink = sink_;
  lock.unlock();
  auto handed = sink->on_chunk(std::string_view(ring_.get() + at, count));
  lock.lock();
  handing_on_ = false;
  begin_ = (at + count) % bounds_.ring_bytes;
  in_flight_ = 0;
  if (!handed && !sink_error_) sink_error_ = std::move(handed.error());
  ring_changed_.notify_all();
}

// On the receiving thread once the body has ended: waits for the chunk the relay's thread is
// handing on, then hands on what is still waiting itself.
Result<void> BodyRelay::hand_on_the_rest() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  ring_changed_.wait(lock, [&] { return !handing_on_; });
  while (waiting_ > 0 && !sink_error_) hand_on_one_chunk(lock);
  waiting_ = 0;  // after a sink error nothing more is written
  finishing_ = false;
  sink_ = nullptr;
  if (sink_error_) return std::unexpected(*sink_error_);
  return {};
}

}  // namespace vl
