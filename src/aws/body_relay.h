#pragma once
// Carries object bodies from the thread that receives them to a thread of the relay's own that
// writes them, so that the socket is read while the disk is written.
//
// Received bytes wait in one small fixed ring, which stays in the processor's cache, and are
// written on as soon as `write_at` of them wait (`first_write_at` before a body's first write), or
// once the oldest has waited `max_wait`, and at the end of the body. What is written between two
// ends of a chunk is one chunk: a chunk ends once its first byte came `max_wait` ago, and at the
// end of the body. So a slow link sees each byte written and its chunk ended within about
// `max_wait` of its coming, a fast one ends at most one chunk per `max_wait` however fast it is,
// and memory stays at the ring's size whatever the size of the object. When the ring is full the
// receiving thread waits for room, so the sender is slowed to the disk's pace instead of the ring
// growing.
//
// A body's disk work (its output's start, its writes, the end of its last chunk) may run behind its
// receipt by at most one body: carry_ahead returns once a body has been received, and the rest of
// it is written by the receiving thread while it waits for the next answer (the sink's
// on_waiting), or else before the next body starts. For small files that work is half the time of
// each, and the wait for the peer hides it, without a hand-over between threads.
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

  // Where a body goes, called on whichever thread writes (one at a time, in this order): start,
  // with the length that the receiving side announced, before any write; write gets every byte
  // once, in order; end_chunk follows the last write of each chunk; end (may be empty) once the
  // body has been written whole and its last chunk ended. Each may fail, which ends the relaying:
  // the receiving side gets the error on its next bytes, or at the start of its next body.
  struct Output {
    std::function<Result<void>(std::int64_t content_length)> start;
    std::function<Result<void>(std::string_view bytes)> write;
    std::function<Result<void>()> end_chunk;
    std::function<void()> end = {};
  };

  explicit BodyRelay(Bounds bounds);
  BodyRelay() : BodyRelay(Bounds{}) {}
  // Writes what a body carried ahead left, then ends and joins the relay's thread.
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

  // As carry, but a body received whole may still be being written when it returns: the rest of it
  // is written before the next body's start (its announced length, or its first bytes) is taken,
  // and a failure of it fails that next body, so that nothing of a body is written, nor its output
  // started, after a failure of the body before it. A failed `receive` is answered only once
  // everything has been written; its error, unless a body before it failed first. `output` must
  // stay until the next carry_ahead or settle has returned.
  Result<void> carry_ahead(const Output& output, const Receive& receive);
  // Waits until the body carried ahead has been written whole: its output's error, if any.
  Result<void> settle();

 private:
  using Clock = std::chrono::steady_clock;

  // On the receiving thread, at a body's start (with its announced length) or first bytes: the body
  // before it is settled, then this one becomes the relay's. The earlier body's error, if any.
  Result<void> begin(const Output& output, std::optional<std::int64_t> length);
  Result<void> push(std::string_view bytes);
  // On the receiving thread while its next request waits for the answer: the rest of the body
  // before, unless a thread has taken it on. Its error, if it failed.
  Result<void> write_behind();
  // Waits for the body before, or writes its rest on this thread when no thread has taken it on;
  // gives (and forgets) the output's error.
  Result<void> settle(std::unique_lock<std::mutex>& lock);
  // The rest of an ended body (start, writes, last end of a chunk, end); by the thread that took it on.
  void write_the_rest(std::unique_lock<std::mutex>& lock);
  // Starts the output if its start is due; false once the output has failed.
  bool start_if_due(std::unique_lock<std::mutex>& lock);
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
  const Output* incoming_ = nullptr;  // the output of the body being received, until it begins
  const Output* output_ = nullptr;    // the output being written
  std::optional<std::int64_t> start_due_;  // the announced length, until the output is started
  std::size_t begin_ = 0;      // where the bytes being written start, else the waiting ones
  std::size_t in_flight_ = 0;  // bytes being written
  std::size_t waiting_ = 0;    // bytes received after them, not yet written
  Clock::time_point waiting_since_;  // when the oldest waiting byte came
  bool body_written_ = false;         // bytes of this body were handed to the output
  bool chunk_open_ = false;          // bytes were written since the last end of a chunk
  Clock::time_point chunk_since_;    // when the first byte of the open chunk came
  bool busy_ = false;         // a thread is in a call of the output
  bool body_ended_ = false;   // the receiving side is done with the body: only its rest is left
  bool rest_taken_ = false;   // a thread writes that rest
  bool ending_ = false;
  std::optional<Error> output_error_;

  std::thread thread_;  // last: it starts once everything it uses is ready
};

}  // namespace vl
