// Cost of one pool call on an in-process driver, with the idle check on every lease (threshold 0)
// against the pool's default threshold, in the same invocation. The driver's connections each
// hold one end of a socket pair and answer the idle check with poll(2) on it, as the MySQL
// driver does on its socket; their statements do nothing, so the figures are the pool's own
// per-call cost.
//
//   lease_bench [calls per round] [rounds]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/sql/sql.h"

namespace {

using namespace cr;

class SocketConn final : public sql::driver::Conn {
 public:
  SocketConn() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) std::abort();
  }
  ~SocketConn() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Result<sql::ExecResult> Exec(std::string_view, std::span<const sql::Value>) override {
    return {sql::ExecResult({1, Error()}, {1, Error()}), Error()};
  }
  Result<std::unique_ptr<sql::driver::Cursor>> Query(std::string_view,
                                                     std::span<const sql::Value>) override {
    return {nullptr, Error("no rows here")};
  }
  Error Ping() override { return Error(); }
  sql::driver::Health health() const noexcept override { return sql::driver::Health::kUsable; }
  bool IdleAlive() noexcept override {
    pollfd p{fds_[0], POLLIN | POLLPRI, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fds_[2];
};

class SocketDriver final : public sql::driver::Driver {
 public:
  Result<std::unique_ptr<sql::driver::Conn>> Connect(std::string_view) override {
    return {std::make_unique<SocketConn>(), Error()};
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  sql::driver::Register("lease-bench", std::make_shared<SocketDriver>());
  struct Side {
    const char* name;
    std::shared_ptr<sql::Pool> pool;
    std::vector<double> ns;
  } sides[2] = {{"idle check on every lease", nullptr, {}},
                {"default (check after 1 ms back)", nullptr, {}}};
  for (Side& side : sides) {
    auto [pool, err] = sql::Pool::Open("lease-bench", "x");
    if (!err.ok()) std::abort();
    side.pool = pool;
  }
  sides[0].pool->SetIdleCheckAfter(std::chrono::nanoseconds(0));
  const sql::Value args[] = {sql::Value(std::int64_t{1})};
  auto run = [&](Side& side) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
      if (!side.pool->Exec("INSERT", args).err.ok()) std::abort();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(calls);
  };
  for (Side& side : sides) run(side);  // warm-up: the connection is open and idle
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      Side& side = sides[(r + k) % 2];
      side.ns.push_back(run(side));
    }
  }
  std::printf("calls per round %ld, rounds %d, medians of the rounds:\n", calls, rounds);
  for (const Side& side : sides) std::printf("  %-34s %8.1f ns/call\n", side.name, Median(side.ns));
  std::printf("  default / every lease = %.3f\n", Median(sides[1].ns) / Median(sides[0].ns));
  return 0;
}
