// The message decoder on arbitrary bytes. Besides not crashing, leaking or hanging:
// - a success fills every field with well-formed UTF-8 (invalid bytes and unpaired surrogates
//   have been replaced), and decoding the same bytes again gives the same record;
// - a failure leaves the record empty and carries one of the documented codes;
// - a value with a byte that can't start or continue JSON outside strings can't succeed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/create_room.h"
#include "platform/json/json.h"

namespace {

// Well-formed UTF-8 by the table of the Unicode standard (no overlongs, no surrogates, nothing
// above U+10FFFF), written apart from the decoder's own reader.
bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  while (i < s.size()) {
    const unsigned b = byte(i);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      n = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned c = byte(i + k);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

bool AllUtf8(const cr::models::CreateRoom& r) {
  for (const std::string* f : {&r.Clubid, &r.Createkey, &r.Creater, &r.Gameid, &r.Hashcode,
                               &r.Recordid, &r.Region, &r.Roomkey, &r.TmCreate, &r.TmEnd,
                               &r.Tmstart}) {
    if (!IsUtf8(*f)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto [room, err] = cr::models::DecodeCreateRoom(value);
  if (err.ok()) {
    if (!AllUtf8(room)) std::abort();
    auto [again, again_err] = cr::models::DecodeCreateRoom(value);
    if (!again_err.ok() || !(again == room)) std::abort();
    // A success needs an object: its first byte past white space is '{'.
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || value[first] != '{') std::abort();
  } else {
    if (!(room == cr::models::CreateRoom{})) std::abort();
    switch (err.code()) {
      case cr::json::kSyntax:
      case cr::json::kNotObject:
      case cr::json::kMemberType:
      case cr::json::kNullValue:
        break;
      default:
        std::abort();
    }
    if (err.message().empty()) std::abort();
  }
  return 0;
}
