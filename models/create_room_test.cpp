/*
 * Tests DecodeCreateRoom with tables of JSON texts: accepted messages are compared with a whole
 * expected record, rejected ones with an error code and an empty record. No database is touched.
 */
#include "models/create_room.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace cr::models {

// For readable failures; found by argument-dependent lookup.
void PrintTo(const CreateRoom& r, std::ostream* os) {
  *os << "{" << r.Clubid << "|" << r.Createkey << "|" << r.Creater << "|" << r.Gameid << "|"
      << r.Hashcode << "|" << r.Recordid << "|" << r.Region << "|" << r.Roomkey << "|" << r.TmCreate
      << "|" << r.TmEnd << "|" << r.Tmstart << "}";
}

namespace {

constexpr char kFull[] =
    R"({"clubid":"101","createkey":"ck","creater":"202","gameid":"303","hashcode":"hc",)"
    R"("recordid":"404","region":"eu","roomkey":"505","tmCreate":"2024-01-02 03:04:05",)"
    R"("tmEnd":"2024-01-02 04:00:00","tmstart":"2024-01-02 03:05:00"})";

// Initialised by position, so the values follow the declaration order of the fields in CreateRoom.
// They are the decoded form of kFull.
const CreateRoom kFullRoom{"101",
                           "ck",
                           "202",
                           "303",
                           "hc",
                           "404",
                           "eu",
                           "505",
                           "2024-01-02 03:04:05",
                           "2024-01-02 04:00:00",
                           "2024-01-02 03:05:00"};

// Builds a record with one field set and the others empty, so that comparing whole records also
// shows that no other field was filled.
CreateRoom With(std::string CreateRoom::*member, std::string text) {
  CreateRoom r;
  r.*member = std::move(text);
  return r;
}

TEST(DecodeCreateRoom, Messages) {
  struct Case {
    std::string in;
    CreateRoom want;
  };
  // The cases also pin down that unknown members are skipped, nested ones included, that the last
  // string wins among duplicates and a later null does not clear it, and that invalid UTF-8 or a
  // lone surrogate becomes U+FFFD. The KELVIN SIGN literal is split before "ey" because a hex
  // escape takes every hex digit that follows, and "e" is one.
  const Case cases[] = {
      {"{}", {}},
      {kFull, kFullRoom},
      {std::string(" \r\n\t") + kFull + "\n", kFullRoom},
      // Capitals, capitals at word starts, and case variants of the camel-case keys.
      {R"({"CLUBID":"1"})", With(&CreateRoom::Clubid, "1")},
      {R"({"TmStart":"t"})", With(&CreateRoom::Tmstart, "t")},
      {R"({"TMCREATE":"c"})", With(&CreateRoom::TmCreate, "c")},
      {R"({"tmend":"e"})", With(&CreateRoom::TmEnd, "e")},
      {"{\"room\xE2\x84\xAA"
       "ey\":\"9\"}",
       With(&CreateRoom::Roomkey, "9")},  // KELVIN SIGN
      {R"({"region":"eu","shard":"7","extra":{"clubid":1}})", With(&CreateRoom::Region, "eu")},
      {R"({"clubid":null})", {}},
      {R"({"clubid":"1","clubid":"2","clubid":null})", With(&CreateRoom::Clubid, "2")},
      {R"({"region":"caf\u00e9 \ud83d\ude00"})",
       With(&CreateRoom::Region, "caf\xC3\xA9 \xF0\x9F\x98\x80")},
      {"{\"region\":\"a\xFF\"}", With(&CreateRoom::Region, "a\xEF\xBF\xBD")},
      {R"({"region":"\ud800x\udc00"})", With(&CreateRoom::Region, "\xEF\xBF\xBDx\xEF\xBF\xBD")},
  };
  for (const Case& c : cases) {
    const auto [room, err] = DecodeCreateRoom(c.in);
    EXPECT_TRUE(err.ok()) << c.in << ": " << err.message();
    EXPECT_EQ(room, c.want) << c.in;
  }
}

TEST(DecodeCreateRoom, FailuresGiveAnEmptyRecord) {
  const std::string full = kFull;
  // Swaps the first member for a number and keeps the rest of kFull from "createkey" on. The
  // number starts at offset 10: one brace, eight bytes of quoted key and a colon come before it,
  // which is the offset the message check below expects.
  const std::string with_number = R"({"clubid":101,)" + full.substr(full.find("\"createkey\""));
  struct Case {
    std::string in;
    int code;
  };
  // The run of 100,000 opening brackets checks that very deep nesting comes back as a syntax
  // error.
  const Case cases[] = {
      {"", json::kSyntax},
      {full + " x", json::kSyntax},
      {full.substr(0, full.size() - 1), json::kSyntax},
      {std::string(100'000, '['), json::kSyntax},
      {R"("text")", json::kNotObject},
      {"7", json::kNotObject},
      {"true", json::kNotObject},
      {"[" + full + "]", json::kNotObject},
      {with_number, json::kMemberType},
      {R"({"region":"eu","tmEnd":{"at":"x"}})", json::kMemberType},
      {"null", json::kNullValue},
  };
  for (const Case& c : cases) {
    const auto [room, err] = DecodeCreateRoom(c.in);
    // Inputs are cut to 80 bytes in failure output because one of them is 100,000 bytes long.
    EXPECT_EQ(err.code(), c.code) << c.in.substr(0, 80) << ": " << err.message();
    // In the cases where "region" or other members precede the fault, this proves that fields
    // already read are not left behind.
    EXPECT_EQ(room, CreateRoom{}) << c.in.substr(0, 80);
  }
  EXPECT_EQ(DecodeCreateRoom("null").err.message(), "null message");
  EXPECT_EQ(DecodeCreateRoom(with_number).err.message(),
            "member \"clubid\" at offset 10 is a number, not a string");
}

}  // namespace
}  // namespace cr::models
