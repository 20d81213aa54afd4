// The bench object server's own logic: listing pages, range answers, request heads, and one
// connection answering several requests in a row.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "http_request.h"
#include "listing.h"

namespace bench {
namespace {

Bucket bucket_of(const std::vector<std::string>& keys, const std::string& body = "abcd") {
  Bucket bucket;
  for (const auto& key : keys) {
    StoredObject object;
    object.key = key;
    object.size = body.size();
    object.bytes = body;
    object.etag = "e";
    bucket.push_back(std::move(object));
  }
  return bucket;
}

struct PagingCase {
  const char* name;
  std::vector<std::string> keys;  // sorted
  std::string prefix, delimiter, start_after;
  std::size_t max_keys;
  std::vector<std::string> entries;  // keys and common prefixes over all pages, in order
  std::size_t pages;
};

TEST(ListingTest, PagesTogetherListEveryEntryOnceAndOnlyTheLastIsComplete) {
  const std::vector<PagingCase> cases = {
      {"pages of two", {"a", "b/1", "b/2", "c", "d"}, "", "", "", 2, {"a", "b/1", "b/2", "c", "d"}, 3},
      {"exactly one full page", {"a", "b"}, "", "", "", 2, {"a", "b"}, 1},
      {"common prefixes across pages", {"a/1", "a/2", "b/1", "c"}, "", "/", "", 1, {"a/", "b/", "c"}, 3},
      {"a page ends on a common prefix", {"a", "b/1", "b/2", "b/3", "c"}, "", "/", "", 2, {"a", "b/", "c"}, 2},
      {"prefix keeps what is below it", {"p/x", "p/y/z", "p0", "q"}, "p/", "/", "", 1000, {"p/x", "p/y/"}, 1},
      {"start after a name between keys", {"a", "b", "c"}, "", "", "a0", 1000, {"b", "c"}, 1},
      {"nothing below the prefix", {"a", "b"}, "z/", "/", "", 1000, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bucket bucket = bucket_of(c.keys);
    std::vector<std::string> entries;
    std::string after = c.start_after;
    std::size_t pages = 0;
    for (;;) {
      const ListPage page = list_page(bucket, c.prefix, c.delimiter, after, c.max_keys);
      ++pages;
      ASSERT_LE(page.contents.size() + page.common_prefixes.size(), c.max_keys);
      // Keys and common prefixes interleave in byte order.
      std::vector<std::string> names;
      for (const auto* object : page.contents) names.push_back(object->key);
      names.insert(names.end(), page.common_prefixes.begin(), page.common_prefixes.end());
      std::sort(names.begin(), names.end());
      entries.insert(entries.end(), names.begin(), names.end());
      if (!page.truncated) break;
      ASSERT_LT(pages, 10u);
      after = page.last_entry;
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(pages, c.pages);
  }
}

TEST(ListingTest, XmlEscapesNamesOrPercentEncodesThemOnRequestAndNamesTheNextPage) {
  const Bucket bucket = bucket_of({"x y&z+", "zz"});
  ListQuery query;
  query.max_keys = 1;
  const ListPage page = list_page(bucket, "", "", "", 1);

  const std::string plain = list_bucket_xml("b", query, page);
  EXPECT_NE(plain.find("<Key>x y&amp;z+</Key>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<KeyCount>1</KeyCount><IsTruncated>true</IsTruncated>"
                       "<NextContinuationToken>x y&amp;z+</NextContinuationToken>"),
            std::string::npos)
      << plain;

  query.url_encoding = true;
  query.version = 1;
  const std::string encoded = list_bucket_xml("b", query, page);
  EXPECT_NE(encoded.find("<Key>x%20y%26z%2B</Key>"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("<NextMarker>x%20y%26z%2B</NextMarker>"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("KeyCount"), std::string::npos) << encoded;
}

TEST(RangeTest, OneRangeIsServedAndAnythingElseGetsTheWholeBody) {
  using Kind = RangeAnswer::Kind;
  struct Case {
    const char* header;
    Kind kind;
    std::uint64_t first, last;
  };
  const std::vector<Case> cases = {
      {"", Kind::whole, 0, 0},
      {"bytes=0-99", Kind::partial, 0, 99},
      {"bytes=900-", Kind::partial, 900, 999},
      {"bytes=-100", Kind::partial, 900, 999},
      {"bytes=-5000", Kind::partial, 0, 999},
      {"bytes=990-5000", Kind::partial, 990, 999},
      {"bytes=1000-", Kind::unsatisfiable, 0, 0},
      {"bytes=1000-1001", Kind::unsatisfiable, 0, 0},
      {"bytes=5-1", Kind::whole, 0, 0},
      {"bytes=0-1,5-6", Kind::whole, 0, 0},
      {"items=0-1", Kind::whole, 0, 0},
      {"bytes=a-b", Kind::whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const RangeAnswer answer = answer_range(c.header, 1000);
    EXPECT_EQ(answer.kind, c.kind);
    if (c.kind == Kind::partial) {
      EXPECT_EQ(answer.first, c.first);
      EXPECT_EQ(answer.last, c.last);
    }
  }
}

TEST(RequestHeadTest, DecodesPathAndQueryAndReadsTheHeadersThatMatter) {
  auto request = parse_request_head(
      "GET /bucket/a%20b?list-type=2&prefix=many%2Fx+y&fetch-owner HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nrange:  bytes=1-2 \r\nCONNECTION: close\r\nContent-Length: 7");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->path, "/bucket/a b");
  EXPECT_EQ(request->param("prefix"), "many/x y");
  EXPECT_EQ(request->param("fetch-owner"), "");
  EXPECT_EQ(request->param("marker"), std::nullopt);
  EXPECT_EQ(request->range, "bytes=1-2");
  EXPECT_FALSE(request->keep_alive);
  EXPECT_EQ(request->content_length, 7u);

  EXPECT_FALSE(parse_request_head("GET /b HTTP/1.0")->keep_alive);
  EXPECT_FALSE(parse_request_head("GET b HTTP/1.1").has_value());
  EXPECT_FALSE(parse_request_head("GET /b HTTP/1.1\r\nContent-Length: x").has_value());
}

TEST(ConnectionTest, AnswersRequestsInARowOnOneConnectionWithoutStrayBodyBytes) {
  Buckets buckets;
  buckets.emplace("b", bucket_of({"k"}, "0123456789"));
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  vl::UniqueFd client(ends[0]), server(ends[1]);
  const std::string requests =
      "HEAD /b/k HTTP/1.1\r\n\r\n"
      "GET /b/missing HTTP/1.1\r\n\r\n"
      "GET /b/k HTTP/1.1\r\nRange: bytes=2-4\r\n\r\n"
      "PUT /b/k HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b/k HTTP/1.1\r\nConnection: close\r\n\r\n"
      "GET /b/k HTTP/1.1\r\n\r\n";  // after the close: never answered
  ASSERT_EQ(::send(client.get(), requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  const ServeContext context{buckets};
  std::jthread serving([&] {
    serve_connection(server.get(), context);
    ::shutdown(server.get(), SHUT_RDWR);
  });
  std::string answers;
  char block[4096];
  for (ssize_t got; (got = ::recv(client.get(), block, sizeof block, 0)) > 0;) answers.append(block, got);

  std::vector<std::string> status_lines;
  for (std::size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
    status_lines.push_back(answers.substr(at, answers.find("\r\n", at) - at));
  EXPECT_EQ(status_lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                    "HTTP/1.1 206 Partial Content", "HTTP/1.1 405 Method Not Allowed",
                                                    "HTTP/1.1 200 OK"}))
      << answers;
  EXPECT_NE(answers.find("Content-Length: 10\r\n"), std::string::npos);  // HEAD states the length, sends no body
  EXPECT_NE(answers.find("Content-Range: bytes 2-4/10\r\n\r\n234HTTP/1.1 405"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("0123456789")) << answers;
}

}  // namespace
}  // namespace bench
