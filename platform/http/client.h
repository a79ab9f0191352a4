#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

// A minimal blocking HTTP client for probes, tests and benchmarks: HTTP/1.0 requests (so that
// no server chunks its answer), one per connection, the answer read until the server closes. Safe
// from any thread.
namespace cr::http {

struct Reply {
  int status = 0;
  std::string headers;  // the header lines as received, each ending in "\r\n"
  std::string body;
};

// Sends `method` `target` (a path with an optional query) to the IPv4 address "host:port" and
// reads the reply. Fails when it cannot connect, the reply is not HTTP, or `timeout` passes.
Result<Reply> Fetch(std::string_view address, std::string_view method, std::string_view target,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The value of header `name` (case-insensitive) in `reply`; empty when absent.
std::string HeaderValue(const Reply& reply, std::string_view name);

}  // namespace cr::http
