/*
 * Exercises the server through real loopback connections, using Fetch as the client. Most tests
 * start an EchoServer on a free port and compare what comes back with what its handler produces;
 * the others check start-up failure and address parsing. The echoed method and path show what the
 * handler received.
 */
#include "platform/http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/http/client.h"
#include "tests/support/slow_clients.h"

namespace cr::http {
namespace {

// Uses the numeric address because Fetch does not resolve names.
std::string Local(const Server& server) { return fmt::format("127.0.0.1:{}", server.port()); }

// Echoes the method and path, and answers 404 for "/missing".
std::unique_ptr<Server> EchoServer() {
  // Port 0 lets the system choose, so tests running side by side do not compete for a port.
  auto [server, err] = Server::Start("127.0.0.1:0", [](const Request& r) {
    if (r.path == "/missing") return Response{404, "text/plain; charset=utf-8", "none\n"};
    return Response{200, "text/x-test", fmt::format("{} {}", r.method, r.path)};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  // The move is needed: server is a structured binding, which a return statement does not move by
  // itself, and a unique_ptr cannot be copied.
  return std::move(server);
}

TEST(Server, AnswersGetAndHeadAndRefusesOtherMethods) {
  const auto server = EchoServer();
  ASSERT_TRUE(server);
  ASSERT_GT(server->port(), 0);
  // The length is that of the body a GET would carry. "GET /metrics" has 12 bytes; HEAD expects
  // 13, because the handler echoes "HEAD /metrics" and only the header reaches the client. The
  // first target's query is missing from the echo, as the path excludes it.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* length;
  } cases[] = {
      {"GET", "/metrics?x=1", 200, "GET /metrics", "12"},
      {"HEAD", "/metrics", 200, "", "13"},  // HEAD: the headers of the answer, no body
      {"GET", "/missing", 404, "none\n", "5"},
      {"POST", "/metrics", 405, "only GET and HEAD\n", "18"},
      {"DELETE", "/", 405, "only GET and HEAD\n", "18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    auto [reply, err] = Fetch(Local(*server), c.method, c.target);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // The lower-case name also checks that HeaderValue ignores case.
    EXPECT_EQ(HeaderValue(reply, "content-length"), c.length);
    EXPECT_EQ(HeaderValue(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(HeaderValue(reply, "Allow"), c.status == 405 ? "GET, HEAD" : "");
  }
  EXPECT_EQ(HeaderValue(Fetch(Local(*server), "GET", "/").value, "Content-Type"), "text/x-test");
}

TEST(Server, TakenPortFailsWithTheCause) {
  const auto first = EchoServer();
  ASSERT_TRUE(first);
  // Asks for the port that the first server still holds, so binding must fail.
  auto [second, err] = Server::Start(Local(*first), [](const Request&) { return Response{}; });
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(err.message().find(fmt::format("cannot listen on {}", Local(*first))),
            std::string::npos)
      << err.message();
  // This text comes from the library's own message, so it also shows that Log captured the cause
  // and Start passed it on.
  EXPECT_NE(err.message().find("in use"), std::string::npos) << err.message();
  // The first server still answers.
  EXPECT_EQ(Fetch(Local(*first), "GET", "/").value.status, 200);
}

// 2,000 connections that are idle or drip their headers hold no thread each: a probe still gets its
// answer within a second, every time, while they stay connected.
TEST(Server, AnswersProbesWhileSlowClientsHoldConnections) {
  const auto server = EchoServer();
  ASSERT_TRUE(server);
  // 2,000 connections are far more than the server's 4 threads but below its limit of 10,000, so
  // none should be turned away.
  auto [flood, err] = testing::SlowClients::Open(
      Local(*server), 2000, std::chrono::milliseconds(500), std::chrono::seconds(30));
  ASSERT_TRUE(err.ok()) << err.message();
  for (int probe = 0; probe < 6; ++probe) {
    SCOPED_TRACE(probe);
    // The one-second timeout is the actual check: it covers connecting, sending and receiving, and
    // Fetch fails once it passes.
    auto [reply, fetch_err] =
        Fetch(Local(*server), "GET", "/healthz", std::chrono::milliseconds(1000));
    ASSERT_TRUE(fetch_err.ok()) << fetch_err.message();
    EXPECT_EQ(reply.body, "GET /healthz");
  }
  // The flood was still there while the probes were answered.
  EXPECT_GE(flood->StillOpen(), 1900);
}

// Covers both ends of the port range, an empty host, a name, and each kind of rejection.
TEST(ResolveListenAddress, Forms) {
  struct Case {
    const char* address;
    const char* resolved;  // empty: fails
    const char* fault;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464", ""},
      {":9464", "0.0.0.0:9464", ""},
      {"localhost:0", "127.0.0.1:0", ""},
      {"0.0.0.0:65535", "0.0.0.0:65535", ""},
      {"127.0.0.1", "", "expected host:port"},
      {"127.0.0.1:", "", "the port is not a number"},
      {"127.0.0.1:65536", "", "the port is not a number"},
      {"127.0.0.1:-1", "", "the port is not a number"},
      {"127.0.0.1:80x", "", "the port is not a number"},
      {"999.1.1.1:80", "", "does not resolve"},
      {"no-such-host.invalid:80", "", "does not resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto [resolved, err] = ResolveListenAddress(c.address);
    // On failure the value is an empty string, which is what those cases list.
    EXPECT_EQ(resolved, c.resolved);
    if (*c.fault == '\0') {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      // The message must state the fault and quote the address as given, so that a user can find
      // the bad setting.
      EXPECT_NE(err.message().find(c.fault), std::string::npos) << err.message();
      EXPECT_NE(err.message().find(c.address), std::string::npos) << err.message();
    }
  }
}

}  // namespace
}  // namespace cr::http
