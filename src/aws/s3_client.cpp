#include "aws/s3_client.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <unordered_set>

#include "aws/curl_share.h"
#include "aws/list_objects_xml.h"
#include "aws/retry.h"
#include "aws/s3_config.h"
#include "aws/s3_url.h"
#include "utils/curl_owners.h"
#include "utils/curl_request.h"
#include "utils/stoppable_wait.h"

namespace vl {

namespace {

// The most that one read of the socket takes in, and so the largest piece handed to a sink: the
// client holds no body bytes of its own, it hands on each piece as it arrives.
constexpr long RECEIVE_BUFFER_BYTES = 512L * 1024;

// Body failures of GetObject: the stream's own text follows.
constexpr std::string_view BODY_STREAM_FAILED = "response body stream failed: ";
// How much of an error answer is kept to find its code.
constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;
// The largest page of a listing read. A page holds at most 1,000 entries of at most 1,024 bytes of
// key each; even a key whose every byte is written as a 6-byte entity ("&quot;"), with the
// entry's other elements (date, tag, size, class: about 300 bytes), keeps a page under 6.5 MiB,
// and a real one, of short keys, is a few hundred KiB. Parsing takes about five times the page in
// memory, so what a hostile store can make one page hold stays near 45 MiB.
constexpr std::size_t MAX_LISTING_BODY = 8 * 1024 * 1024;
constexpr long MAX_CONNECTIONS = 32;

using Clock = std::chrono::steady_clock;

// What one attempt of a request ended with.
struct AttemptResult {
  enum class End { success, terminal, failed } end = End::success;
  Error terminal_error;    // End::terminal: the request's result, passed on unchanged
  AttemptFailure failure;  // End::failed: a client failure that may be tried again
};

// One attempt of a request on a renewed handle: what it has received so far, seen by its hooks.
class Attempt {
 public:
  Attempt(CURL* easy, const ObjectBodySink& sink, std::stop_token stop, const char* ca_file)
      : sink_(sink),
        request_(easy, {.on_head_end = [this] { return on_head_end(); },
                        .on_body = [this](std::string_view bytes) { return on_body(bytes); },
                        .on_progress = [this](curl_off_t) { return on_waiting(); }},
                 std::move(stop), ca_file) {}

  // For the options of the object store's requests.
  CURL* handle() const { return request_.handle(); }
  AttemptResult run(bool streamed);

 private:
  bool on_head_end();
  bool on_body(std::string_view bytes);
  bool on_waiting();

  bool successful_status() const { return request_.status() >= 200 && request_.status() < 300; }
  bool request_sent() const;
  bool start_body();
  AttemptResult classify(CURLcode code, bool streamed) const;

  const ObjectBodySink& sink_;
  bool started_ = false;
  std::optional<Error> sink_error_;
  std::string error_body_;
  CurlRequest request_;  // last: its hooks see the members above
};

bool is_construction_failure(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: return true;
    default: return false;
  }
}

// An answer came but could not be read as HTTP. libcurl reports some of these as failures that,
// before the request went out, would mean the request was not built: an answer without a status
// line or of an unknown HTTP version as an unsupported protocol (else an endpoint of another
// scheme), a header line longer than it takes in as running out of memory.
bool is_unreadable_answer(CURLcode code, bool request_sent) {
  if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_BAD_CONTENT_ENCODING) return true;
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  return request_sent && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_OUT_OF_MEMORY);
}

// A TLS failure that another attempt would meet again.
bool is_lasting_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return true;
    default: return false;
  }
}

AttemptResult terminal(std::string text) { return {AttemptResult::End::terminal, Error{std::move(text)}, {}}; }

AttemptResult failed(FailureKind kind, bool transient = false, long status = 0, std::string code = {}) {
  return {AttemptResult::End::failed, {}, AttemptFailure{kind, transient, status, std::move(code)}};
}

AttemptResult Attempt::run(bool streamed) {
  CURLcode code = request_.perform();
  if (code == CURLE_OK && successful_status() && !started_ && !start_body()) code = CURLE_WRITE_ERROR;
  return classify(code, streamed);
}

AttemptResult Attempt::classify(CURLcode code, bool streamed) const {
  if (sink_error_) return terminal(sink_error_->message);
  if (code == CURLE_OK) {
    if (successful_status()) return {};
    return failed(FailureKind::service, false, request_.status(), s3_error_code(error_body_));
  }
  if (request_.stop_requested()) return terminal(std::string(REQUEST_CANCELLED));
  const bool unreadable_answer = is_unreadable_answer(code, request_sent());
  if (is_construction_failure(code) && !unreadable_answer) return failed(FailureKind::construction);
  if (streamed && started_) return terminal(std::string(BODY_STREAM_FAILED) + request_.error_text(code));
  if (code == CURLE_OPERATION_TIMEDOUT) return failed(FailureKind::timeout);
  // The status came, the rest broke off: the service's answer decides.
  if (request_.status() >= 300) {
    return failed(FailureKind::service, true, request_.status(), s3_error_code(error_body_));
  }
  if (started_ || unreadable_answer) return failed(FailureKind::response, true);
  return failed(FailureKind::dispatch, !is_lasting_tls_failure(code));
}

bool Attempt::request_sent() const {
  long bytes = 0;
  curl_easy_getinfo(request_.handle(), CURLINFO_REQUEST_SIZE, &bytes);
  return bytes > 0;
}

// The caller receives the answer once its successful head is complete; from then on a failure
// belongs to the body stream.
bool Attempt::start_body() {
  started_ = true;
  curl_off_t length = -1;
  curl_easy_getinfo(request_.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!sink_.on_start) return true;
  auto started = sink_.on_start(length < 0 ? 0 : static_cast<std::int64_t>(length));
  if (!started) sink_error_ = std::move(started.error());
  return started.has_value();
}

// An interim head (100 Continue) or an error answer's is not the start of the body.
bool Attempt::on_head_end() { return started_ || !successful_status() || start_body(); }

// Between the request's going out and the answer's first byte, the sink's own work.
bool Attempt::on_waiting() {
  if (!sink_.on_waiting || started_ || request_.status() != 0 || !request_sent()) return true;
  if (auto done = sink_.on_waiting(); !done) {
    sink_error_ = std::move(done.error());
    return false;
  }
  return true;
}

bool Attempt::on_body(std::string_view bytes) {
  if (!started_) {
    if (!successful_status()) {
      // An error answer is kept as far as its code can stand; one that goes on ends the transfer,
      // so that an endless error body holds neither memory nor the request.
      const std::size_t room = MAX_ERROR_BODY - error_body_.size();
      error_body_.append(bytes.substr(0, room));
      return bytes.size() <= room;
    }
    if (!start_body()) return false;
  }
  if (!sink_.on_chunk || bytes.empty()) return true;
  if (auto taken = sink_.on_chunk(bytes); !taken) {
    sink_error_ = std::move(taken.error());
    return false;
  }
  return true;
}

long whole_seconds_at_least_one(std::chrono::milliseconds ms) {
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

}  // namespace

struct S3Client::RequestHandle::Easy {
  CurlEasy easy;
};

S3Client::RequestHandle::RequestHandle() = default;
S3Client::RequestHandle::~RequestHandle() = default;

struct S3Client::Impl {
  std::shared_ptr<const S3ClientConfig> config;
  std::unique_ptr<CurlShare> share = std::make_unique<CurlShare>();

  // `deadline`: when the whole request, attempts and back-off included, must be over; none for a
  // download, which only the rate floor bounds. `reused`: the caller's handle, else one of its own.
  Result<void> send(const std::string& url, const ObjectBodySink& sink, bool streamed,
                    std::optional<Clock::time_point> deadline, const std::stop_token& stop,
                    RequestHandle* reused = nullptr) const;
  // Sets the object store's options of a request on the handle, which is new or has just been reset.
  void set_up_request(CURL* e, const std::string& url, curl_slist* headers) const;
  // One page of a listing: the first, or the one that the token asks for.
  Result<ListObjectsResult> list_page(const std::string& prefix, const std::optional<std::string>& delimiter,
                                      const std::optional<std::string>& token, const std::stop_token& stop) const;
  Clock::time_point collected_deadline() const { return Clock::now() + config->collected_timeout; }
};

S3Client::S3Client(std::shared_ptr<const S3ClientConfig> config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

S3Client::~S3Client() = default;

void S3Client::close_connections() { impl_->share.reset(); }

Result<ListObjectsResult> S3Client::list_objects_v2(const std::string& prefix,
                                                    const std::optional<std::string>& delimiter,
                                                    std::stop_token stop) const {
  const auto does_not_end = [&prefix](const std::string& why) { return fail("The listing of " + prefix + " " + why); };
  ListObjectsResult listing;
  std::optional<std::string> token;
  // Tokens already sent, by their hash: a store that hands one back would send the same pages again.
  std::unordered_set<std::size_t> tokens_sent;
  for (int pages = 1;; ++pages) {
    auto page = impl_->list_page(prefix, delimiter, token, stop);
    if (!page) return page;
    std::ranges::move(page->keys, std::back_inserter(listing.keys));
    std::ranges::move(page->sizes, std::back_inserter(listing.sizes));
    std::ranges::move(page->common_prefixes, std::back_inserter(listing.common_prefixes));
    if (listing.keys.size() + listing.common_prefixes.size() > MAX_LISTING_ENTRIES) {
      return does_not_end("holds more than " + std::to_string(MAX_LISTING_ENTRIES) + " entries");
    }
    if (!page->is_truncated) return listing;
    if (!page->next_continuation_token || page->next_continuation_token->empty()) {
      return fail(std::string(S3_RESPONSE_ERROR));
    }
    if (pages == MAX_LISTING_PAGES) {
      return does_not_end("does not end within " + std::to_string(MAX_LISTING_PAGES) + " pages");
    }
    token = std::move(page->next_continuation_token);
    if (!tokens_sent.insert(std::hash<std::string>{}(*token)).second) {
      return does_not_end("does not end: its store sent a continuation token a second time");
    }
  }
}

Result<ListObjectsResult> S3Client::Impl::list_page(const std::string& prefix, const std::optional<std::string>& delimiter,
                                                    const std::optional<std::string>& token,
                                                    const std::stop_token& stop) const {
  std::string body;
  ObjectBodySink collect{
      .on_start = [&](std::int64_t) -> Result<void> {
        body.clear();
        return {};
      },
      .on_chunk = [&](std::string_view chunk) -> Result<void> {
        if (body.size() + chunk.size() > MAX_LISTING_BODY) return fail(std::string(S3_RESPONSE_ERROR));
        body.append(chunk);
        return {};
      },
  };
  auto sent = send(list_objects_url(*config, prefix, delimiter, token), collect, false, collected_deadline(), stop);
  if (!sent) return std::unexpected(sent.error());
  return parse_list_objects_v2(body);
}

Result<void> S3Client::get_object(const std::string& key, const ObjectBodySink& sink, std::stop_token stop,
                                  RequestHandle* handle) const {
  return impl_->send(object_url(*impl_->config, key), sink, true, std::nullopt, stop, handle);
}

std::expected<std::string, ObjectBytesError> S3Client::get_object_bytes(const std::string& key, std::size_t max_bytes,
                                                                         std::stop_token stop) const {
  const auto too_large = [max_bytes] {
    return fail(std::string(BODY_STREAM_FAILED) + "the object is larger than " + std::to_string(max_bytes) + " bytes");
  };
  std::string body;
  bool in_body = false;
  ObjectBodySink collect{
      .on_start = [&](std::int64_t length) -> Result<void> {
        in_body = true;
        if (static_cast<std::uint64_t>(length) > max_bytes) return too_large();
        return {};
      },
      .on_chunk = [&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > max_bytes - body.size()) return too_large();
        body.append(chunk);
        return {};
      },
  };
  auto sent = impl_->send(object_url(*impl_->config, key), collect, true, impl_->collected_deadline(), stop);
  if (!sent) return std::unexpected(ObjectBytesError{std::move(sent.error()), in_body});
  return body;
}

Result<void> S3Client::Impl::send(const std::string& url, const ObjectBodySink& sink, bool streamed,
                                  std::optional<Clock::time_point> deadline, const std::stop_token& stop,
                                  RequestHandle* reused) const {
  // Never an Authorization header, whatever the URL carries: every request is anonymous.
  CurlSlist headers(curl_slist_append(nullptr, "Authorization:"));
  std::optional<std::minstd_rand> jitter;
  RequestHandle own;
  RequestHandle& handle = reused ? *reused : own;
  if (!handle.easy_) handle.easy_ = std::make_unique<RequestHandle::Easy>();
  CurlEasy& easy = handle.easy_->easy;

  for (int attempt = 1;; ++attempt) {
    if (stop.stop_requested()) return fail(std::string(REQUEST_CANCELLED));
    if (!renew_curl_handle(easy)) return fail(std::string(S3_CONSTRUCTION_FAILURE));
    Attempt state(easy.get(), sink, stop, config->ca_file ? config->ca_file->c_str() : nullptr);
    set_up_request(state.handle(), url, headers.get());
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      const long left_ms = std::max<long>(1, static_cast<long>(left.count()));
      curl_easy_setopt(state.handle(), CURLOPT_TIMEOUT_MS, left_ms);
      curl_easy_setopt(state.handle(), CURLOPT_CONNECTTIMEOUT_MS,
                       std::min(left_ms, static_cast<long>(config->connect_timeout.count())));
    }

    const AttemptResult result = state.run(streamed);
    if (result.end == AttemptResult::End::success) return {};
    if (result.end == AttemptResult::End::terminal) return std::unexpected(result.terminal_error);

    if (attempt >= config->max_attempts || !should_retry(result.failure)) {
      return fail(std::string(failure_text(result.failure.kind)));
    }
    if (!jitter) jitter.emplace(std::random_device{}());
    const double random01 = std::uniform_real_distribution<double>(0.0, 1.0)(*jitter);
    const auto delay = retry_delay(result.failure, attempt, random01);
    // No attempt is begun that would start past the deadline: the last failure is the answer.
    if (deadline && Clock::now() + delay >= *deadline) return fail(std::string(failure_text(result.failure.kind)));
    if (!wait_unless_stopped(delay, stop)) return fail(std::string(REQUEST_CANCELLED));
  }
}

void S3Client::Impl::set_up_request(CURL* e, const std::string& url, curl_slist* headers) const {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // A reset keeps the handle's share: after close_connections a reused handle leaves it here.
  curl_easy_setopt(e, CURLOPT_SHARE, share ? share->get() : nullptr);
  // Keys are sent as they are: "." and ".." segments are not folded away.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, config->user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  // The shared cache counts the connections of every thread; room for all of them keeps them open.
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, MAX_CONNECTIONS);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config->connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, config->min_transfer_rate);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(config->stall_timeout));
}

}  // namespace vl
