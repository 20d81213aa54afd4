#pragma once
// The anonymous object-store client: unsigned ListObjectsV2 and GetObject on the delivery bucket,
// over libcurl, shared by every task of the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aws/list_objects_result.h"
#include "aws/s3_errors.h"
#include "utils/error.h"

namespace vl {

// How far a listing is followed: beyond this many entries (keys and common prefixes together) it
// fails instead of growing without end; a real page holds up to 1,000, so this is 100 full pages.
inline constexpr std::size_t MAX_LISTING_ENTRIES = 100'000;
// And beyond this many pages, for a store that pages in small or empty pages without end.
inline constexpr int MAX_LISTING_PAGES = 1'000;

// Receives the body of a successful GetObject. on_start runs once, with the content length
// (0 when the answer states none), before the first chunk; on_chunk gets each piece of the body as
// it arrives, on the requesting thread (a BodyRelay gathers them into chunks and hands them on
// from a thread of its own). A failure of either callback stops the transfer and becomes the
// result unchanged. on_waiting (may be empty) runs on the requesting thread, now and then, while
// the request has gone out and its answer has not begun: work of the caller's own that would
// otherwise wait for the answer (a BodyRelay writes the rest of the body before); a failure of it
// stops the transfer alike.
struct ObjectBodySink {
  std::function<Result<void>(std::int64_t content_length)> on_start;
  std::function<Result<void>(std::string_view chunk)> on_chunk;
  std::function<Result<void>()> on_waiting = {};
};

// Why a GetObject collected in memory failed: its text, and whether the answer's body had begun
// (then the text is the body stream's own) or not (then it is one of the five of s3_errors.h).
struct ObjectBytesError {
  Error error;
  bool in_body = false;
};

struct S3ClientConfig;  // settings as the standard AWS configuration loader reads them

class S3Client {
 public:
  // A request handle that one caller keeps for its requests one after another (a download part,
  // object after object): each request resets it and sets every option anew, so that what carries
  // over is only what libcurl builds once per handle (its event loop, wake-up sockets and buffers),
  // not the request's settings. Used by one thread at a time; it must not outlive the client.
  class RequestHandle {
   public:
    RequestHandle();
    ~RequestHandle();
    RequestHandle(const RequestHandle&) = delete;
    RequestHandle& operator=(const RequestHandle&) = delete;

   private:
    friend class S3Client;
    struct Easy;
    std::unique_ptr<Easy> easy_;
  };

  explicit S3Client(std::shared_ptr<const S3ClientConfig> config);
  ~S3Client();

  // The whole listing: a truncated page is continued with its continuation token until a page
  // ends it, the pages' entries in the order of the answers. Each page is a request of its own,
  // bounded as a collected answer is. Fails, with the listing's prefix in the text, beyond
  // MAX_LISTING_ENTRIES entries or MAX_LISTING_PAGES pages, or when a continuation token comes a
  // second time (the store would send the same pages again); a truncated page without a token is
  // a "response error". delimiter: "/" for the catalogue, none for downloads.
  Result<ListObjectsResult> list_objects_v2(const std::string& prefix, const std::optional<std::string>& delimiter,
                                            std::stop_token stop = {}) const;
  // The whole object, streamed to the sink as it arrives. Retries (by the retry settings) happen
  // only before the body starts; a body that breaks off fails with the stream's own text. A stop
  // request ends the transfer at its next network wait. With a handle, the request (its attempts
  // included) runs on it instead of on a handle of its own.
  Result<void> get_object(const std::string& key, const ObjectBodySink& sink, std::stop_token stop = {},
                          RequestHandle* handle = nullptr) const;
  // The whole object in memory, at most max_bytes: a larger one (by its stated length, or once
  // more arrives) fails in its body without being read further. The request, attempts included,
  // ends within the configured bound for collected answers, as a listing does.
  std::expected<std::string, ObjectBytesError> get_object_bytes(const std::string& key, std::size_t max_bytes,
                                                                std::stop_token stop = {}) const;

  // Closes the pooled connections and drops the TLS sessions, for the end of the process while
  // curl and OpenSSL are still there; only once no request runs. Later requests, if any, make
  // connections of their own.
  void close_connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl
