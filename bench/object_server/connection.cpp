#include "connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http_request.h"
#include "support/xml_text.h"
#include "listing.h"

namespace bench {

using vl::test::xml_escape;

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::uint64_t MAX_DISCARDED_BODY = 1 << 20;
constexpr std::size_t THROTTLED_PIECE_BYTES = 1024;

struct Answer {
  int status = 200;
  std::string headers;  // extra header lines, each ending in CRLF
  std::string body;     // XML answers; objects send their own bodies
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Not Implemented";
  }
}

Answer error_answer(int status, std::string_view code, std::string_view message) {
  return {status, "Content-Type: application/xml\r\n",
          std::string(R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>)") + std::string(code) + "</Code><Message>" +
              std::string(message) + "</Message></Error>"};
}

Answer xml_answer(std::string body) { return {200, "Content-Type: application/xml\r\n", std::move(body)}; }

std::string status_line_and_length(int status, std::uint64_t length, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  return head;
}

bool send_all(int socket, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    const auto sent = ::send(socket, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool sendfile_all(int socket, int file, std::uint64_t offset, std::uint64_t count) {
  auto at = static_cast<off_t>(offset);
  while (count > 0) {
    const auto sent = ::sendfile(socket, file, &at, count);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    count -= static_cast<std::uint64_t>(sent);
  }
  return true;
}

bool send_body(int socket, const StoredObject& object, std::uint64_t first, std::uint64_t count, LinkThrottle* link) {
  const auto piece_of = [&](std::uint64_t at, std::uint64_t n) {
    return object.file ? sendfile_all(socket, object.file.get(), at, n)
                       : send_all(socket, std::string_view(object.bytes).substr(at, n));
  };
  if (!link) return piece_of(first, count);
  for (std::uint64_t at = first, end = first + count; at < end;) {
    const auto n = std::min<std::uint64_t>(THROTTLED_PIECE_BYTES, end - at);
    std::this_thread::sleep_until(link->reserve(n));
    if (!piece_of(at, n)) return false;
    at += n;
  }
  return true;
}

bool send_answer(int socket, const Answer& answer, bool head_only, bool keep_alive) {
  std::string head = status_line_and_length(answer.status, answer.body.size(), keep_alive) + answer.headers + "\r\n";
  if (!head_only) head += answer.body;
  return send_all(socket, head);
}

// GetObject and HeadObject, with one byte range at most.
bool send_object(int socket, const Request& request, const StoredObject& object, LinkThrottle* link) {
  const bool head_only = request.method == "HEAD";
  const RangeAnswer range = answer_range(request.range, object.size);
  if (range.kind == RangeAnswer::Kind::unsatisfiable) {
    Answer answer = error_answer(416, "InvalidRange", "The requested range is not satisfiable");
    answer.headers += "Content-Range: bytes */" + std::to_string(object.size) + "\r\n";
    return send_answer(socket, answer, head_only, request.keep_alive);
  }
  const bool partial = range.kind == RangeAnswer::Kind::partial;
  const std::uint64_t first = partial ? range.first : 0;
  const std::uint64_t count = partial ? range.last - range.first + 1 : object.size;
  std::string head = status_line_and_length(partial ? 206 : 200, count, request.keep_alive);
  head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
  head += "ETag: \"" + object.etag + "\"\r\nLast-Modified: " + object.http_date + "\r\n";
  if (partial) {
    head += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
            std::to_string(object.size) + "\r\n";
  }
  head += "\r\n";
  if (head_only || count == 0) return send_all(socket, head);
  return send_all(socket, head, MSG_MORE) && send_body(socket, object, first, count, link);
}

std::optional<std::size_t> parse_max_keys(const std::optional<std::string>& text) {
  if (!text) return MAX_KEYS_PER_PAGE;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return std::min(value, MAX_KEYS_PER_PAGE);
}

Answer list_objects(std::string_view bucket_name, const Bucket& bucket, const Request& request) {
  ListQuery query;
  query.version = request.param("list-type") == "2" ? 2 : 1;
  query.prefix = request.param("prefix").value_or("");
  query.delimiter = request.param("delimiter").value_or("");
  query.marker = request.param("marker").value_or("");
  query.continuation_token = request.param("continuation-token").value_or("");
  query.start_after = request.param("start-after").value_or("");
  query.url_encoding = request.param("encoding-type") == "url";
  const auto max_keys = parse_max_keys(request.param("max-keys"));
  if (!max_keys) return error_answer(400, "InvalidArgument", "max-keys is not a number");
  query.max_keys = *max_keys;
  const ListPage page = list_page(bucket, query.prefix, query.delimiter, query.after(), query.max_keys);
  return xml_answer(list_bucket_xml(bucket_name, query, page));
}

Answer list_buckets(const Buckets& buckets) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><ListAllMyBucketsResult><Owner><ID>bench</ID></Owner><Buckets>)";
  for (const auto& [name, bucket] : buckets)
    xml += "<Bucket><Name>" + xml_escape(name) + "</Name><CreationDate>2000-01-01T00:00:00.000Z</CreationDate></Bucket>";
  return xml_answer(xml + "</Buckets></ListAllMyBucketsResult>");
}

// Path-style addressing: /BUCKET/KEY. Read-only: every request that would change something is refused.
bool answer(int socket, const Request& request, const ServeContext& context) {
  const bool head_only = request.method == "HEAD";
  const auto reply = [&](const Answer& a) { return send_answer(socket, a, head_only, request.keep_alive); };
  if (request.method != "GET" && !head_only) {
    return reply(error_answer(405, "MethodNotAllowed", "This server only reads"));
  }
  const std::string_view path = std::string_view(request.path).substr(1);
  if (path.empty()) return reply(list_buckets(context.buckets));
  const auto slash = path.find('/');
  const std::string_view bucket_name = path.substr(0, slash);
  const std::string_view key = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  const auto bucket = context.buckets.find(bucket_name);
  if (bucket == context.buckets.end()) return reply(error_answer(404, "NoSuchBucket", "The bucket does not exist"));

  if (key.empty()) {
    if (head_only) return reply(Answer{});
    if (request.param("location")) {
      return reply(xml_answer(R"(<?xml version="1.0" encoding="UTF-8"?><LocationConstraint/>)"));
    }
    for (const char* unsupported : {"uploads", "versioning", "versions", "acl", "policy", "tagging", "lifecycle"})
      if (request.param(unsupported)) return reply(error_answer(501, "NotImplemented", "Not served here"));
    return reply(list_objects(bucket->first, bucket->second, request));
  }
  const StoredObject* object = find_object(bucket->second, key);
  if (!object) return reply(error_answer(404, "NoSuchKey", "The specified key does not exist."));
  return send_object(socket, request, *object, context.link);
}

// Drops a request body the server has no use for; false when it is too large to bother.
bool discard_body(int socket, std::string& pending, std::uint64_t length) {
  if (length > MAX_DISCARDED_BODY) return false;
  while (pending.size() < length) {
    char block[16 * 1024];
    const auto got = ::recv(socket, block, sizeof block, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending.append(block, static_cast<std::size_t>(got));
  }
  pending.erase(0, length);
  return true;
}

}  // namespace

std::chrono::steady_clock::time_point LinkThrottle::reserve(std::size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const auto start = std::max(now, free_at_);
  free_at_ = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(bytes) / bytes_per_second_));
  return start;
}

void serve_connection(int socket, const ServeContext& context) {
  std::string pending;  // received bytes not yet used
  for (;;) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > MAX_HEAD_BYTES) return;
      char block[16 * 1024];
      const auto got = ::recv(socket, block, sizeof block, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // closed, failed, shut down or idle too long
      pending.append(block, static_cast<std::size_t>(got));
    }
    auto request = parse_request_head(std::string_view(pending).substr(0, head_end));
    pending.erase(0, head_end + 4);
    if (!request) {
      send_answer(socket, error_answer(400, "BadRequest", request.error().message), false, false);
      return;
    }
    if (request->chunked) {
      send_answer(socket, error_answer(501, "NotImplemented", "Chunked request bodies are not read"), false, false);
      return;
    }
    if (!discard_body(socket, pending, request->content_length)) return;
    if (!answer(socket, *request, context) || !request->keep_alive) return;
  }
}

}  // namespace bench
