/*
 * Cuts a MySQL data source name into a Dsn at fixed markers, working outwards from the last
 * "@tcp(" and unescaping nothing. ParseDsn makes the cuts, then hands the address to ParseAddress
 * and each time-out to ParseTimeout. Both helpers write only the parts that were given, so the
 * defaults in Dsn stand for whatever is absent. The first failure ends the parse and comes back
 * with a default Dsn instead of the partly filled one.
 */
#include "platform/sql/mysql/dsn.h"

#include <fmt/format.h>

#include <charconv>

namespace cr::sql::mysql {
namespace {

Error Invalid(std::string_view why) { return Error(fmt::format("mysql: invalid DSN: {}", why)); }

std::vector<std::string> SplitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto at = s.find(sep);
    auto part = s.substr(0, at);
    // Empty parts are dropped, so "a,,b" gives two entries and a lone separator gives none.
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

Error ParseAddress(std::string_view addr, Dsn& out) {
  std::string_view host = addr, port;
  // The brackets keep the colons inside an IPv6 host from being taken for the port separator:
  // "[::1]:3311" gives host "::1" and port "3311".
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed '[' in the address");
    host = addr.substr(1, close - 1);
    auto rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Invalid("unexpected text after the IPv6 host");
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!host.empty()) out.host = std::string(host);
  // An empty port, as in "h" or "h:", leaves the default in place.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so the end check is what refuses
    // "80x"; a number too large for unsigned shows up in ec.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Invalid("bad port in the address");
    }
    out.port = value;
  }
  return Error();
}

Error ParseTimeout(std::string_view key, std::string_view text, unsigned& out) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > kMaxTimeout) {
    return Invalid(fmt::format("bad {}", key));
  }
  // Reached only when the whole text was a number in range, so a refused value leaves the field as
  // it was.
  out = value;
  return Error();
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view dsn) {
  Dsn out;
  constexpr std::string_view kTcp = "@tcp(";
  auto tcp = dsn.rfind(kTcp);
  if (tcp == std::string_view::npos) return {{}, Invalid("expected user:password@tcp(address)/")};
  std::string_view login = dsn.substr(0, tcp);
  auto colon = login.find(':');
  // Without a colon the position is npos, so the whole login becomes the user and the password
  // stays empty.
  out.user = std::string(login.substr(0, colon));
  if (colon != std::string_view::npos) out.password = std::string(login.substr(colon + 1));

  std::string_view rest = dsn.substr(tcp + kTcp.size());
  auto close = rest.find(")/");
  if (close == std::string_view::npos) return {{}, Invalid("expected \")/\" after the address")};
  if (Error err = ParseAddress(rest.substr(0, close), out); !err.ok()) return {{}, err};

  std::string_view tail = rest.substr(close + 2);
  auto question = tail.rfind('?');
  out.database = std::string(tail.substr(0, question));
  if (question == std::string_view::npos) return {std::move(out), Error()};
  for (const std::string& param : SplitNonEmpty(tail.substr(question + 1), '&')) {
    auto eq = param.find('=');
    std::string_view key = std::string_view(param).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(param).substr(eq + 1);
    // Selects the field that the key fills; null means the key is no time-out. A repeated time-out
    // overwrites the earlier one, while a repeated charset appends to the list.
    unsigned* timeout = key == "connect_timeout" ? &out.connect_timeout
                        : key == "read_timeout"  ? &out.read_timeout
                        : key == "write_timeout" ? &out.write_timeout
                                                 : nullptr;
    if (timeout != nullptr) {
      if (Error err = ParseTimeout(key, value, *timeout); !err.ok()) return {{}, err};
      continue;
    }
    if (key != "charset") return {{}, Invalid(fmt::format("unknown parameter \"{}\"", key))};
    for (auto& cs : SplitNonEmpty(value, ',')) out.charsets.push_back(std::move(cs));
  }
  return {std::move(out), Error()};
}

}  // namespace cr::sql::mysql
