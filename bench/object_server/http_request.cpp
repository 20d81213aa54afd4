#include "http_request.h"

#include <algorithm>
#include <charconv>

#include "utils/percent_encoding.h"
#include "utils/text.h"

namespace bench {

namespace {

std::string decode_query_part(std::string_view part) {
  std::string text(part);
  std::replace(text.begin(), text.end(), '+', ' ');
  return vl::percent_decode(text);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> Request::param(std::string_view name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

vl::Result<Request> parse_request_head(std::string_view head) {
  Request request;
  auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || second_space == first_space) return vl::fail("bad request line");
  request.method = request_line.substr(0, first_space);
  const std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);
  if (!version.starts_with("HTTP/1.") || target.empty() || target.front() != '/') return vl::fail("bad request line");
  request.keep_alive = version != "HTTP/1.0";

  const auto question = target.find('?');
  request.path = vl::percent_decode(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const auto equals = pair.find('=');
      if (!pair.empty()) {
        request.query.emplace_back(decode_query_part(pair.substr(0, equals)),
                                   equals == std::string_view::npos ? "" : decode_query_part(pair.substr(equals + 1)));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = vl::trim(line.substr(0, colon));
    const std::string_view value = vl::trim(line.substr(colon + 1));
    if (vl::equals_ignoring_ascii_case(name, "range")) {
      request.range = value;
    } else if (vl::equals_ignoring_ascii_case(name, "connection")) {
      if (vl::equals_ignoring_ascii_case(value, "close")) request.keep_alive = false;
      if (vl::equals_ignoring_ascii_case(value, "keep-alive")) request.keep_alive = true;
    } else if (vl::equals_ignoring_ascii_case(name, "content-length")) {
      const auto length = parse_number(value);
      if (!length) return vl::fail("bad content length");
      request.content_length = *length;
    } else if (vl::equals_ignoring_ascii_case(name, "transfer-encoding")) {
      request.chunked = !vl::equals_ignoring_ascii_case(value, "identity");
    }
  }
  return request;
}

RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view UNIT = "bytes=";
  if (!header.starts_with(UNIT) || header.find(',') != std::string_view::npos) return {};
  const std::string_view spec = header.substr(UNIT.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first = parse_number(spec.substr(0, dash));
  const auto last = parse_number(spec.substr(dash + 1));
  using Kind = RangeAnswer::Kind;
  if (!first) {  // the final n bytes
    if (!last) return {};
    if (*last == 0 || size == 0) return {Kind::unsatisfiable};
    return {Kind::partial, size - std::min(*last, size), size - 1};
  }
  if (spec.substr(dash + 1).empty()) {
    if (*first >= size) return {Kind::unsatisfiable};
    return {Kind::partial, *first, size - 1};
  }
  if (!last || *last < *first) return {};
  if (*first >= size) return {Kind::unsatisfiable};
  return {Kind::partial, *first, std::min(*last, size - 1)};
}

}  // namespace bench
