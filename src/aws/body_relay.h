#pragma once
// Carries object bodies from the thread that receives them to a thread of the relay's own that
// hands them to the sink (in a download: writes the chunk, asks for the file's length, raises the
// event), so that the socket is read while the disk is written.
//
// Received bytes wait in one fixed ring of bytes and are handed on as one chunk once `chunk_bytes`
// wait, once the oldest of them has waited `max_wait`, and at the end of the body. So a slow link
// moves its bar at least every `max_wait`; a fast one raises at most one chunk per `chunk_bytes`
// and, below that speed, one per `max_wait`; and memory stays at the ring's size whatever the
// size of the object. When the ring is full the receiving thread waits for room, so the sender
// is slowed to the disk's pace instead of the ring growing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    std::size_t ring_bytes = 8 << 20;
    std::size_t chunk_bytes = 4 << 20;  // at most ring_bytes
    std::chrono::milliseconds max_wait{10};
  };

  explicit BodyRelay(Bounds bounds);
  BodyRelay() : BodyRelay(Bounds{}) {}
  // Ends and joins the relay's thread.
  ~BodyRelay();
  BodyRelay(const BodyRelay&) = delete;
  BodyRelay& operator=(const BodyRelay&) = delete;

  // What receives one body: called with a sink to feed, as S3Client::get_object is.
  using Receive = std::function<Result<void>(const ObjectBodySink& relayed)>;

  // Runs `receive` with a sink whose on_start runs `sink.on_start` at once, on the receiving
  // thread, and whose bytes reach `sink.on_chunk` (both must be set) in order, in chunks, from the
  // relay's thread. Returns once every byte received has been handed on, also when `receive` ended
  // early (stopped, the body broken off): what arrived is never dropped. The result is
  // `receive`'s error when it failed, else the sink's first error. A failed on_chunk ends the
  // relaying at once: the receiving side gets that error on its next bytes. One body at a time.
  Result<void> carry(const ObjectBodySink& sink, const Receive& receive);

 private:
  Result<void> push(std::string_view bytes);
  Result<void> hand_on_the_rest();
  void hand_on_one_chunk(std::unique_lock<std::mutex>& lock);
  void run();

  const Bounds bounds_;
  std::unique_ptr<char[]> ring_;
  std::optional<Error> no_thread_;  // why the relay's thread could not start

  std::mutex mutex_;
  std::condition_variable chunk_due_;     // the relay's thread waits on it
  std::condition_variable ring_changed_;  // the receiving thread waits on it for room, or for the last chunk
  const ObjectBodySink* sink_ = nullptr;
  std::size_t begin_ = 0;      // where the chunk being handed on starts, else the waiting bytes
  std::size_t in_flight_ = 0;  // bytes of the chunk being handed on
  std::size_t waiting_ = 0;    // bytes received after them, not yet handed on
  std::chrono::steady_clock::time_point waiting_since_;
  bool handing_on_ = false;  // a chunk is with the sink
  bool finishing_ = false;   // the body has ended; the receiving thread hands on the rest itself
  bool ending_ = false;
  std::optional<Error> sink_error_;

  std::thread thread_;  // last: it starts once everything it uses is ready
};

}  // namespace vl
