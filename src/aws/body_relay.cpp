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
    std::unique_lock lock(mutex_);
    // What arrived is written, also when the caller left without settling; its error is nobody's.
    [[maybe_unused]] const auto ignored = settle(lock);
    ending_ = true;
  }
  work_due_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> BodyRelay::carry(const Output& output, const Receive& receive) {
  const auto received = carry_ahead(output, receive);
  const auto written = settle();
  if (!received) return received;
  return written;
}

Result<void> BodyRelay::carry_ahead(const Output& output, const Receive& receive) {
  if (no_thread_) return std::unexpected(*no_thread_);
  {
    std::lock_guard lock(mutex_);
    incoming_ = &output;
  }
  const ObjectBodySink relayed{
      .on_start = [this, &output](std::int64_t length) { return begin(output, length); },
      .on_chunk = [this](std::string_view bytes) { return push(bytes); },
      .on_waiting = [this] { return write_behind(); },
  };
  const auto received = receive(relayed);

  std::unique_lock lock(mutex_);
  const bool began = incoming_ == nullptr;
  incoming_ = nullptr;
  if (!began) {
    // No head and no bytes: the body before is settled here. A body that succeeded without either
    // still makes its (empty) file.
    lock.unlock();
    if (auto before = begin(output, received ? std::optional<std::int64_t>(0) : std::nullopt); !before) return before;
    lock.lock();
    if (!received) output_ = nullptr;
  }
  // Its rest is left for the wait for the next answer (write_behind), not announced to the relay's
  // thread: a wake-up per body costs more than the rest of a small one, on a busy machine much more.
  if (output_ != nullptr) body_ended_ = true;
  if (!received) {
    // Once the caller has its answer nothing more is written.
    [[maybe_unused]] const auto ignored = settle(lock);
    return received;
  }
  return {};
}

Result<void> BodyRelay::write_behind() {
  std::unique_lock lock(mutex_);
  if (!body_ended_ || rest_taken_) return {};
  rest_taken_ = true;
  write_the_rest(lock);
  if (output_error_) return std::unexpected(*output_error_);  // settled where the next body begins
  return {};
}

Result<void> BodyRelay::settle() {
  std::unique_lock lock(mutex_);
  return settle(lock);
}

Result<void> BodyRelay::settle(std::unique_lock<std::mutex>& lock) {
  if (body_ended_ && !rest_taken_) {
    rest_taken_ = true;
    write_the_rest(lock);
  }
  ring_changed_.wait(lock, [&] { return !body_ended_; });
  if (!output_error_) return {};
  auto failed = std::unexpected(std::move(*output_error_));
  output_error_.reset();
  return failed;
}

Result<void> BodyRelay::begin(const Output& output, std::optional<std::int64_t> length) {
  std::unique_lock lock(mutex_);
  if (auto before = settle(lock); !before) return before;
  incoming_ = nullptr;
  output_ = &output;
  start_due_ = length;
  body_written_ = false;
  return {};
}

std::size_t BodyRelay::write_due_at() const {
  const std::size_t steady = std::min(bounds_.write_at, bounds_.ring_bytes);
  return body_written_ ? steady : std::min(bounds_.first_write_at, steady);
}

// On the receiving thread: copies the bytes into the ring, waiting for room while it is full.
Result<void> BodyRelay::push(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (incoming_ != nullptr) {
    // Bytes without an announced start: the body begins with them.
    const Output* output = incoming_;
    lock.unlock();
    if (auto before = begin(*output, std::nullopt); !before) return before;
    lock.lock();
  }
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

// The relay's thread: writes and ends chunks whenever they are due, and the rest of an ended body,
// until the relay ends. Between times it looks again every `max_wait`: the first bytes of a body
// are not announced to it, so a small body costs it one wake-up, at its end.
void BodyRelay::run() {
  std::unique_lock lock(mutex_);
  const auto streaming = [&] { return output_ != nullptr && !body_ended_ && !output_error_; };
  while (!ending_) {
    if (body_ended_ && !rest_taken_) {
      rest_taken_ = true;
      write_the_rest(lock);
      continue;
    }
    const auto now = Clock::now();
    auto next_look = now + bounds_.max_wait;
    if (streaming()) {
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
    work_due_.wait_until(lock, next_look, [&] {
      return ending_ || (body_ended_ && !rest_taken_) || (streaming() && waiting_ >= write_due_at());
    });
  }
}

bool BodyRelay::start_if_due(std::unique_lock<std::mutex>& lock) {
  if (output_error_) return false;
  if (!start_due_) return true;
  const std::int64_t length = *start_due_;
  start_due_.reset();
  busy_ = true;
  const Output* output = output_;
  lock.unlock();
  auto started = output->start(length);
  lock.lock();
  busy_ = false;
  if (!started && !output_error_) output_error_ = std::move(started.error());
  ring_changed_.notify_all();
  return !output_error_;
}

// Writes the waiting bytes up to the end of the ring (what lies past it is written next), with
// the lock released while the output works, then ends the chunk if it is due.
void BodyRelay::write_waiting(std::unique_lock<std::mutex>& lock) {
  if (!start_if_due(lock)) return;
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

// Once the relay's thread is out of the output (it may be amid a write of the body's stream), the
// rest: the start if none came yet, the waiting bytes, the end of the last chunk and the end.
void BodyRelay::write_the_rest(std::unique_lock<std::mutex>& lock) {
  ring_changed_.wait(lock, [&] { return !busy_; });
  if (start_if_due(lock)) {
    while (waiting_ > 0 && !output_error_) write_waiting(lock);
    if (chunk_open_ && !output_error_) end_chunk(lock);
    if (!output_error_ && output_->end) {
      busy_ = true;
      const Output* output = output_;
      lock.unlock();
      output->end();
      lock.lock();
      busy_ = false;
    }
  }
  waiting_ = 0;  // after a failure nothing more is written
  chunk_open_ = false;
  start_due_.reset();
  output_ = nullptr;
  body_ended_ = false;
  rest_taken_ = false;
  ring_changed_.notify_all();
}

}  // namespace vl
