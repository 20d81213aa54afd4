#include "aws/body_relay.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vl {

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
  work_due_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> BodyRelay::carry(const Output& output, const Receive& receive) {
  if (no_thread_) return std::unexpected(*no_thread_);
  {
    std::lock_guard lock(mutex_);
    output_ = &output;
    output_error_.reset();
    body_written_ = false;
  }
  const ObjectBodySink relayed{
      .on_start = output.start,
      .on_chunk = [this](std::string_view bytes) { return push(bytes); },
  };
  const auto received = receive(relayed);
  const auto written = finish();
  if (!received) return received;
  return written;
}

std::size_t BodyRelay::write_due_at() const {
  const std::size_t steady = std::min(bounds_.write_at, bounds_.ring_bytes);
  return body_written_ ? steady : std::min(bounds_.first_write_at, steady);
}

// On the receiving thread: copies the bytes into the ring, waiting for room while it is full.
Result<void> BodyRelay::push(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    if (output_error_) return std::unexpected(*output_error_);
    const std::size_t used = in_flight_ + waiting_;
    if (used == bounds_.ring_bytes) {
      ring_changed_.wait(lock, [&] { return output_error_ || in_flight_ + waiting_ < bounds_.ring_bytes; });
      continue;
    }
    if (used == 0) begin_ = 0;  // an empty ring starts over at its front: writes stay whole
    const std::size_t end = (begin_ + used) % bounds_.ring_bytes;
    const std::size_t room = end >= begin_ ? bounds_.ring_bytes - end : begin_ - end;
    const std::size_t count = std::min(room, bytes.size());
    // The room is this thread's until it is counted as waiting: the relay's thread only reads
    // bytes counted in flight or waiting, so the copy needs no lock.
    lock.unlock();
    std::memcpy(ring_.get() + end, bytes.data(), count);
    bytes.remove_prefix(count);
    lock.lock();
    if (waiting_ == 0) waiting_since_ = Clock::now();
    waiting_ += count;
    const std::size_t write_at = write_due_at();
    if (waiting_ >= write_at && waiting_ - count < write_at) work_due_.notify_one();
  }
  return {};
}

// The relay's thread: writes and ends chunks whenever they are due, until the relay ends. Between
// times it looks again every `max_wait`: the first bytes of a body are not announced to it, so a
// small body, which the receiving thread writes itself once it has ended, costs it no wake-up.
void BodyRelay::run() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    const auto now = Clock::now();
    auto next_look = now + bounds_.max_wait;
    if (!finishing_ && !output_error_) {
      if (waiting_ >= write_due_at() || (waiting_ > 0 && now >= waiting_since_ + bounds_.max_wait)) {
        write_waiting(lock);
        continue;
      }
      if (chunk_open_ && now >= chunk_since_ + bounds_.max_wait) {
        end_chunk(lock);
        continue;
      }
      if (waiting_ > 0) next_look = std::min(next_look, waiting_since_ + bounds_.max_wait);
      if (chunk_open_) next_look = std::min(next_look, chunk_since_ + bounds_.max_wait);
    }
    work_due_.wait_until(lock, next_look,
                         [&] { return ending_ || (!finishing_ && !output_error_ && waiting_ >= write_due_at()); });
  }
}

// Writes the waiting bytes up to the end of the ring (what lies past it is written next), with
// the lock released while the output works, then ends the chunk if it is due.
void BodyRelay::write_waiting(std::unique_lock<std::mutex>& lock) {
  const std::size_t at = begin_;
  const std::size_t count = std::min(waiting_, bounds_.ring_bytes - at);
  if (!chunk_open_) {
    chunk_open_ = true;
    chunk_since_ = waiting_since_;
  }
  in_flight_ = count;
  waiting_ -= count;  // what is left (past the ring's end) is as old as these bytes
  body_written_ = true;
  busy_ = true;
  const Output* output = output_;
  lock.unlock();
  auto written = output->write(std::string_view(ring_.get() + at, count));
  lock.lock();
  busy_ = false;
  begin_ = (at + count) % bounds_.ring_bytes;
  in_flight_ = 0;
  if (!written && !output_error_) output_error_ = std::move(written.error());
  ring_changed_.notify_all();
  if (!output_error_ && Clock::now() >= chunk_since_ + bounds_.max_wait) end_chunk(lock);
}

void BodyRelay::end_chunk(std::unique_lock<std::mutex>& lock) {
  chunk_open_ = false;
  busy_ = true;
  const Output* output = output_;
  lock.unlock();
  auto ended = output->end_chunk();
  lock.lock();
  busy_ = false;
  if (!ended && !output_error_) output_error_ = std::move(ended.error());
  ring_changed_.notify_all();
}

// On the receiving thread once the body has ended: waits until the relay's thread is done with
// what it took, then writes the rest and ends the last chunk itself.
Result<void> BodyRelay::finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  ring_changed_.wait(lock, [&] { return !busy_; });
  while (waiting_ > 0 && !output_error_) write_waiting(lock);
  if (chunk_open_ && !output_error_) end_chunk(lock);
  waiting_ = 0;  // after a failure nothing more is written
  chunk_open_ = false;
  finishing_ = false;
  output_ = nullptr;
  if (output_error_) return std::unexpected(*output_error_);
  return {};
}

}  // namespace vl
