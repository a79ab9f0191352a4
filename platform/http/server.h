#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"

struct MHD_Daemon;

// A small HTTP/1.1 server for read-only endpoints, on libmicrohttpd.
namespace cr::http {

struct Request {
  std::string_view method;  // "GET" or "HEAD"; other methods never reach the handler
  std::string_view path;    // the path without its query, e.g. "/metrics"
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Answers one request. Called on the server's own threads, several at once.
using Handler = std::function<Response(const Request&)>;

// Serves every request with one handler: GET as the handler answers, HEAD with the same status
// and headers and no body, any other method 405 with "Allow: GET, HEAD". Responses are not cached
// ("Cache-Control: no-store") and the connection is closed after each.
//
// Connections wait in event loops (kThreads threads, each with its epoll set), not on a thread
// each: slow or idle clients, up to kConnectionLimit at once, hold none of them, so other requests
// are answered meanwhile; a connection that sends nothing for kIdleTimeout is closed. The handler
// runs on a loop's thread, so it should answer promptly.
// Thread safety: port() may be called from any thread; the destructor from one.
class Server {
 public:
  static constexpr unsigned kThreads = 4;
  static constexpr unsigned kConnectionLimit = 10000;
  static constexpr unsigned kIdleTimeoutSeconds = 10;

  // Listens on `address` ("host:port": an IPv4 address, a name that resolves to one, or an empty
  // host for every interface; port 0 picks a free one) and serves on a few threads of its own.
  // Failures (the address does not parse or resolve, the port is taken or not allowed) carry one
  // line of text naming the address and the cause.
  static Result<std::unique_ptr<Server>> Start(std::string_view address, Handler handler);

  // Stops listening and waits for the requests in progress.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  int port() const { return port_; }

 private:
  explicit Server(Handler handler) : handler_(std::move(handler)) {}
  // The library's messages: the first is kept for a start-up failure, none is printed.
  static void Log(void* self, const char* format, va_list args);

  const Handler handler_;
  MHD_Daemon* daemon_ = nullptr;  // owned; set once by Start
  int port_ = 0;                  // set once by Start

  Mutex mu_;
  std::string first_message_ CR_GUARDED_BY(mu_);
};

// The IPv4 address and port of "host:port" (see Server::Start), e.g. "127.0.0.1:9464"; an empty
// host gives "0.0.0.0". Fails with a line naming the address and what is wrong with it.
Result<std::string> ResolveListenAddress(std::string_view address);

}  // namespace cr::http
