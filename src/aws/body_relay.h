#pragma once
// Carries object bodies from the thread that receives them to a thread of the relay's own that
// writes them, so that the socket is read while the disk is written.
//
// Received bytes wait in one small fixed ring, which stays in the processor's cache, and are
// written on as soon as `write_at` of them wait (`first_write_at` before a body's first write), or
// once the oldest has waited `max_wait`, and at the end of the body. What is written between two ends of a chunk is one chunk: a chunk ends once
// its first byte came `max_wait` ago, and at the end of the body. So a slow link sees each byte
// written and its chunk ended within about `max_wait` of its coming, a fast one ends at most one
// chunk per `max_wait` however fast it is, and memory stays at the ring's size whatever the size
// of the object. When the ring is full the receiving thread waits for room, so the sender is
// slowed to the disk's pace instead of the ring growing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "aws/s3_client.h"
#include "utils/error.h"

namespace vl {

class BodyRelay {
 public:
  struct Bounds {
    std::size_t ring_bytes = 2 << 20;
    // Waiting bytes that are written at once; at most ring_bytes. Each time this many wait the
    // writing thread is woken, so it is large: half the ring, written while the other half fills,
    // is one wake-up of each thread per MiB instead of one per 128 KiB. On a machine whose cores
    // are all busy every wake-up waits for a core, and the two threads passing the ring to and fro
    // in small writes fell behind four curls that write what they read themselves.
    std::size_t write_at = 1 << 20;
    // The same before the first write of a body, at most write_at: small, so that the disk starts
    // on a new body soon after its first bytes (at every file's start the writer has nothing else).
    std::size_t first_write_at = 128 << 10;
    std::chrono::milliseconds max_wait{10};
  };

  // Where a body goes. start runs at once on the receiving thread, before any write; write gets
  // every byte once, in order; end_chunk follows the last write of each chunk. Each may fail,
  // which ends the relaying: the receiving side gets the error on its next bytes.
  struct Output {
    std::function<Result<void>(std::int64_t content_length)> start;
    std::function<Result<void>(std::string_view bytes)> write;
    std::function<Result<void>()> end_chunk;
  };

  explicit BodyRelay(Bounds bounds);
  BodyRelay() : BodyRelay(Bounds{}) {}
  // Ends and joins the relay's thread.
  ~BodyRelay();
  BodyRelay(const BodyRelay&) = delete;
  BodyRelay& operator=(const BodyRelay&) = delete;

  // What receives one body: called with a sink to feed, as S3Client::get_object is.
  using Receive = std::function<Result<void>(const ObjectBodySink& relayed)>;

  // Runs `receive` with a sink whose bytes reach `output` as above, and returns once every byte
  // received has been written and its chunk ended, also when `receive` ended early (stopped, the
  // body broken off): what arrived is never dropped. The result is `receive`'s error when it
  // failed, else the output's first error. One body at a time.
  Result<void> carry(const Output& output, const Receive& receive);

 private:
  using Clock = std::chrono::steady_clock;

  Result<void> push(std::string_view bytes);
  Result<void> finish();
  // How many waiting bytes are written at once now; under the lock.
  std::size_t write_due_at() const;
  void write_waiting(std::unique_lock<std::mutex>& lock);
  void end_chunk(std::unique_lock<std::mutex>& lock);
  void run();

  const Bounds bounds_;
  std::unique_ptr<char[]> ring_;
  std::optional<Error> no_thread_;  // why the relay's thread could not start

  std::mutex mutex_;
  std::condition_variable work_due_;      // the relay's thread waits on it for a full write's worth
  std::condition_variable ring_changed_;  // the receiving thread waits on it, for room or for the relay's thread
  const Output* output_ = nullptr;
  std::size_t begin_ = 0;      // where the bytes being written start, else the waiting ones
  std::size_t in_flight_ = 0;  // bytes being written
  std::size_t waiting_ = 0;    // bytes received after them, not yet written
  Clock::time_point waiting_since_;  // when the oldest waiting byte came
  bool body_written_ = false;         // bytes of this body were handed to the output
  bool chunk_open_ = false;          // bytes were written since the last end of a chunk
  Clock::time_point chunk_since_;    // when the first byte of the open chunk came
  bool busy_ = false;       // the relay's thread is writing or ending a chunk
  bool finishing_ = false;  // the body has ended: the receiving thread writes the rest itself
  bool ending_ = false;
  std::optional<Error> output_error_;

  std::thread thread_;  // last: it starts once everything it uses is ready
};

}  // namespace vl
