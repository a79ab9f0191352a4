#pragma once

#include "cmd/create-room/options.h"

// The pre-flight checks of --check: what an operator runs before a start and a deployment runs
// as its init step.
namespace cr::service {

// Reads the configuration as the start-up does (its lines on standard output), then checks, one
// line each on standard output ("check <what>: ok", "... failed: <why>" or "... skipped: <why>"):
//   - configuration: it decoded without a fault (the password file included);
//   - database: the login of mysql_zhanji and a round trip;
//   - each table the configured mode writes or reads, with the privileges it needs: create_room
//     (INSERT); with exactly-once the offsets table (SELECT, INSERT, UPDATE); with a dead-letter
//     table that table (INSERT, UPDATE). Each statement the service runs on it is prepared on
//     the server, never executed, so a missing table or grant shows as the server's refusal;
//   - brokers: one metadata request; topic: listed there; group: named.
// A last line "check: all N passed" or "check: P passed, F failed, S skipped". Joins no group,
// writes no row and no log file. Returns the exit status: 0 when every check passed, 1 otherwise.
// Blocks (the database's time-outs, up to 10 s for the brokers). Main thread, instead of the
// start-up.
int Check(const Options& options);

}  // namespace cr::service
