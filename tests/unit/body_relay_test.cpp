// The relay between the thread that receives a body and the thread that writes it: every byte is
// written once, in order, no write larger than its ring, and every chunk ends; a byte that waits
// is written and reported without more bytes coming; what arrived before an early end is written
// and reported; the receiver waits while the ring is full instead of the relay holding more; a
// failed write or end of a chunk ends the relaying.
#include "aws/body_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vl {
namespace {

using namespace std::chrono_literals;

std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::minstd_rand generator(seed);
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// What the output saw, read by the test while the relay's thread may still add to it: every
// write, and the chunks as the bytes written between two ends of a chunk.
class RecordingOutput {
 public:
  BodyRelay::Output output() {
    return {
        .start = [this](std::int64_t length) -> Result<void> {
          std::lock_guard lock(mutex_);
          started_with_ = length;
          return {};
        },
        .write = [this](std::string_view bytes) -> Result<void> {
          std::lock_guard lock(mutex_);
          if (!started_with_) return fail("a write before the start");
          writes_.emplace_back(bytes);
          open_chunk_.append(bytes);
          return {};
        },
        .end_chunk = [this]() -> Result<void> {
          std::lock_guard lock(mutex_);
          if (open_chunk_.empty()) return fail("the end of a chunk without bytes");
          chunks_.push_back(std::move(open_chunk_));
          open_chunk_.clear();
          changed_.notify_all();
          return {};
        },
        .end = [this] {
          std::lock_guard lock(mutex_);
          ++ends_;
        },
    };
  }
  int ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  // Waits (at most ten seconds) until chunks holding `bytes` have ended; false if they did not.
  bool wait_for_chunks_of(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reported_locked().size() >= bytes; });
  }
  // The bytes of the ended chunks, and what was written after the last end.
  std::string reported() {
    std::lock_guard lock(mutex_);
    return reported_locked();
  }
  std::string unreported() {
    std::lock_guard lock(mutex_);
    return open_chunk_;
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::optional<std::int64_t> started_with() {
    std::lock_guard lock(mutex_);
    return started_with_;
  }

 private:
  std::string reported_locked() const {
    std::string all;
    for (const auto& chunk : chunks_) all += chunk;
    return all;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> started_with_;
  std::vector<std::string> writes_;
  std::vector<std::string> chunks_;
  std::string open_chunk_;
  int ends_ = 0;
};

// Feeds the body in pieces of the given sizes, as the object-store client would.
BodyRelay::Receive feed(const std::string& body, std::vector<std::size_t> pieces, Result<void> end = {}) {
  return [&body, pieces = std::move(pieces), end](const ObjectBodySink& relayed) -> Result<void> {
    if (auto started = relayed.on_start(static_cast<std::int64_t>(body.size())); !started) return started;
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      if (auto taken = relayed.on_chunk(std::string_view(body).substr(at, piece)); !taken) return taken;
      at += piece;
    }
    return end;
  };
}

std::vector<std::size_t> random_pieces(std::size_t total, std::size_t largest, unsigned seed) {
  std::minstd_rand generator(seed);
  std::vector<std::size_t> pieces;
  for (std::size_t left = total; left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, 1 + generator() % largest);
    pieces.push_back(piece);
    left -= piece;
  }
  return pieces;
}

TEST(BodyRelayTest, EveryByteIsWrittenOnceInOrderInWritesNoLargerThanTheRingAndEveryChunkEnds) {
  struct Case {
    const char* name;
    BodyRelay::Bounds bounds;
    std::size_t body_bytes;
    std::size_t largest_piece;
  } cases[] = {
      {"pieces smaller than a write", {.ring_bytes = 64 << 10, .write_at = 16 << 10, .max_wait = 1ms}, 3 << 20, 5000},
      {"pieces larger than the ring", {.ring_bytes = 64 << 10, .write_at = 32 << 10, .max_wait = 1ms}, 3 << 20, 200 << 10},
      {"an odd ring size, so that writes wrap", {.ring_bytes = 10007, .write_at = 4099, .max_wait = 1ms}, 1 << 20, 3000},
      {"the shipped bounds", {}, 24 << 20, 512 << 10},
  };
  for (const auto& c : cases) {
    BodyRelay relay(c.bounds);
    // Several bodies through one relay, as a part downloads its keys: each reaches its own output.
    for (unsigned body_number = 0; body_number < 3; ++body_number) {
      const std::string body = patterned(c.body_bytes / (body_number + 1), body_number);
      RecordingOutput recorder;
      const auto output = recorder.output();
      const auto result = relay.carry(output, feed(body, random_pieces(body.size(), c.largest_piece, body_number)));
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      EXPECT_EQ(recorder.started_with(), static_cast<std::int64_t>(body.size())) << c.name;
      EXPECT_TRUE(recorder.reported() == body) << c.name << ", body " << body_number;
      EXPECT_TRUE(recorder.unreported().empty()) << c.name << ": the last chunk was not ended";
      for (const auto& write : recorder.writes()) {
        EXPECT_FALSE(write.empty()) << c.name;
        EXPECT_LE(write.size(), c.bounds.ring_bytes) << c.name;
      }
    }
  }
}

TEST(BodyRelayTest, AByteThatWaitsIsWrittenAndItsChunkEndedWithoutMoreBytesComing) {
  // A slow link: each piece comes alone and the next only once the one before was reported.
  BodyRelay relay;
  const std::string body = patterned(5 * 1000, 7);
  RecordingOutput recorder;
  const auto output = recorder.output();
  const auto result = relay.carry(output, [&](const ObjectBodySink& relayed) -> Result<void> {
    if (auto started = relayed.on_start(static_cast<std::int64_t>(body.size())); !started) return started;
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      if (auto taken = relayed.on_chunk(std::string_view(body).substr(at, 1000)); !taken) return taken;
      if (!recorder.wait_for_chunks_of(at + 1000)) return fail("piece " + std::to_string(at / 1000) + " was held");
    }
    return {};
  });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto chunks = recorder.chunks();
  ASSERT_EQ(chunks.size(), 5u) << "one chunk per piece";
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_TRUE(chunks[i] == body.substr(i * 1000, 1000)) << i;
}

// The writing thread is woken once per write_at of a body, not once per first_write_at: that
// smaller amount only starts the body's first write early.
TEST(BodyRelayTest, ABodysFirstWriteComesEarlyAndTheRestInLargeWrites) {
  const BodyRelay::Bounds bounds{.ring_bytes = 64 << 10, .write_at = 32 << 10, .first_write_at = 8 << 10, .max_wait = 1h};
  BodyRelay relay(bounds);
  const std::string body = patterned(1 << 20, 11);
  RecordingOutput recorder;
  const auto output = recorder.output();
  const auto result = relay.carry(output, [&](const ObjectBodySink& relayed) -> Result<void> {
    if (auto started = relayed.on_start(static_cast<std::int64_t>(body.size())); !started) return started;
    for (std::size_t at = 0; at < body.size(); at += 1024) {
      if (auto taken = relayed.on_chunk(std::string_view(body).substr(at, 1024)); !taken) return taken;
      if (at + 1024 == bounds.first_write_at) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (recorder.writes().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      }
    }
    return {};
  });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto writes = recorder.writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].size(), bounds.first_write_at) << "the first write does not wait for write_at";
  // Each wake-up writes at least write_at, in at most two writes where the ring wraps.
  EXPECT_LE(writes.size(), 2 * body.size() / bounds.write_at + 2);
  std::string written;
  for (const auto& write : writes) written += write;
  EXPECT_TRUE(written == body);
}

TEST(BodyRelayTest, WhatArrivedIsWrittenAndReportedWhenTheBodyEndsEarly) {
  // Bounds that would hold the bytes for an hour: only the end of the body writes them.
  const BodyRelay::Bounds holding{.ring_bytes = 1 << 20, .write_at = 1 << 20, .max_wait = 1h};
  const std::string body = patterned(10'000, 3);
  struct Case {
    const char* name;
    Result<void> end;
  } cases[] = {
      {"stopped", fail("request was cancelled")},
      {"broken off", fail("response body stream failed: transfer closed")},
      {"complete", {}},
  };
  BodyRelay relay(holding);
  for (const auto& c : cases) {
    RecordingOutput recorder;
    const auto output = recorder.output();
    const auto result = relay.carry(output, feed(body, {1000, 4000, 5000}, c.end));
    EXPECT_EQ(result.has_value(), c.end.has_value()) << c.name;
    if (!result) EXPECT_EQ(result.error().message, c.end.error().message) << c.name;
    EXPECT_TRUE(recorder.reported() == body) << c.name << ": written and reported before the relay answered";
  }
}

TEST(BodyRelayTest, TheReceiverWaitsForRoomWhileTheDiskIsBusy) {
  const BodyRelay::Bounds bounds{.ring_bytes = 64 << 10, .write_at = 16 << 10, .max_wait = 1ms};
  BodyRelay relay(bounds);
  const std::string body = patterned(1 << 20, 5);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::string written;
  const BodyRelay::Output blocked{
      .start = [](std::int64_t) -> Result<void> { return {}; },
      .write = [&](std::string_view bytes) -> Result<void> {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });  // a disk that takes nothing yet
        written.append(bytes);
        return {};
      },
      .end_chunk = []() -> Result<void> { return {}; },
  };
  std::atomic<std::size_t> accepted{0};
  std::thread receiving([&] {
    const auto result = relay.carry(blocked, [&](const ObjectBodySink& relayed) -> Result<void> {
      for (std::size_t at = 0; at < body.size(); at += 4096) {
        if (auto taken = relayed.on_chunk(std::string_view(body).substr(at, 4096)); !taken) return taken;
        accepted += 4096;
      }
      return {};
    });
    EXPECT_TRUE(result.has_value());
  });

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (accepted < bounds.ring_bytes && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(accepted, bounds.ring_bytes) << "the ring takes what it has room for";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted, bounds.ring_bytes) << "the ring grew past its size while the disk was busy";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  receiving.join();
  EXPECT_TRUE(written == body);
}

TEST(BodyRelayTest, AFailedWriteOrEndOfChunkEndsTheRelayingAndTheNextBodyStartsAfresh) {
  const std::string body = patterned(1 << 20, 9);
  struct Case {
    const char* name;
    bool write_fails;  // else the end of the chunk fails
  } cases[] = {{"a write fails", true}, {"the end of a chunk fails", false}};
  for (const auto& c : cases) {
    BodyRelay relay({.ring_bytes = 64 << 10, .write_at = 8 << 10, .max_wait = 1ms});
    std::atomic<int> failures{0};
    std::atomic<int> calls_after_failure{0};
    const auto failing = [&](bool fails) -> Result<void> {
      if (failures > 0) ++calls_after_failure;
      if (!fails) return {};
      ++failures;
      return fail("No space left on device");
    };
    const BodyRelay::Output output{
        .start = [](std::int64_t) -> Result<void> { return {}; },
        .write = [&](std::string_view) { return failing(c.write_fails); },
        .end_chunk = [&] { return failing(!c.write_fails); },
    };
    std::size_t fed = 0;
    const auto result = relay.carry(output, [&](const ObjectBodySink& relayed) -> Result<void> {
      for (; fed < body.size(); fed += 4096) {
        if (auto taken = relayed.on_chunk(std::string_view(body).substr(fed, 4096)); !taken) return taken;
      }
      return {};
    });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, "No space left on device") << c.name;
    EXPECT_EQ(calls_after_failure, 0) << c.name << ": written or reported after the failure";
    if (c.write_fails) EXPECT_LT(fed, body.size()) << "the receiving side learnt of the failure";

    RecordingOutput recorder;
    const auto recording = recorder.output();
    ASSERT_TRUE(relay.carry(recording, feed(body, random_pieces(body.size(), 9000, 1))).has_value()) << c.name;
    EXPECT_TRUE(recorder.reported() == body) << c.name;
  }
}

// Bounds under which the relay's thread never writes by itself: only the end of a body, the wait
// for the next answer or the next body's start do.
const BodyRelay::Bounds HOLDING{.ring_bytes = 1 << 20, .write_at = 1 << 20, .max_wait = 1h};

// As the object-store client runs a sink: the work in the wait first (when asked), then the body.
BodyRelay::Receive request(const std::string& body, bool waits, std::function<void()> after_start = {}) {
  return [&body, waits, after_start](const ObjectBodySink& relayed) -> Result<void> {
    if (waits) {
      if (auto done = relayed.on_waiting(); !done) return done;
    }
    if (auto started = relayed.on_start(static_cast<std::int64_t>(body.size())); !started) return started;
    if (after_start) after_start();
    return relayed.on_chunk(body);
  };
}

// A part's objects one after another: a body's rest may be written after carry_ahead returns, in
// the wait for the next answer, but always before the next body begins, and all by settle.
TEST(BodyRelayTest, ABodyCarriedAheadIsWrittenInTheNextWaitOrBeforeTheNextBodyBegins) {
  BodyRelay relay(HOLDING);
  const std::string first = patterned(3000, 1), second = patterned(5000, 2), third = patterned(7000, 3);
  RecordingOutput one, two, three;
  const auto out_one = one.output(), out_two = two.output(), out_three = three.output();

  ASSERT_TRUE(relay.carry_ahead(out_one, request(first, false)).has_value());
  EXPECT_EQ(one.ends(), 0) << "the rest waits for the next request";
  ASSERT_TRUE(relay.carry_ahead(out_two, [&](const ObjectBodySink& relayed) -> Result<void> {
                     EXPECT_TRUE(relayed.on_waiting().has_value());
                     EXPECT_TRUE(one.reported() == first) << "not written in the wait";
                     EXPECT_EQ(one.ends(), 1);
                     EXPECT_FALSE(two.started_with().has_value()) << "started before its body began";
                     return request(second, false)(relayed);
                   }).has_value());
  // No wait this time: the second body is written whole before the third begins.
  ASSERT_TRUE(relay.carry_ahead(out_three, request(third, false, [&] {
                     EXPECT_TRUE(two.reported() == second);
                     EXPECT_EQ(two.ends(), 1);
                   })).has_value());
  ASSERT_TRUE(relay.settle().has_value());
  EXPECT_TRUE(three.reported() == third);
  EXPECT_EQ(three.ends(), 1);
  EXPECT_EQ(three.started_with(), static_cast<std::int64_t>(third.size()));
}

// A failure of a body's rest fails the next body with the first one's error, before anything of
// the next is started or written, however the next request goes; the relay then carries afresh.
TEST(BodyRelayTest, AFailedRestFailsTheNextBodyBeforeItStarts) {
  enum class Fails { start, write, end_chunk };
  enum class Next { waits, starts, fails_before_its_answer };
  const std::string body = patterned(2000, 4);
  for (const auto fails : {Fails::start, Fails::write, Fails::end_chunk}) {
    for (const auto next : {Next::waits, Next::starts, Next::fails_before_its_answer}) {
      const std::string name = "fails at " + std::to_string(static_cast<int>(fails)) + ", next " +
                               std::to_string(static_cast<int>(next));
      BodyRelay relay(HOLDING);
      const auto failing = [&](Fails at) -> Result<void> {
        if (at == fails) return fail("No space left on device");
        return {};
      };
      const BodyRelay::Output first{
          .start = [&](std::int64_t) { return failing(Fails::start); },
          .write = [&](std::string_view) { return failing(Fails::write); },
          .end_chunk = [&] { return failing(Fails::end_chunk); },
          .end = [&] { ADD_FAILURE() << name << ": ended after a failure"; },
      };
      ASSERT_TRUE(relay.carry_ahead(first, request(body, false)).has_value()) << name;

      RecordingOutput untouched;
      const auto second = untouched.output();
      const auto result = relay.carry_ahead(second, [&](const ObjectBodySink& relayed) -> Result<void> {
        if (next == Next::fails_before_its_answer) return fail("service error");
        return request(body, next == Next::waits)(relayed);
      });
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(result.error().message, "No space left on device") << name;
      EXPECT_FALSE(untouched.started_with().has_value()) << name;
      EXPECT_TRUE(untouched.writes().empty()) << name;
      EXPECT_TRUE(relay.settle().has_value()) << name << ": the failure was given once";

      RecordingOutput afresh;
      const auto third = afresh.output();
      ASSERT_TRUE(relay.carry(third, request(body, true)).has_value()) << name;
      EXPECT_TRUE(afresh.reported() == body) << name;
    }
  }
}

}  // namespace
}  // namespace vl
