#include "platform/http/server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

namespace cr::http {
namespace {

// Enough for a scraper, a browser and a probe at once; each connection holds a thread while open.
constexpr char kThreads[] = "4";
constexpr char kRequestTimeoutMs[] = "10000";

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return status >= 500 ? "Server Error" : "Status";
  }
}

}  // namespace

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
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("the port is not a number from 0 to 65535");
  }
  if (host.empty()) return {fmt::format("0.0.0.0:{}", port), Error()};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(fmt::format("the host does not resolve to an IPv4 address ({})", gai_strerror(rc)));
  }
  char text[INET_ADDRSTRLEN] = "";
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return {fmt::format("{}:{}", text, port), Error()};
}

Result<std::unique_ptr<Server>> Server::Start(std::string_view address, Handler handler) {
  auto [listen, err] = ResolveListenAddress(address);
  if (!err.ok()) return {nullptr, err};
  InitLibrary();
  std::unique_ptr<Server> server(new Server(std::move(handler)));
  mg_callbacks callbacks{};
  // The library's own messages stay out of the service's output; a start-up failure names the
  // first of them.
  callbacks.log_message = [](const mg_connection* conn, const char* message) {
    if (auto* self = static_cast<Server*>(mg_get_user_data(mg_get_context(conn)))) {
      const std::lock_guard lock(self->mu_);
      if (self->first_message_.empty()) self->first_message_ = message;
    }
    return 1;
  };
  const char* options[] = {"listening_ports",    listen.c_str(),    "num_threads", kThreads,
                           "request_timeout_ms", kRequestTimeoutMs, nullptr};
  mg_init_data init{&callbacks, server.get(), options};
  char text[256] = "";
  unsigned code = 0;
  mg_error_data error{&code, text, sizeof text};
  server->ctx_ = mg_start2(&init, &error);
  if (server->ctx_ == nullptr) {
    const std::lock_guard lock(server->mu_);
    const std::string cause = server->first_message_.empty() ? text : server->first_message_;
    return {nullptr, Error(fmt::format("cannot listen on {}: {}", address, cause))};
  }
  mg_server_port ports[1];
  if (mg_get_server_ports(server->ctx_, 1, ports) == 1) server->port_ = ports[0].port;
  mg_set_request_handler(server->ctx_, "/", &Server::Serve, server.get());
  return {std::move(server), Error()};
}

Server::~Server() {
  if (ctx_ != nullptr) mg_stop(ctx_);
}

int Server::Serve(mg_connection* conn, void* self) {
  const mg_request_info* info = mg_get_request_info(conn);
  const std::string_view method = info->request_method;
  const bool head = method == "HEAD";
  Response response;
  if (method != "GET" && !head) {
    response = {405, "text/plain; charset=utf-8", "only GET and HEAD\n"};
  } else {
    response = static_cast<Server*>(self)->handler_(
        {method, info->local_uri != nullptr ? info->local_uri : "/"});
  }
  const std::string headers = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "{}Connection: close\r\n\r\n",
      response.status, ReasonPhrase(response.status), response.content_type, response.body.size(),
      response.status == 405 ? "Allow: GET, HEAD\r\n" : "");
  mg_write(conn, headers.data(), headers.size());
  if (!head) mg_write(conn, response.body.data(), response.body.size());
  return response.status;
}

}  // namespace cr::http
