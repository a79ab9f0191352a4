#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace cr::json {
namespace {

// A record with the names that exercise the folding rules: 'k' and 's' have non-ASCII
// folding partners (U+212A KELVIN SIGN, U+017F LATIN SMALL LETTER LONG S).
struct Rec {
  std::string clubid, createkey, hashcode, tmstart;
  friend bool operator==(const Rec&, const Rec&) = default;
};

constexpr std::array<FieldOf<Rec>, 4> kRecFields = {{
    {"clubid", &Rec::clubid},
    {"createkey", &Rec::createkey},
    {"hashcode", &Rec::hashcode},
    {"tmstart", &Rec::tmstart},
}};

void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{" << r.clubid << "|" << r.createkey << "|" << r.hashcode << "|" << r.tmstart << "}";
}

TEST(DecodeObject, FillsFieldsByKey) {
  struct Case {
    std::string in;
    Rec want;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n{\"clubid\":\"1\"} \n", {"1", "", "", ""}},
      {R"({"clubid":"1","createkey":"k","hashcode":"h","tmstart":"t"})", {"1", "k", "h", "t"}},
      // Key order does not matter; unescaping applies.
      {R"({"tmstart":"a\"b\\c\/\n\u00e9","clubid":"2"})", {"2", "", "", "a\"b\\c/\n\xC3\xA9"}},
      // Capitals, capitals at word starts, and the non-ASCII folding partners of k and s.
      {R"({"CLUBID":"1","TmStart":"t","CreateKey":"k","HASHCODE":"h"})", {"1", "k", "h", "t"}},
      {"{\"create\xE2\x84\xAA"
       "ey\":\"k\",\"ha\xC5\xBFhcode\":\"h\",\"tm\\u017Ftart\":\"t\"}",
       {"", "k", "h", "t"}},
      // Not a case variant: no field.
      {R"({"club_id":"1","clubidx":"2","clubi":"3"})", {}},
      // Members naming no field are ignored whatever their value, nested ones too.
      {"{\"big\":" + std::string(400, '9') + ",\"clubid\":\"1\"}", {"1", "", "", ""}},
      {R"({"extra":1e400,"more":[true,{"clubid":7}],"clubid":"1","x":{"tmstart":"inner"}})",
       {"1", "", "", ""}},
      // Nested far deeper than the reader's stack starts out holding.
      {"{\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"clubid\":\"1\"}",
       {"1", "", "", ""}},
      // The last string wins; null changes nothing, before or after a string.
      {R"({"clubid":"1","CLUBID":"2"})", {"2", "", "", ""}},
      {R"({"clubid":"1","clubid":null})", {"1", "", "", ""}},
      {R"({"clubid":null,"tmstart":null})", {}},
      {R"({"clubid":null,"clubid":"3"})", {"3", "", "", ""}},
      // Text is passed through, NUL included.
      {R"({"clubid":" 7","tmstart":"\u0000x"})", {" 7", "", "", std::string("\0x", 2)}},
  };
  for (const Case& c : cases) {
    Rec got;
    const Error err = DecodeInto(c.in, kRecFields, got);
    EXPECT_TRUE(err.ok()) << c.in << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(DecodeObject, FailuresLeaveTheRecordUnchanged) {
  struct Case {
    std::string in;
    int code;
  };
  const Case cases[] = {
      {"", kSyntax},
      {" \n\t", kSyntax},
      {R"({"clubid":"1"} x)", kSyntax},
      {R"({"clubid":"1"}{})", kSyntax},
      {std::string("{\"clubid\":\"1\"}\0", 15), kSyntax},  // a NUL byte after the value
      {std::string("{\"clubid\":\"1\0\"}", 15), kSyntax},
      {"{\"clubid\":\"a\tb\"}", kSyntax},  // unescaped control character
      {R"({"clubid":"1",})", kSyntax},
      {R"({"clubid":"1")", kSyntax},
      {R"({'clubid':'1'})", kSyntax},
      {R"({"clubid":"1"} // note)", kSyntax},
      {R"({"clubid":"\x41"})", kSyntax},
      {R"({"clubid":"\u12"})", kSyntax},
      {R"({"clubid":"1","n":NaN})", kSyntax},
      {R"({"clubid":"1","n":01})", kSyntax},
      {R"({"clubid":"1","n":-01})", kSyntax},
      {R"({"clubid":"1","n":1.})", kSyntax},
      {R"({"clubid":"1","n":.5})", kSyntax},
      {R"({"clubid":"1","n":1e})", kSyntax},
      {R"({"clubid":"1","n":1e+})", kSyntax},
      {R"({"clubid":"1","n":--1})", kSyntax},
      {R"({"clubid":"1","n":+1})", kSyntax},
      {R"({"clubid":"1","n":1 2})", kSyntax},
      {R"({"clubid":"1","n":-})", kSyntax},
      {R"({"clubid":"1","n":0x10})", kSyntax},
      {"null x", kSyntax},
      // A bad member and a syntax error: the syntax error is reported.
      {R"({"clubid":7,)", kSyntax},
      {R"("text")", kNotObject},
      {"7", kNotObject},
      {"-1.5E-400", kNotObject},
      {"true", kNotObject},
      {"false", kNotObject},
      {"[]", kNotObject},
      {R"([{"clubid":"1"}])", kNotObject},
      {"null", kNullValue},
      {" null\n", kNullValue},
      {R"({"clubid":7})", kMemberType},
      {R"({"clubid":-1.5e3})", kMemberType},
      {R"({"clubid":1e400})", kMemberType},
      {R"({"clubid":true})", kMemberType},
      {R"({"TMSTART":false})", kMemberType},
      {R"({"clubid":{"a":"1"}})", kMemberType},
      {R"({"clubid":["1"]})", kMemberType},
      // The rest of the object is read, and nothing of it is kept.
      {R"({"tmstart":"t","clubid":7,"hashcode":"h"})", kMemberType},
  };
  const Rec before{"old", "old", "old", "old"};
  for (const Case& c : cases) {
    Rec got = before;
    const Error err = DecodeInto(c.in, kRecFields, got);
    EXPECT_EQ(err.code(), c.code) << c.in << ": " << err.message();
    EXPECT_FALSE(err.message().empty()) << c.in;
    EXPECT_EQ(got, before) << c.in;
  }
}

TEST(DecodeObject, ErrorTextsNameThePosition) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "invalid JSON at offset 0: The document is empty."},
      {R"({"clubid" "1"})",
       "invalid JSON at offset 10: Missing a colon after a name of object member."},
      {R"({"clubid":"1"}  x)", "invalid JSON at offset 16: content after the value"},
      {R"(  [1])", "top-level JSON value at offset 2 is an array, not an object"},
      {R"({"a":1, "CLUBID" : 7, "clubid":true})",
       "member \"CLUBID\" at offset 19 is a number, not a string"},
      {"null", "null message"},
  };
  for (const Case& c : cases) {
    Rec got;
    EXPECT_EQ(DecodeInto(c.in, kRecFields, got).message(), c.want) << c.in;
  }
}

TEST(DecodeObject, ReplacesInvalidTextWithReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;  // the JSON string's content
    std::string want;
  };
  const Case cases[] = {
      // Ill-formed UTF-8: one U+FFFD per invalid byte.
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\xBF", r + r},  // lone continuation bytes
      // Sequences cut short at the end of the value and before an ASCII byte.
      {"\xC3", r},
      {"\xC3x", r + "x"},
      {"\xE2\x82", r + r},
      {"x\xE4\xB8y", "x" + r + r + "y"},
      {"\xF0\x9F\x98", r + r + r},
      {"\xF0\x9F\x98 ", r + r + r + " "},
      {"\xF0\x9F\x98\\n", r + r + r + "\n"},  // before an escape
      {"\xC0\xAF", r + r},                    // overlong form
      {"\xE0\x80\xAF", r + r + r},            // overlong form
      {"\xED\xA0\x80", r + r + r},            // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {r, r},
      // Escapes of unpaired surrogates: one U+FFFD each.
      {R"(\ud800)", r},
      {R"(\udc00)", r},
      {R"(\uDBFFx)", r + "x"},
      {R"(\ud800\ud800)", r + r},
      {R"(\udc00\ud800)", r + r},
      {R"(\ud800\n)", r + "\n"},
      {R"(\ud800\u0041)", r + "A"},
      {R"(a\udfffb)", "a" + r + "b"},
      // Pairs, and text that only looks like an escape.
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},
      {R"(\\ud800)", R"(\ud800)"},
      {R"(\ud800\\udc00)", r + R"(\udc00)"},
  };
  for (const Case& c : cases) {
    Rec got;
    const std::string in = R"({"k":"\ud800","clubid":")" + c.in + R"("})";
    const Error err = DecodeInto(in, kRecFields, got);
    EXPECT_TRUE(err.ok()) << in << ": " << err.message();
    EXPECT_EQ(got.clubid, c.want) << in;
  }
  // A surrogate escape outside a string is not rewritten into something the reader accepts.
  Rec got;
  EXPECT_EQ(DecodeInto(R"({"clubid":\ud800})", kRecFields, got).code(), kSyntax);
}

TEST(DecodeObject, DeepNestingIsBoundedByMemoryNotStack) {
  constexpr std::size_t kDepth = 100'000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  struct Case {
    std::string in;
    int code;
  };
  const Case cases[] = {
      {open, kSyntax},
      {std::string(kDepth, '{'), kSyntax},
      {open + close, kNotObject},
      {R"({"clubid":)" + open + close + "}", kMemberType},
      {R"({"other":)" + open + close + R"(,"clubid":"1"})", 0},
  };
  for (const Case& c : cases) {
    Rec got;
    EXPECT_EQ(DecodeInto(c.in, kRecFields, got).code(), c.code) << c.in.substr(0, 12);
  }
}

TEST(DecodeObject, ExactNameBeforeFolding) {
  std::string lower, upper;
  const TextField fields[] = {{"ab", &lower}, {"AB", &upper}};
  ASSERT_TRUE(DecodeObject(R"({"AB":"1","Ab":"2"})", fields).ok());
  EXPECT_EQ(upper, "1");
  EXPECT_EQ(lower, "2");
}

}  // namespace
}  // namespace cr::json
