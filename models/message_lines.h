#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

// The log lines of messages acknowledged without a row, which quote the message's value. A value
// of up to kQuotedValueBytes is quoted whole; a longer one by its first kQuotedValueBytes bytes,
// then "... (<n> bytes, sha256 <64 hex digits>)" for the whole value, so that a flood of large
// junk cannot fill the disk while each line still tells its message apart. Pure; safe from any
// thread.
namespace cr::models {

inline constexpr std::size_t kQuotedValueBytes = 4096;

// "msg json data: <value> err <err>  byte:<the quoted bytes in decimal> ".
std::string UndecodableLine(std::string_view value, const Error& err);

// "msg rejected by the database, acknowledged without a row. data: <value>".
std::string RefusedLine(std::string_view value);

}  // namespace cr::models
