// The connection-string parser on arbitrary text. Besides not crashing:
// - a parsed string, written back in its plain form, parses to the same parts, so that no part
//   leaks into another (a password holding ':', '@', '/', '?', '(' or ')' stays the password);
// - a port is within 1..65535, every listed character set is non-empty and every time-out is
//   at most kMaxTimeout;
// - a failure's text does not depend on the password: with every byte of the password changed,
//   the parse fails with the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sql/mysql/dsn.h"

namespace {

using cr::sql::mysql::Dsn;

bool Same(const Dsn& a, const Dsn& b) {
  return a.user == b.user && a.password == b.password && a.host == b.host && a.port == b.port &&
         a.database == b.database && a.charsets == b.charsets &&
         a.connect_timeout == b.connect_timeout && a.read_timeout == b.read_timeout &&
         a.write_timeout == b.write_timeout;
}

bool NeedsBrackets(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.starts_with('[');
}

std::string Format(const Dsn& d) {
  std::string out = d.user;
  if (!d.password.empty()) out += ":" + d.password;
  const bool bracket = NeedsBrackets(d.host);
  out += "@tcp(" + (bracket ? "[" + d.host + "]" : d.host) + ":" + std::to_string(d.port) + ")/";
  out += d.database + "?";
  for (std::size_t i = 0; i < d.charsets.size(); ++i) {
    out += (i == 0 ? "charset=" : ",") + d.charsets[i];
  }
  out += "&connect_timeout=" + std::to_string(d.connect_timeout) +
         "&read_timeout=" + std::to_string(d.read_timeout) +
         "&write_timeout=" + std::to_string(d.write_timeout);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dsn(reinterpret_cast<const char*>(data), size);
  auto [parts, err] = cr::sql::mysql::ParseDsn(dsn);
  if (!err.ok()) {
    // The password lies between the first ':' and the last "@tcp("; changing its bytes moves
    // neither end, so the parse must fail the same way.
    const auto tcp = dsn.rfind("@tcp(");
    if (tcp == std::string_view::npos) return 0;
    const auto colon = dsn.substr(0, tcp).find(':');
    if (colon == std::string_view::npos) return 0;
    std::string other(dsn);
    for (std::size_t i = colon + 1; i < tcp; ++i) other[i] = static_cast<char>(other[i] ^ 1);
    auto [ignored, other_err] = cr::sql::mysql::ParseDsn(other);
    if (other_err.ok() || other_err.message() != err.message()) std::abort();
    return 0;
  }
  if (parts.port == 0 || parts.port > 65535) std::abort();
  for (const std::string& cs : parts.charsets) {
    if (cs.empty()) std::abort();
  }
  for (unsigned t : {parts.connect_timeout, parts.read_timeout, parts.write_timeout}) {
    if (t > cr::sql::mysql::kMaxTimeout) std::abort();
  }
  if (parts.user.find(':') != std::string::npos) std::abort();
  // A host that needs brackets but itself holds ']' has no plain form to compare.
  if (NeedsBrackets(parts.host) && parts.host.find(']') != std::string::npos) return 0;
  auto [again, again_err] = cr::sql::mysql::ParseDsn(Format(parts));
  if (!again_err.ok() || !Same(again, parts)) std::abort();
  return 0;
}
