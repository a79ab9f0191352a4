#pragma once

// A loopback TCP port that nothing listens on: one the kernel gave to a socket that is closed
// again (0 when no socket could be bound). Another process may take it meanwhile; tests use it
// for a peer that refuses.
namespace cr::testing {

int ClosedPort();

}  // namespace cr::testing
