// The fake web service runs in its own process: what a test sets through FakeService must reach
// the wire byte for byte, and what the launcher sent must come back the same way.
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vl {
namespace {

using test::FakeService;
using test::HttpResponse;

// Sends request to the service and returns every byte it answers until it closes the connection,
// `enough` bytes have come, or 5 s pass.
std::string over_the_wire(const FakeService& service, const std::string& request, std::size_t enough = SIZE_MAX) {
  const std::string base = service.base_url();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<long>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd poll_fd{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const long n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.size() >= enough) break;
    }
  }
  ::close(fd);
  return answer;
}

const std::string GET = "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(FakeServiceTest, TheTestsAnswersReachTheWireByteForByte) {
  struct Row {
    std::string name;
    HttpResponse answer;
    std::string wire;
  };
  const std::vector<Row> rows{
      {"raw bytes with NUL and a high byte", {.raw = std::string("HTTP/1.1 200 OK\r\nX: \x01\xff\0\r\n\r\n", 24)},
       std::string("HTTP/1.1 200 OK\r\nX: \x01\xff\0\r\n\r\n", 24)},
      {"header value with a high byte, body cut short",
       {.status = 401, .headers = {{"Set-Cookie", "session_id=\xfe"}}, .body = "0123456789", .cut_after = 2},
       "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: session_id=\xfe\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01"},
      {"chunked, then the connection closes as asked", {.body = "abc", .omit_content_length = true, .chunked = true},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"trickled body without a length", {.body = "xyz", .omit_content_length = true, .chunk_size = 1},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nxyz"},
      {"body repeated", {.status = 503, .body = std::string(8, 'r'), .cut_after = 3, .repeat_body = true}, ""},
  };
  FakeService service;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.answer("/p", row.answer);
    const std::string wire = over_the_wire(service, GET, row.answer.repeat_body ? 100 : SIZE_MAX);
    if (row.answer.repeat_body) {
      // Sent again and again until the service stops: only its start is fixed.
      EXPECT_TRUE(wire.starts_with("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 8\r\nConnection: close\r\n\r\nrrrrrr"));
      continue;
    }
    EXPECT_EQ(wire, row.wire);
  }
  service.restore("/p");
  EXPECT_TRUE(over_the_wire(service, "GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(FakeServiceTest, RequestsComeBackAsTheySentAndClearing) {
  FakeService service;
  const std::string body("\0\xff{\"a\":1}", 9);
  over_the_wire(service,
           "POST /api/log/usage?x=%41+b HTTP/1.1\r\nHost: x\r\nX-Odd:  v\xe9\r\nContent-Length: 9\r\nConnection: close\r\n\r\n" + body);
  const auto requests = service.requests_to(FakeService::USAGE_PATH);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/log/usage?x=%41+b");
  EXPECT_EQ(requests[0].query, "x=%41+b");
  EXPECT_EQ(requests[0].header("x-odd"), "v\xe9");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(service.usage_logs(), std::vector<nlohmann::json>{nlohmann::json(body)});
  service.clear_requests();
  EXPECT_TRUE(service.requests().empty());
}

TEST(FakeServiceTest, CodeAndSessionSetByTheTestAreTheOnesTheServiceTakes) {
  FakeService service;
  service.set_code("c+/&=1");
  service.set_session_id("s-2");
  const std::string answer = over_the_wire(service,
                                      "GET /api/auth/google/callback?code=c%2B%2F%26%3D1&redirect_uri=http%3A%2F%2Fh%2Fcb HTTP/1.1\r\n"
                                      "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 302 Found\r\nLocation: http://h/cb\r\nSet-Cookie: session_id=s-2; ")) << answer;
  const std::string me = over_the_wire(service, "GET /api/user/me HTTP/1.1\r\nHost: x\r\nCookie: session_id=s-2\r\nConnection: close\r\n\r\n");
  EXPECT_NE(me.find("\"email\":\"demo.user@example.com\""), std::string::npos) << me;
  EXPECT_TRUE(over_the_wire(service, "GET /api/auth/google/callback?code=demo-code HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 401 "));
}

}  // namespace
}  // namespace vl
