#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"

// A flood of slow and idle HTTP clients on one loopback listener, for tests of a server that
// must go on answering others meanwhile.
namespace cr::testing {

// Opens `count` connections to the IPv4 "host:port" `address`: every other one stays idle (it
// sends nothing), the rest send the start of a GET request and then one more header line every
// `drip`, never ending it. The drip stops by itself after `bound`; the connections close when the
// object goes. Raises the process's open-file limit towards its hard limit when `count` needs
// it. Thread safety: one thread.
class SlowClients {
 public:
  static Result<std::unique_ptr<SlowClients>> Open(std::string_view address, int count,
                                                   std::chrono::milliseconds drip,
                                                   std::chrono::seconds bound);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections the server has not closed (a read gives neither end of stream nor an error).
  int StillOpen() const;

 private:
  SlowClients() = default;
  std::vector<Fd> sockets_;
  std::jthread drip_;
};

}  // namespace cr::testing
