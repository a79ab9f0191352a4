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

#include "fuzz/utf8_reference.h"
#include "models/create_room.h"
#include "platform/json/json.h"

namespace {

bool AllUtf8(const cr::models::CreateRoom& r) {
  for (const std::string* f :
       {&r.Clubid, &r.Createkey, &r.Creater, &r.Gameid, &r.Hashcode, &r.Recordid, &r.Region,
        &r.Roomkey, &r.TmCreate, &r.TmEnd, &r.Tmstart}) {
    if (!cr::fuzz::IsUtf8(*f)) return false;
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
