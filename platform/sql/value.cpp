/*
 * Turns a Value into text. ToText visits the variant inside the value and takes the branch for the
 * alternative held: text and bytes are copied out, integers and booleans written directly, floats
 * and date-times passed to the helpers above it. No state is kept between calls.
 */
#include "platform/sql/value.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "platform/base/textform.h"

namespace cr::sql {
namespace {

// Keeps the argument's own width: widened to a double first, 0.1f would print as
// 0.10000000149011612.
template <typename F>
std::string FloatText(F v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

std::string DateTimeText(const DateTime& t) {
  using namespace std::chrono;
  auto local = t.time + t.offset;
  // Rounds down, not toward zero, so the time of day is never negative: one second before the
  // epoch is 23:59:59 on 1969-12-31.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
    // 500 ms becomes 500000000 and is cut to 5, while 1 ns keeps its leading zeros.
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset.count() == 0) {
    out += 'Z';
  } else {
    auto m = t.offset.count();
    out += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
  }
  return out;
}

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string ToText(const Value& v) {
  return std::visit(Overload{
                        [](const Null&) { return std::string(); },
                        [](const Bytes& b) { return b.data; },
                        [](const std::string& s) { return s; },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](std::uint64_t u) { return std::to_string(u); },
                        [](double d) { return FloatText(d); },
                        [](float f) { return FloatText(f); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](const DateTime& t) { return DateTimeText(t); },
                    },
                    v.storage());
}

}  // namespace cr::sql
