/*
 * Runs a libmicrohttpd daemon whose threads pass requests to one shared handler. Start resolves
 * the address, builds the Server, and gives the library pointers to its handler and to the Server
 * itself, which must therefore outlive the daemon. For each request Access turns the handler's
 * Response into a library response and queues it. Log keeps the library's first message, which
 * Start reads back if the daemon does not come up.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>

namespace cr::http {
namespace {

// Per-connection memory for the request's headers and the answer's; a probe, a scraper or a
// browser needs a few KiB.
constexpr std::size_t kConnectionMemory = 16 * 1024;

// The library's request callback; the first argument is the handler_ pointer that Start
// registered. It queues an answer at once and never reads an upload, so a POST gets its 405
// without its body being consumed.
enum MHD_Result Access(void* handler, MHD_Connection* connection, const char* url,
                       const char* method, const char* /*version*/, const char* /*upload*/,
                       std::size_t* /*upload_size*/, void** /*request*/) {
  const std::string_view verb = method;
  Response response;
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    response = {405, "text/plain; charset=utf-8", "only GET and HEAD\n"};
  } else {
    // For HEAD the library sends the headers of the answer, its length included, and no body.
    response = (*static_cast<const Handler*>(handler))({verb, url != nullptr ? url : "/"});
  }
  // The body is copied because response is a local that is gone when this function returns, while
  // the library may still be sending.
  MHD_Response* answer = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                                         MHD_RESPMEM_MUST_COPY);
  if (answer == nullptr) return MHD_NO;
  MHD_add_response_header(answer, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  MHD_add_response_header(answer, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (response.status == 405) MHD_add_response_header(answer, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  MHD_add_response_header(answer, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
  // Drops this function's reference; a queued response stays alive through the library's own.
  MHD_destroy_response(answer);
  return queued;
}

}  // namespace

// Start relies on the result being a numeric IPv4 address, a colon and a checked port.
Result<std::string> ResolveListenAddress(std::string_view address) {
  auto fail = [&](std::string_view what) {
    return Result<std::string>{{}, Error(fmt::format("listen address \"{}\": {}", address, what))};
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("expected host:port");
  const std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Reading into an int lets "-1" and "65536" parse and then fail the range check, while "80x"
  // fails because parsing stops before the x.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("the port is not a number from 0 to 65535");
  }
  if (host.empty()) return {fmt::format("0.0.0.0:{}", port), Error()};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The hints restrict the answer to IPv4, which makes the sockaddr_in cast below valid. If a name
  // has several addresses, the first is used.
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(fmt::format("the host does not resolve to an IPv4 address ({})", gai_strerror(rc)));
  }
  char text[INET_ADDRSTRLEN] = "";
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return {fmt::format("{}:{}", text, port), Error()};
}

// Messages longer than 511 bytes are cut. Trailing line ends are removed so that the error Start
// builds stays on one line.
void Server::Log(void* self, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  auto* server = static_cast<Server*>(self);
  // The daemon's threads may log at the same time.
  const MutexLock lock(server->mu_);
  if (server->first_message_.empty()) server->first_message_ = message;
}

Result<std::unique_ptr<Server>> Server::Start(std::string_view address, Handler handler) {
  auto [listen, err] = ResolveListenAddress(address);
  if (!err.ok()) return {nullptr, err};
  const std::size_t colon = listen.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr);
  // The conversion cannot throw or overflow, as ResolveListenAddress has already checked the port.
  const auto port = static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1)));
  addr.sin_port = htons(port);

  // Created before the daemon because the library stores addresses inside it. They stay valid when
  // the unique_ptr is moved to the caller, since the object itself does not move.
  std::unique_ptr<Server> server(new Server(std::move(handler)));
  // An internal thread pool on epoll: each thread waits on its own epoll set for the listener and
  // its share of the connections. The address is the socket's; the port given beside it only
  // names it in the library's messages.
  server->daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, port, nullptr, nullptr, &Access,
      const_cast<Handler*>(&server->handler_),
      // The logger first, so that no message of the library reaches standard error.
      MHD_OPTION_EXTERNAL_LOGGER, &Server::Log, server.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_THREAD_POOL_SIZE, kThreads,
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    const MutexLock lock(server->mu_);
    const std::string cause =
        server->first_message_.empty() ? "the server did not start" : server->first_message_;
    // Names the address as the caller wrote it, not its resolved form.
    return {nullptr, Error(fmt::format("cannot listen on {}: {}", address, cause))};
  }
  // Asks for the port actually bound, which differs from the requested one when that was 0.
  if (const MHD_DaemonInfo* info =
          MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT)) {
    server->port_ = info->port;
  }
  return {std::move(server), Error()};
}

// Stopping the daemon here, before the members are destroyed, ensures that no thread still uses
// handler_, mu_ or first_message_. After a failed start daemon_ is null and there is nothing to
// stop.
Server::~Server() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace cr::http
