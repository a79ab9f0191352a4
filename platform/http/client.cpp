/*
 * Sends one request over a fresh non-blocking socket and splits what comes back into status,
 * header lines and body. Fetch parses the address, connects, sends and receives in that order, and
 * before each step that could block it calls WaitFor with the same deadline, so the timeout bounds
 * the whole exchange. HeaderValue later searches the header text that Fetch stored in the Reply.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/base/fd.h"

namespace cr::http {
namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only, whatever the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.3 ms left polls for 1 ms instead of counting as expired. The time left is
    // computed anew on each pass, so a signal that interrupts poll does not extend the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Result<Reply> Fetch(std::string_view address, std::string_view method, std::string_view target,
                    std::chrono::milliseconds timeout) {
  auto fail = [&](std::string_view what) {
    return Result<Reply>{{},
                         Error(fmt::format("{} http://{}{}: {}", method, address, target, what))};
  };
  const auto deadline = Clock::now() + timeout;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("expected host:port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const std::string host(address.substr(0, colon));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("not an IPv4 address");
  const std::string_view port_text = address.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be consumed: "80x" stops at the x, and "65536" does not fit 16 bits.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return fail("bad port");
  addr.sin_port = htons(port);

  const Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(std::strerror(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(std::strerror(errno));
    if (!WaitFor(sock.get(), POLLOUT, deadline)) return fail("connect timed out");
    // Writable means only that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(std::strerror(soerr));
  }
  const std::string request = fmt::format("{} {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                          method, target, address);
  for (std::size_t sent = 0; sent < request.size();) {
    if (!WaitFor(sock.get(), POLLOUT, deadline)) return fail("send timed out");
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. A send may take only part of the request, so the loop resumes at
    // the first unsent byte.
    const ssize_t n =
        ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(std::strerror(errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    if (!WaitFor(sock.get(), POLLIN, deadline)) return fail("reply timed out");
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = raw.find("\r\n\r\n");
  int status = 0;
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0 ||
      std::sscanf(raw.c_str(), "HTTP/%*s %d", &status) != 1) {
    return fail("not an HTTP reply");
  }
  const std::size_t first_end = raw.find("\r\n");
  Reply reply;
  reply.status = status;
  // The length keeps the last header's line end. In "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" first_end is
  // 15 and head_end is 21, so 6 bytes from 17 are taken: "A: b\r\n". With no headers both
  // positions are equal and the result is empty.
  reply.headers = raw.substr(first_end + 2, head_end + 2 - (first_end + 2));
  reply.body = raw.substr(head_end + 4);
  return {std::move(reply), Error()};
}

// The first matching line wins. Spaces before the value are dropped, those after it are kept.
std::string HeaderValue(const Reply& reply, std::string_view name) {
  std::string_view rest = reply.headers;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualNoCase(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace cr::http
