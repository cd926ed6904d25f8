/*
 * Checks the JSON reader and writer against exact texts, error messages and byte offsets that
 * follow Go's encoding/json. The record types declare a constexpr field table through
 * json_record(), and encode, decode and their variants work from that table, so one declaration
 * drives both directions. Most tests walk a table of cases and compare the whole output or
 * message, which means a change of a single byte shows up. The tests share no mutable state, so
 * their order does not matter. Later groups compare two routes to one answer, such as a copied
 * literal against a re-encoded string, or a one-pass reading against the general decoder.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/json/flat_record.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::platform::json {
namespace {

using namespace std::chrono_literals;

// The small record that other types nest. Neither field carries a flag, so both members are
// written even at zero, as {"name":"","count":0}.
struct Inner {
  std::string name;
  std::int32_t count = 0;
  static constexpr auto json_record() {
    using T = Inner;
    return record("Inner", field("name", &T::name), field("count", &T::count));
  }
};

// Pairs the kinds of member with the flags that change how they are written, so one value can show
// the differences. tags, nil_tags and opt_tags are the same type, but when empty they come out as
// [], as null and not at all. The declared order in json_record() is the order of the output,
// which the expected texts depend on.
struct Sample {
  std::string id;
  std::string note;
  std::int64_t seq = 0;
  std::uint64_t org = 0;
  bool ok = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<std::string> nil_tags;
  std::vector<std::string> opt_tags;
  std::map<std::string, int> counts;
  // omitempty has no effect on a plain nested record, because a record does not count as empty: a
  // zero Sample still writes inner in full. The optional extra below is dropped when it holds
  // nothing.
  Inner inner;
  std::optional<Inner> extra;
  RawJson payload;
  RawJson meta;
  Bytes data;
  // Set explicitly because a zero count since the epoch is 1970, while kZeroTime is what is
  // written as 0001-01-01T00:00:00Z.
  TimePoint at = kZeroTime;
  static constexpr auto json_record() {
    using T = Sample;
    return record("Sample", field("id", &T::id), field("note", &T::note, omitempty),
                  field("seq", &T::seq, omitempty), field("org", &T::org),
                  field("ok", &T::ok, omitempty), field("ratio", &T::ratio, omitempty),
                  field("tags", &T::tags), field("nil_tags", &T::nil_tags, null_if_empty),
                  field("opt_tags", &T::opt_tags, omitempty), field("counts", &T::counts),
                  field("inner", &T::inner, omitempty), field("extra", &T::extra, omitempty),
                  field("payload", &T::payload, omitempty), field("meta", &T::meta),
                  field("data", &T::data, omitempty), field("at", &T::at));
  }
};

// A record whose body type is a parameter, used with a record, a list, a JSON tree and raw text.
// The table is built per instantiation, so the body is handled by whatever its own type needs.
template <class Body>
struct Envelope {
  std::string id;
  Body body;
  static constexpr auto json_record() {
    using T = Envelope;
    return record("Envelope", field("id", &T::id), field("body", &T::body));
  }
};

// Declared keys that are not written as they are: the writer still escapes them.
struct OddKeys {
  int a = 1, b = 2, c = 3, d = 4;
  static constexpr auto json_record() {
    using T = OddKeys;
    // The keys cover different treatment: a<b changes with escape_html, q"t is escaped under both
    // settings, while the Cyrillic key and plain go out unchanged.
    return record("OddKeys", field("a<b", &T::a), field("ключ", &T::b), field("q\"t", &T::c), field("plain", &T::d));
  }
};

// Views of text the record does not own, encoded as strings are.
struct Views {
  // The views must refer to text that stays alive until the encode call has finished.
  std::string_view text;
  std::string_view empty;
  std::string_view dropped;
  static constexpr auto json_record() {
    using T = Views;
    return record("Views", field("text", &T::text), field("empty", &T::empty),
                  field("dropped", &T::dropped, omitempty));
  }
};

// Prepared text: written as the same text as a string would be.
struct Prepared {
  // Plain pointers that own nothing: the QuotedText objects have to outlive the encode. A null
  // pointer is written as null, or dropped when the field has omitempty.
  const QuotedText* text = nullptr;
  const QuotedText* none = nullptr;
  const QuotedText* dropped = nullptr;
  static constexpr auto json_record() {
    using T = Prepared;
    return record("Prepared", field("text", &T::text), field("none", &T::none),
                  field("dropped", &T::dropped, omitempty));
  }
};

// Two members whose names differ only in case: an exact match picks its own member.
struct Cased {
  std::string lower;
  std::string upper;
  static constexpr auto json_record() {
    using T = Cased;
    return record("Cased", field("name", &T::lower), field("Name", &T::upper));
  }
};

// Builds a time from seconds since 1970 and a nanosecond part, so expected times can be given as
// numbers: at(1714979289, 120'000'000) is 2024-05-06T07:08:09.12Z.
TimePoint at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return TimePoint{std::chrono::seconds{unix_seconds} + std::chrono::nanoseconds{nanos}};
}

// append_quoted adds to the end of its target, so starting from an empty string leaves just the
// quoted form to compare.
std::string quoted(std::string_view s, bool html) {
  std::string out;
  append_quoted(out, s, html);
  return out;
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"x\u2028y\u2029", true, R"("x\u2028y\u2029")"},
      {"x\u2028y\u2029", false, R"("x\u2028y\u2029")"},
      {std::string("\n\r\t\b\f\x01\x1f\"\\/\x7f", 11), true,
       "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\\\"\\\\/\x7f\""},
      {std::string("n\0l", 3), true, R"("n\u0000l")"},
      {"a\xff" "b", true, R"("a\ufffdb")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},             // cut sequence
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},             // overlong
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"é€😀\xef\xbf\xbd", true, "\"é€😀\xef\xbf\xbd\""},
      // Lengths around the 16-byte blocks and the 4096-byte chunks of the fast path.
      {"1234567<", true, R"("1234567\u003c")"},
      {"12345678\"", true, R"("12345678\"")"},
      {"1234\t", true, R"("1234\t")"},
      {std::string(15, 'a') + "<", true, "\"" + std::string(15, 'a') + "\\u003c\""},
      {std::string(17, 'a') + "\nbc\xff", true, "\"" + std::string(17, 'a') + "\\nbc\\ufffd\""},
      {"\x01" + std::string(40, 'b') + "&", true, "\"\\u0001" + std::string(40, 'b') + "\\u0026\""},
      {std::string(4095, 'x') + "é<", true, "\"" + std::string(4095, 'x') + "é\\u003c\""},
      // Runs of multi-byte characters, with bad bytes and U+2028 inside the run, a cut
      // sequence at its end, and a run across the chunk boundary.
      {"中文中文中文\xff中\xe2\x80\xa8é\xc3<\xe2\x82", true,
       R"("中文中文中文\ufffd中\u2028é\ufffd\u003c\ufffd\ufffd")"},
      {"ab中é", false, "\"ab中é\""},
      // Three-byte characters at the edges of the fast case: E0 and ED bound their second byte.
      {"\xe0\xa0\x80\xe0\x9f\xbf\xed\x9f\xbf\xed\xa0\x80\xef\xbf\xbf\xe1\x80\x80\xe4\xb8\x2d!", false,
       "\"\xe0\xa0\x80\\ufffd\\ufffd\\ufffd\xed\x9f\xbf\\ufffd\\ufffd\\ufffd\xef\xbf\xbf\xe1\x80\x80\\ufffd\\ufffd-!\""},
      {std::string(4094, 'x') + "中文中\xff文" + std::string(20, 'y'), false,
       "\"" + std::string(4094, 'x') + "中文中\\ufffd文" + std::string(20, 'y') + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in, c.html), c.want) << c.in;
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // Doubles use the shortest digits that read back to the same value, with plain notation from
  // 1e-6 up to just below 1e21 and an exponent outside that. Short digits are padded with zeros:
  // 2^60 is 1152921504606846976, but 1152921504606847 already identifies it, so
  // 1152921504606847000 is written. Negative zero keeps its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e100, "1e+100"},
      {123456789.123, "123456789.123"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {9007199254740991.0, "9007199254740991"},  // below 2^53: exact
      {static_cast<double>(1ULL << 60), "1152921504606847000"},
      {-static_cast<double>(1ULL << 60), "-1152921504606847000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {123456789012345678.0, "123456789012345680"},
  };
  for (const auto& c : cases) EXPECT_EQ(*encode(c.in), c.want) << c.want;

  // A float is shortened at its own precision; widened to double first, 0.1f would need
  // 0.10000000149011612.
  EXPECT_EQ(*encode(0.1f), "0.1");
  EXPECT_EQ(*encode(std::numeric_limits<float>::max()), "3.4028235e+38");
  EXPECT_EQ(*encode(1e11f), "100000000000");
  EXPECT_EQ(*encode(16777216.0f), "16777216");
  // The product is exactly 17179871232, but eight digits are enough to identify that float, so the
  // rest is filled with zeros.
  EXPECT_EQ(*encode(16777218.0f * 1024), "17179871000");
  // Trees take the same path as records.
  EXPECT_EQ(*encode(boost::json::value(static_cast<double>(1ULL << 60))), "1152921504606847000");
  // The ends of the integer ranges must go out digit for digit; passing through a double would
  // round both of these to fewer significant digits.
  EXPECT_EQ(*encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(*encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");

  const std::pair<double, std::string> bad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, msg] : bad) {
    // The bad number comes second, so the failure arises after part of the list has been written,
    // and the whole call must still report it.
    auto r = encode(std::vector<double>{1, v});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), msg);
  }
}

TEST(JsonRecord, Encode) {
  Sample full;
  full.id = "s<1>";
  full.note = "n";
  full.seq = -3;
  full.org = 5;
  full.ok = true;
  full.ratio = 0.5;
  full.tags = {"a", "b"};
  full.nil_tags = {"c"};
  full.opt_tags = {"d"};
  // std::map keeps its keys in byte order, so the members come out as B, a, b, whatever the order
  // given here.
  full.counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  full.inner = {"in", 7};
  // Present but zero: omitempty on an optional asks whether there is a value, so this is written
  // as a full record.
  full.extra = Inner{};
  // Raw text is not copied blindly: spaces and line breaks outside strings are removed, and with
  // HTML escaping on, <, & and > inside its strings are escaped too.
  full.payload.text = " { \"k\" : [1, 2],\n \"h\": \"<&>\" } ";
  full.meta.text = "true";
  // Four bytes leave one over after a group of three, so the base64 form ends in padding:
  // aGkhPw==.
  full.data = {'h', 'i', '!', '?'};
  // The fraction is written without trailing zeros, so 120 ms becomes .12.
  full.at = at(1714979289, 120'000'000);

  struct Case {
    const char* name;
    Sample value;
    EncodeOptions opts;
    std::string want;
  };
  // In the zero case, flagged members such as note and seq vanish, while unflagged ones stay with
  // a form of their own: [] for tags, {} for counts, and null for a raw member without text. The
  // last two cases encode the same value and differ just where <, > or & occurs.
  const Case cases[] = {
      {"zero values", Sample{}, {},
       R"({"id":"","org":0,"tags":[],"nil_tags":null,"counts":{},"inner":{"name":"","count":0},)"
       R"("meta":null,"at":"0001-01-01T00:00:00Z"})"},
      {"all set", full, {},
       R"({"id":"s\u003c1\u003e","note":"n","seq":-3,"org":5,"ok":true,"ratio":0.5,)"
       R"("tags":["a","b"],"nil_tags":["c"],"opt_tags":["d"],"counts":{"B":3,"a":1,"b":2},)"
       R"("inner":{"name":"in","count":7},"extra":{"name":"","count":0},)"
       R"("payload":{"k":[1,2],"h":"\u003c\u0026\u003e"},"meta":true,"data":"aGkhPw==",)"
       R"("at":"2024-05-06T07:08:09.12Z"})"},
      {"no HTML escaping", full, {.escape_html = false},
       R"({"id":"s<1>","note":"n","seq":-3,"org":5,"ok":true,"ratio":0.5,)"
       R"("tags":["a","b"],"nil_tags":["c"],"opt_tags":["d"],"counts":{"B":3,"a":1,"b":2},)"
       R"("inner":{"name":"in","count":7},"extra":{"name":"","count":0},)"
       R"("payload":{"k":[1,2],"h":"<&>"},"meta":true,"data":"aGkhPw==",)"
       R"("at":"2024-05-06T07:08:09.12Z"})"},
  };
  for (const auto& c : cases) {
    auto got = encode(c.value, c.opts);
    // Stops the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // A generic body is just another field type.
  Envelope<Inner> env{"e1", {"x", 1}};
  EXPECT_EQ(*encode(env), R"({"id":"e1","body":{"name":"x","count":1}})");

  EXPECT_EQ(*encode(OddKeys{}), R"({"a\u003cb":1,"ключ":2,"q\"t":3,"plain":4})");
  EXPECT_EQ(*encode(OddKeys{}, {.escape_html = false}), R"({"a<b":1,"ключ":2,"q\"t":3,"plain":4})");

  // A view is escaped as a string is; omitempty drops an empty one.
  const std::string owned = "a<\"b\"\n\xE2\x80\xA8ж";
  EXPECT_EQ(*encode(Views{owned, {}, {}}), R"({"text":"a\u003c\"b\"\n\u2028ж","empty":""})");
  // The string made by substr is a temporary, and it lives until the end of this full expression,
  // which covers the encode that reads the view.
  EXPECT_EQ(*encode(Views{owned.substr(0, 2), "", "x"}, {.escape_html = false}),
            R"({"text":"a<","empty":"","dropped":"x"})");

  // Prepared text is written in the form of the encoder's HTML setting, as the text itself
  // would be; omitempty drops an empty one, and no text is null.
  const QuotedText prepared(owned + "\xFF&");
  const QuotedText blank("");
  EXPECT_EQ(*encode(Prepared{&prepared, nullptr, &blank}),
            R"({"text":"a\u003c\"b\"\n\u2028ж\ufffd\u0026","none":null})");
  EXPECT_EQ(*encode(Prepared{&prepared, nullptr, &prepared}, {.escape_html = false}),
            R"({"text":"a<\"b\"\n\u2028ж\ufffd&","none":null,"dropped":"a<\"b\"\n\u2028ж\ufffd&"})");
  // Without omitempty a prepared empty text is written as "", which keeps it apart from a null
  // pointer. Here dropped is null and disappears, so the object ends after two members.
  EXPECT_EQ(*encode_indent(Prepared{&blank, &blank, nullptr}), "{\n  \"text\": \"\",\n  \"none\": \"\"\n}");

  // An invalid raw member fails the whole encode and leaves the output as it was.
  Sample broken;
  // Members declared before payload have been dealt with by the time this fault is met, so the
  // check on out shows that none of that partial text reaches the caller.
  broken.payload.text = "{\"a\":}";
  std::string out = "keep";
  auto st = encode_to(out, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character '}' looking for beginning of value");
  EXPECT_EQ(out, "keep");
}

// Indentation is two spaces per level, and empty containers stay closed on one line. Raw payload
// text is laid out again to match its place in the document, yet commas, colons and braces inside
// its strings are left alone. A single nanosecond needs the full nine digits of fraction.
TEST(JsonRecord, EncodeIndent) {
  Sample s;
  s.id = "x";
  s.tags = {"a"};
  s.counts = {{"k", 1}};
  s.payload.text = R"({"list":[1,{"deep":[]}],"empty":{}, "s":"a,b:{c}"})";
  s.at = at(0, 1);
  const std::string want = R"({
  "id": "x",
  "org": 0,
  "tags": [
    "a"
  ],
  "nil_tags": null,
  "counts": {
    "k": 1
  },
  "inner": {
    "name": "",
    "count": 0
  },
  "payload": {
    "list": [
      1,
      {
        "deep": []
      }
    ],
    "empty": {},
    "s": "a,b:{c}"
  },
  "meta": null,
  "at": "1970-01-01T00:00:00.000000001Z"
})";
  EXPECT_EQ(*encode_indent(s), want);
  EXPECT_EQ(*encode_indent(std::vector<int>{}), "[]");
  EXPECT_EQ(*encode_indent(std::map<std::string, int>{}), "{}");
}

TEST(JsonRecord, Decode) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;  // empty: success
    // Runs after failed decodes as well, because a type error still leaves the other members read.
    // A null function means there is nothing to check beyond the error.
    std::function<void(const Sample&)> check;
  };
  // A type error does not stop the reading: the first one is kept as the result, and later members
  // are still decoded. A syntax error leaves the target as it was. Messages name the record type
  // that declares the field, then the path from the root, so a count inside Sample's inner is
  // reported as Inner.inner.count. An integer field takes neither a fraction nor an exponent, so
  // 1e2 is refused although its value is whole.
  const Case cases[] = {
      {"case-insensitive names", R"({"ID":"a","Seq":2,"INNER":{"NaMe":"n"}})", "",
       [](const Sample& s) {
         EXPECT_EQ(s.id, "a");
         EXPECT_EQ(s.seq, 2);
         EXPECT_EQ(s.inner.name, "n");
       }},
      {"kelvin sign and long s fold to k and s", "{\"\xc5\xbf" "eq\":4}", "",
       [](const Sample& s) { EXPECT_EQ(s.seq, 4); }},
      {"unknown members ignored", R"({"zz":{"a":[1,"}",{"b":null}]},"id":"y","q":[]})", "",
       [](const Sample& s) { EXPECT_EQ(s.id, "y"); }},
      {"presence of an optional record", R"({"extra":{}})", "",
       [](const Sample& s) { EXPECT_TRUE(s.extra.has_value()); }},
      {"absent optional", R"({})", "", [](const Sample& s) { EXPECT_FALSE(s.extra); }},
      {"raw member kept verbatim", R"({"payload": {"a" : [1, 2] } ,"meta":null})", "",
       [](const Sample& s) {
         // The raw text runs from the first to the last byte of the value. Space around it is left
         // out and space within it is kept, unlike on encoding, where it is compacted.
         EXPECT_EQ(s.payload.text, R"({"a" : [1, 2] })");
         EXPECT_EQ(s.meta.text, "null");
       }},
      {"long strings: escapes, UTF-8 and bad bytes past the first words; skipped members too",
       "{\"zz\":\"" + std::string(17, 's') + "\\\"},\\\\\",\"id\":\"" + std::string(11, 'a') + "\\\"" +
           std::string(9, 'b') + "\xc3\xa9" + std::string(8, 'c') + "\xff\"}",
       "",
       [](const Sample& s) {
         // The skipped zz string contains an escaped quote followed by a brace, and ends in an
         // escaped backslash just before its real closing quote. Taking either for the end would
         // lose the id member behind it. In id, the lone 0xFF becomes U+FFFD.
         EXPECT_EQ(s.id, std::string(11, 'a') + "\"" + std::string(9, 'b') + "é" + std::string(8, 'c') + "\uFFFD");
       }},
      {"string escapes and bad UTF-8",
       "{\"id\":\"\\u00e9\\ud83d\\ude00\\ud800x\\n\\/\xff\"}", "",
       [](const Sample& s) { EXPECT_EQ(s.id, "é😀\uFFFDx\n/\uFFFD"); }},
      {"bytes and time",
       R"({"data":"aGkh\nPw==","at":"2024-05-06T09:08:09.123456789+02:00","ratio":-1e-99999999999999999999})",
       "",
       [](const Sample& s) {
         // The base64 text holds an escaped line break in the middle, which the base64 decoder
         // passes over.
         EXPECT_EQ(s.data, (Bytes{'h', 'i', '!', '?'}));
         // 09:08:09 at +02:00 is 07:08:09 UTC, so the offset is subtracted and all nine fraction
         // digits are kept.
         EXPECT_EQ(s.at, at(1714979289, 123456789));
         // A number too small for a double turns into zero without an error, whereas 1e400 fails
         // as too large. Negative zero compares equal to 0, so the sign is not checked here.
         EXPECT_EQ(s.ratio, 0);
       }},
      {"zero time reads back as kZeroTime", R"({"at":"0001-01-01T00:00:00Z"})", "",
       [](const Sample& s) { EXPECT_EQ(s.at, kZeroTime); }},
      {"fractional number for an integer; decoding carries on", R"({"seq":1.5,"id":"after"})",
       "json: cannot unmarshal number 1.5 into Go struct field Sample.seq of type int64",
       [](const Sample& s) { EXPECT_EQ(s.id, "after"); }},
      {"exponent form for an integer", R"({"seq":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Sample.seq of type int64", nullptr},
      {"out of range in a nested record", R"({"inner":{"count":3000000000}})",
       "json: cannot unmarshal number 3000000000 into Go struct field Inner.inner.count of type "
       "int32",
       nullptr},
      {"negative for unsigned", R"({"org":-1})",
       "json: cannot unmarshal number -1 into Go struct field Sample.org of type uint64", nullptr},
      {"float overflow", R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Sample.ratio of type float64",
       nullptr},
      {"wrong kind for a list", R"({"tags":"x","id":"still"})",
       "json: cannot unmarshal string into Go struct field Sample.tags of type []string",
       [](const Sample& s) { EXPECT_EQ(s.id, "still"); }},
      {"wrong kind inside a list", R"({"tags":["a",1]})",
       "json: cannot unmarshal number into Go struct field Sample.tags of type string", nullptr},
      {"wrong kind for a map value", R"({"counts":{"a":"1"}})",
       "json: cannot unmarshal string into Go struct field Sample.counts of type int32", nullptr},
      {"array where a record is expected", R"([1])",
       "json: cannot unmarshal array into Go value of type Sample", nullptr},
      {"bad base64", R"({"data":"aGk"})", "illegal base64 data at input byte 0", nullptr},
      {"bad time", R"({"at":"2024-13-01T00:00:00Z"})",
       R"(parsing time "2024-13-01T00:00:00Z": month out of range)", nullptr},
      {"duplicate key of the wrong type keeps the first value",
       R"({"id":"a","seq":1,"ratio":1.5,"tags":["t"],"counts":{"c":1},"inner":{"name":"n"},)"
       R"("extra":{"count":2},"data":"aGk=","at":"2024-05-06T09:08:09Z","ok":true,)"
       R"("id":5,"seq":"x","ratio":"x","tags":"x","counts":[1],"inner":[1],"extra":1,"data":5,)"
       R"("at":5,"ok":"x"})",
       "json: cannot unmarshal number into Go struct field Sample.id of type string",
       [](const Sample& s) {
         // The text gives these members twice, first a good value and then one of the wrong kind.
         // The first has to survive, so the kind must be settled before a target is cleared or
         // changed. Only the earliest mismatch, that of id, is reported.
         EXPECT_EQ(s.id, "a");
         EXPECT_EQ(s.seq, 1);
         EXPECT_EQ(s.ratio, 1.5);
         EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
         EXPECT_EQ(s.counts, (std::map<std::string, int>{{"c", 1}}));
         EXPECT_EQ(s.inner.name, "n");
         ASSERT_TRUE(s.extra);
         EXPECT_EQ(s.extra->count, 2);
         EXPECT_EQ(s.data, (Bytes{'h', 'i'}));
         // Two hours after the instant used in the other time cases, because this text says
         // 09:08:09 in UTC: 1714979289 + 7200 = 1714986489.
         EXPECT_EQ(s.at, at(1714986489));
         EXPECT_TRUE(s.ok);
       }},
      {"duplicate key with bad base64 keeps the first value", R"({"data":"aGk=","data":"!!"})",
       "illegal base64 data at input byte 0",
       [](const Sample& s) { EXPECT_EQ(s.data, (Bytes{'h', 'i'})); }},
      {"syntax error reads nothing", R"({"id":"a",})",
       "invalid character '}' looking for beginning of object key string",
       [](const Sample& s) { EXPECT_EQ(s.id, ""); }},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = decode_into(c.in, s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      EXPECT_FALSE(st) << c.name;
      // EXPECT_FALSE does not end the test, so the error is read just when there is one.
      if (!st) {
        EXPECT_EQ(st.error().message(), c.error) << c.name;
      }
    }
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(s);
    }
  }

  // null leaves plain fields untouched and clears the ones Go would set to nil.
  Sample s;
  s.id = "keep";
  s.seq = 9;
  s.tags = {"x"};
  s.extra = Inner{};
  s.counts = {{"a", 1}};
  ASSERT_TRUE(decode_into(R"({"id":null,"seq":null,"tags":null,"extra":null,"counts":null})", s));
  EXPECT_EQ(s.id, "keep");
  EXPECT_EQ(s.seq, 9);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_FALSE(s.extra);
  EXPECT_TRUE(s.counts.empty());

  // An exact name match wins over a case-insensitive one; otherwise the first declared member.
  auto cased = decode<Cased>(R"({"Name":"U","name":"l","NAME":"first"})");
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->upper, "U");
  // NAME matches neither member exactly, so it goes to lower and overwrites the "l" that the exact
  // name had stored just before.
  EXPECT_EQ(cased->lower, "first");

  // A generic body decodes through the same table.
  auto env = decode<Envelope<std::vector<int>>>(R"({"body":[1,2],"id":"e"})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->body, (std::vector<int>{1, 2}));
}

TEST(JsonSyntax, Errors) {
  struct Case {
    std::string in;
    // Stop after the first value and ignore what follows it, instead of requiring the whole text
    // to be one value.
    bool first_only;
    std::string error;  // empty: valid, then `end` is the offset past the value
    std::size_t end = 0;
  };
  // For a whole text, the end of input acts as if one more space followed. Where a space cannot
  // stand, the message blames ' ', as in "tru" or a lone "-"; where it can, as inside an open
  // string, the message is "unexpected end of JSON input". With first_only, truncated text gives
  // "unexpected EOF", and text without a value gives "EOF". A leading zero ends the number, so in
  // "01" the 1 is trailing text. Bad UTF-8 inside a string is accepted by the scan.
  const Case cases[] = {
      {"", false, "unexpected end of JSON input"},
      {"  ", false, "unexpected end of JSON input"},
      {"<html>", false, "invalid character '<' looking for beginning of value"},
      {R"({"a":1,})", false, "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", false, "invalid character '1' looking for beginning of object key string"},
      {"[1,]", false, "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", false, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", false, "invalid character '\"' after object key:value pair"},
      {"[1 2]", false, "invalid character '2' after array element"},
      {"01", false, "invalid character '1' after top-level value"},
      {"{} x", false, "invalid character 'x' after top-level value"},
      {"-", false, "invalid character ' ' in numeric literal"},
      {"-a", false, "invalid character 'a' in numeric literal"},
      {"1.x", false, "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", false, "invalid character ' ' in exponent of numeric literal"},
      {"tru", false, "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", false, "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\x01\"", false, "invalid character '\\x01' in string literal"},
      {"\"a\n\"", false, "invalid character '\\n' in string literal"},
      {"\"" + std::string(21, 'a') + "\x1f" + std::string(20, 'a') + "\"", false, "invalid character '\\x1f' in string literal"},
      {"[\"" + std::string(13, 'a') + "\\\"" + std::string(9, 'b') + "\\\\\"]", false, "", 30},
      {R"("\x")", false, "invalid character 'x' in string escape code"},
      {R"("\u12g4")", false, "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\u12)", false, "invalid character ' ' in \\u hexadecimal character escape"},
      {R"("\)", false, "invalid character ' ' in string escape code"},
      {R"("\u12)", true, "unexpected EOF"},
      {R"({"a":)", false, "unexpected end of JSON input"},
      {"\"abc", false, "unexpected end of JSON input"},
      {"\xff", false, "invalid character 'ÿ' looking for beginning of value"},
      {"\x80", false, "invalid character '\\u0080' looking for beginning of value"},
      {"'a'", false, "invalid character '\\'' looking for beginning of value"},
      {" [1, {\"a\": [true, false, null, -0.5e+3, \"\xff\"]}] ", false, "", 46},
      {"", true, "EOF"},
      {" \n", true, "EOF"},
      {R"({"a")", true, "unexpected EOF"},
      {"-", true, "unexpected EOF"},
      {"[1] x", true, "", 3},
      {"12abc", true, "", 2},
      {"{]", true, "invalid character ']' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    auto r = scan(c.in, {.first_value_only = c.first_only});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      // The offset ends at the value and leaves out trailing space: the long nested case has 47
      // bytes and ends at 46, while "12abc" ends at 2.
      EXPECT_EQ(*r, c.end) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
  // Having no value at all is a separate, recognisable error, so a caller can tell it from a value
  // that was cut short.
  EXPECT_TRUE(is(scan("", {.first_value_only = true}).error(), ErrNoValue));
  // Offsets count the bytes read, as Go's do: the offending byte included, the whole text at
  // the end of input.
  const std::pair<std::string, std::size_t> offsets[] = {
      {"[1 2]", 4}, {"x", 1}, {"\"" + std::string(21, 'a') + "\x1f" + std::string(20, 'a') + "\"", 23}, {"[1,", 3}, {"tru", 3}, {R"("\u12)", 5}, {"{} x", 4}};
  // In "[1 2]" the offending 2 is the fourth byte, hence 4; in the long string, the quote and 21
  // letters come before the control byte, hence 23. Every text listed must fail with a
  // SyntaxError, since the error is dereferenced without a check.
  for (const auto& [text, want] : offsets) EXPECT_EQ(scan(text).error().as<SyntaxError>()->offset, want) << text;
}

// What the parser accepts, the writer writes back; one level more fails both ways.
TEST(JsonTree, DepthLimit) {
  for (const char open : {'[', '{'}) {
    // Builds n nested containers around an empty array or a null member: nest(2) is [[]] or
    // {"k":{"k":null}}. The text has no spaces, so it can be compared directly with the encoder's
    // output.
    auto nest = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += open == '[' ? "[" : R"({"k":)";
      s += open == '[' ? "" : "null";
      for (int i = 0; i < n; ++i) s += open == '[' ? ']' : '}';
      return s;
    };
    // A thousand open containers are the deepest accepted; the refusal at 1001 names the bracket
    // that opens the extra level.
    const std::string at_limit = nest(1000);
    auto v = parse(at_limit);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*encode(*v), at_limit);

    auto deeper = parse(nest(1001));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().message(), std::string("invalid character '") + open + "' exceeded max depth");
    // The parser refuses this depth, so the extra level is put by hand around the tree that just
    // fitted, to reach the writer's own limit.
    boost::json::value too_deep = open == '[' ? boost::json::value(boost::json::array{*v})
                                              : boost::json::value(boost::json::object{{"k", *v}});
    EXPECT_EQ(encode(too_deep).error().message(), "json: exceeded max depth");
  }
}

// %v of a decoded `any`, as Go prints it.
TEST(JsonTree, GoV) {
  // Map keys are sorted, list elements are parted by spaces alone, and strings are unquoted.
  // Numbers are shown as Go floats, which switch to an exponent far earlier than the JSON writer
  // does: 1000000 becomes 1e+06, while 100000 stays as it is.
  const struct {
    const char* json;
    const char* want;
  } rows[] = {
      {R"({"b":[1,"x",true],"a":null,"c":{"z":1000000,"y":12.5}})", "map[a:<nil> b:[1 x true] c:map[y:12.5 z:1e+06]]"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"("two words")", "two words"},
      {"100000", "100000"},
      {"0.00001", "1e-05"},
      {"-3", "-3"},
      {"false", "false"},
      {"null", "<nil>"},
  };
  for (const auto& row : rows) {
    auto v = parse(row.json);
    ASSERT_TRUE(v) << row.json;
    EXPECT_EQ(go_v(*v), row.want) << row.json;
  }
}

TEST(JsonTree, ParseAndWrite) {
  // Without first_value_only, the word after the closing brace would be a syntax error. The
  // members test what a tree must preserve: the largest unsigned 64-bit integer stays exact, -0
  // keeps its sign, a repeated key keeps its last value, and the lone surrogate is turned into
  // U+FFFD.
  auto v = parse(R"({"z":{"y":1,"x":[]},"a":"<&>\ud800","n":1.0,"big":18446744073709551615,)"
                 R"("neg":-0,"d":{"k":1,"k":2}} trailing)",
                 {.first_value_only = true});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*encode(*v),
            R"({"z":{"y":1,"x":[]},"a":"\u003c\u0026\u003e�","n":1,)"
            R"("big":18446744073709551615,"neg":-0,"d":{"k":2}})");
  // By default the members come out in the order they were read. sort_keys orders them at every
  // level, which is why x now stands before y inside z.
  EXPECT_EQ(*encode(*v, {.escape_html = false, .sort_keys = true}),
            R"({"a":"<&>�","big":18446744073709551615,"d":{"k":2},"n":1,"neg":-0,)"
            R"("z":{"x":[],"y":1}})");

  // There is no record around this value, so the message speaks of a Go value rather than a struct
  // field.
  auto overflow = parse("[1e400]");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");

  boost::json::value nan = {1, std::nan("")};
  EXPECT_EQ(encode(nan).error().message(), "json: unsupported value: NaN");

  // A tree as a record field: written in place, read back from the member's text.
  auto env = decode<Envelope<boost::json::value>>(R"({"id":"t","body":{"b":[1,"x"],"a":null}})");
  ASSERT_TRUE(env);
  // The body keeps b before a, so a tree inside a record is not sorted unless the options ask for
  // it.
  EXPECT_EQ(*encode(*env), R"({"id":"t","body":{"b":[1,"x"],"a":null}})");
}

// Go's map[string]any member: absent and null are a nil map, {} an empty one, anything but an
// object fails the record; written back like a Go map (sorted keys at every level).
struct WithObject {
  // The optional separates no object from an object without members: null and an absent key leave
  // it empty, while {} fills it.
  std::optional<boost::json::object> input;
  static constexpr auto json_record() {
    using T = WithObject;
    return record("WithObject", field("input", &T::input, omitempty));
  }
};

TEST(JsonRecord, ObjectMember) {
  struct Case {
    const char* text;
    // Looked at only when decoding succeeds; for the failing rows the message alone is compared.
    bool present;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", false, ""},
           {R"({"input":null})", false, ""},
           {R"({"input":{}})", true, ""},
           {R"({"input":"x"})", false,
            "json: cannot unmarshal string into Go struct field WithObject.input of type map[string]interface {}"},
           {R"({"input":[1]})", false,
            "json: cannot unmarshal array into Go struct field WithObject.input of type map[string]interface {}"},
       }) {
    SCOPED_TRACE(c.text);
    WithObject v;
    auto s = decode_into(c.text, v);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    if (s) { EXPECT_EQ(v.input.has_value(), c.present); }
  }
  auto v = decode<WithObject>(R"({"input":{"b":1,"a":{"d":"<","c":[{"z":1,"y":2}]}}})");
  ASSERT_TRUE(v);
  std::string out;
  {
    // Sorting is an option of the writer, not a property of the object, and it reaches objects
    // inside arrays too: {"z":1,"y":2} within c comes out with y first.
    Writer w(out, {.sort_keys = true});
    w.value(*v->input);
    // finish() reports whether the writing succeeded, so it is checked before the text is
    // compared.
    ASSERT_TRUE(w.finish());
  }
  EXPECT_EQ(out, R"({"a":{"c":[{"y":2,"z":1}],"d":"\u003c"},"b":1})");
}

// A literal copied where its escapes are the writer's own, decoded and escaped again where not:
// either way the bytes string() writes for the text it stands for.
TEST(JsonWriter, StringLiteralWritesWhatStringWrites) {
  std::string long_mixed;
  // Three thousand rounds give about 100 kB, enough to cross many 4096-byte chunks with escapes at
  // shifting positions. The text mixes escapes the writer would use itself with <, & and >, whose
  // form depends on the HTML setting.
  for (int i = 0; i < 3000; ++i) long_mixed += "\\t" + std::to_string(i) + " if (a < b && c > \\\"d\\\") {}\\n";
  const std::vector<std::string> literals{
      R"("plain")", R"("")", R"("a<b>&c")", R"("tab\tnl\nq\"bs\\ cr\r")", R"("\u001b\u0000")", R"("\u001B")",
      R"("\b\f\/")", R"("\u0041\u00e9\u003c")", R"("\ud83d\ude00")", R"("\ud800 lone")", "\"\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\"",
      "\"line\xe2\x80\xa8sep\xe2\x80\xa9\"", "\"bad \xff byte\"", "\"cut \xe2\x80\"", "\"" + long_mixed + "\"",
      "\"" + long_mixed + "\\/ after the first chunks\"",
  };
  for (const auto& lit : literals) {
    SCOPED_TRACE(lit.substr(0, 60));
    // The reader below is given the literal directly, so its syntax is confirmed first.
    ASSERT_TRUE(valid(lit));
    for (bool html : {true, false}) {
      Reader r(lit);
      // The reference answer takes the long way: decode the literal to text, then let string()
      // escape that text.
      const std::string decoded(r.string());
      std::string want, got;
      {
        Writer w(want, {.escape_html = html});
        w.string(decoded);
        ASSERT_TRUE(w.finish());
      }
      {
        Writer w(got, {.escape_html = html});
        w.begin_array();
        // Written twice in an array, so the second copy starts right after the first; leftover
        // state or a missing comma would show in the comparison.
        w.string_literal(lit);
        w.string_literal(lit);
        w.end_array();
        ASSERT_TRUE(w.finish());
      }
      EXPECT_EQ(got, "[" + want + "," + want + "]");
    }
  }
}

struct Stamped {
  // Holds an instant together with its offset from UTC, so the text can be written back in the
  // local time it came with.
  ZonedTime time;
  std::optional<ZonedTime> later;

  static constexpr auto json_record() {
    using T = Stamped;
    return record("Stamped", field("time", &T::time), field("later", &T::later, omitempty));
  }
};

// A member read apart keeps its fault to itself: reported as if it were the whole text, while
// the members around it still decode and a fault of their own is still the record's.
struct Apart {
  // Filled as far as the member could be read, even when error is set: in the first half of
  // ReadApart, name fails and count still arrives.
  Inner value;
  std::optional<Error> error;
};
struct WithApart {
  std::string id;
  Apart part;
  std::int32_t n = 0;
  static constexpr auto json_record() {
    using T = WithApart;
    return record("WithApart", field("id", &T::id), field("part", &T::part), field("n", &T::n));
  }
};
}  // namespace

// The specialization has to be declared in the namespace that holds Codec, so the unnamed
// namespace is closed before it and opened again after it. It must also come before the first use
// that would instantiate Codec<Apart> from the general template, so keep it above the test that
// decodes WithApart.
template <>
struct Codec<Apart> {
  static bool empty(const Apart&) { return true; }
  static void write(Writer& w, const Apart&, unsigned) { w.null(); }
  static void read(Reader& r, Apart& v) {
    // The callback decodes the member as an ordinary Inner, using a reader passed to it for that
    // purpose. The fault comes back as a value and is stored here instead of being recorded
    // against the outer record.
    v.error = r.read_apart([&](Reader& inner) { Codec<Inner>::read(inner, v.value); });
  }
  static std::string type_name() { return "Apart"; }
};

namespace {
TEST(JsonRecord, ReadApart) {
  WithApart v;
  // Two type errors in one text: the wrong name inside part goes to part.error, and the wrong n
  // becomes the result of the call. The first is reported as Inner.name with no mention of part,
  // and it does not take the place of the later error even though it comes earlier in the text.
  auto st = decode_into(R"({"id":"a","part":{"name":7,"count":2},"n":"x"})", v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field WithApart.n of type int32");
  ASSERT_TRUE(v.part.error);
  EXPECT_EQ(v.part.error->message(), "json: cannot unmarshal number into Go struct field Inner.name of type string");
  EXPECT_EQ(v.id, "a");
  EXPECT_EQ(v.part.value.count, 2);

  WithApart clean;
  ASSERT_TRUE(decode_into(R"({"part":{"name":"p"},"n":3})", clean));
  EXPECT_FALSE(clean.part.error);
  EXPECT_EQ(clean.part.value.name, "p");
  EXPECT_EQ(clean.n, 3);
}

// A member kept raw out of a checked document decodes later without a second check, as the
// whole document would have: the values, the first type error and the rest read past it.
TEST(JsonRecord, DecodeCheckedReadsARawMember) {
  Sample outer;
  // Decoding the outer record checks the whole text, including both raw members, which is what
  // lets them be read below through decode_checked_into.
  ASSERT_TRUE(decode_into(R"({"payload":{"name":"a\u00e9","count":3},"meta":{"count":"x","name":"b"}})", outer));
  Inner ok;
  ASSERT_TRUE(decode_checked_into(outer.payload.text, ok));
  EXPECT_EQ(ok.name, "a\xc3\xa9");
  EXPECT_EQ(ok.count, 3);
  Inner bad;
  auto st = decode_checked_into(outer.meta.text, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field Inner.count of type int32");
  // The type error on count comes first in the text, yet name after it is still filled, just as
  // with a full decode.
  EXPECT_EQ(bad.name, "b");
  Inner none;
  // Leaving out the syntax check does not make empty text acceptable: there is no value to read,
  // so the call fails.
  EXPECT_FALSE(decode_checked_into("", none));
}

// Long strings are searched many bytes at a time: a special byte must be found wherever it
// stands in the run, whether it is read, skipped, validated or written.
TEST(JsonStrings, SpecialByteFoundAtEveryOffsetOfALongRun) {
  constexpr std::size_t kLen = 150;
  // The offset here hides the helper at() for the length of the loop. head and tail add up to
  // kLen, so the special byte moves through a run whose length stays the same.
  for (std::size_t at = 0; at < kLen; ++at) {
    const std::string head(at, 'a'), tail(kLen - at, 'b');
    SCOPED_TRACE(at);
    auto read = decode<std::string>("\"" + head + R"(\")" + tail + "\"");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, head + "\"" + tail);

    Inner skipped;
    // The string belongs to an unknown member and is skipped. If its escaped quote were taken for
    // the end, the x after it would break the syntax and count would not be read.
    ASSERT_TRUE(decode_into(R"({"other":")" + head + R"(\"x)" + tail + R"(","count":2})", skipped));
    EXPECT_EQ(skipped.count, 2);

    auto control = decode<std::string>("\"" + head + "\x01" + tail + "\"");
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().message(), "invalid character '\\x01' in string literal");

    auto written = encode(head + "\xff" + tail);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "\"" + head + R"(\ufffd)" + tail + "\"");
  }
}

// A recursive record through a pointer member, as Go's *T.
struct Linked {
  std::string name;
  // A null pointer ends the chain, and omitempty leaves it out of the text, so the last element is
  // written without a next member.
  std::shared_ptr<Linked> next;
  static constexpr auto json_record() {
    using T = Linked;
    return record("Linked", field("name", &T::name), field("next", &T::next, omitempty));
  }
};

TEST(JsonRecord, PointerMembers) {
  auto in = decode<Linked>(R"({"NAME":"a","next":{"next":{"name":"c"}}})");
  ASSERT_TRUE(in) << in.error().message();
  // Checks both links before the lines below follow them.
  ASSERT_TRUE(in->next && in->next->next);
  EXPECT_EQ(in->next->name, "");
  EXPECT_EQ(in->next->next->name, "c");
  EXPECT_EQ(in->next->next->next, nullptr);
  EXPECT_EQ(encode(*in).value(), R"({"name":"a","next":{"name":"","next":{"name":"c"}}})");

  // Starts with a non-null next, to show that null in the text clears a pointer that was already
  // set.
  Linked reset{.name = "r", .next = std::make_shared<Linked>()};
  ASSERT_TRUE(decode_into(R"({"next":null})", reset));
  EXPECT_EQ(reset.next, nullptr);

  // The message gives the path through the pointer, next.name, so the place of the fault can be
  // found at any depth.
  auto bad = decode<Linked>(R"({"next":{"name":3}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number into Go struct field Linked.next.name of type string");
}

// Declares one required field for each kind of value. The last argument is the label reported when
// the field is unmet; limit has none and is reported under its JSON name. note is not required, so
// its absence is not reported.
struct Needy {
  std::string app;
  std::uint64_t org_id = 0;
  bool agree = false;
  std::vector<std::string> items;
  std::optional<std::int32_t> limit;
  Inner inner;
  std::string note;
  static constexpr auto json_record() {
    using T = Needy;
    return record("Needy", field("app", &T::app, required | omitempty, "App"),
                  field("org_id", &T::org_id, required, "OrgID"), field("agree", &T::agree, required, "Agree"),
                  field("items", &T::items, required, "Items"), field("limit", &T::limit, required),
                  field("inner", &T::inner, required, "Inner"), field("note", &T::note));
  }
};

TEST(JsonRecord, RequiredFieldsAfterDecoding) {
  const std::string all = R"("app":"a","org_id":1,"agree":true,"items":["x"],"limit":0,"inner":{})";
  struct Case {
    std::string name;
    std::string in;
    // The labels of the unmet fields, in declared order.
    std::vector<std::string_view> unmet;
    std::string error;  // a decode error, returned before the rule
  };
  // Text, numbers and flags at zero count as missing even when the key is present, so "app":""
  // fails while " " passes. For a list, [] counts as given, but null or an absent key does not. An
  // optional only needs a value, which lets limit pass with 0. Unknown keys are ignored, so itemz
  // does not satisfy Items.
  const std::vector<Case> cases = {
      {"all given", "{" + all + "}", {}, ""},
      {"blank text and an empty list count as given", R"({"app":" ","org_id":1,"agree":true,"items":[],"limit":0,"inner":{}})",
       {}, ""},
      // A nested record is never empty, so it always meets the rule.
      {"nothing given", "{}", {"App", "OrgID", "Agree", "Items", "limit"}, ""},
      {"null body", "null", {"App", "OrgID", "Agree", "Items", "limit"}, ""},
      {"zero values and nulls", R"({"app":"","org_id":0,"agree":false,"items":null,"limit":null,"inner":null})",
       {"App", "OrgID", "Agree", "Items", "limit"}, ""},
      {"names match without case", R"({"APP":"a","Org_Id":2,"agree":true,"ITEMS":["x"],"limit":3,"inner":{}})", {}, ""},
      {"unknown keys do not count", R"({"app":"a","org_id":1,"agree":true,"itemz":["x"],"limit":0,"inner":{}})",
       {"Items"}, ""},
      {"a type error comes first", R"({"org_id":"1"})", {},
       "json: cannot unmarshal string into Go struct field Needy.org_id of type uint64"},
  };
  for (const auto& c : cases) {
    Needy v;
    // Starts with an entry left over from an earlier call, to show that the list is replaced
    // rather than added to.
    std::vector<std::string_view> unmet{"stale"};
    auto st = decode_required_into(c.in, v, unmet);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // After a decode error the rule is not applied, so the list is empty even though most
      // required fields are missing.
      EXPECT_TRUE(unmet.empty()) << c.name;
      continue;
    }
    // The call succeeds exactly when no field is unmet; otherwise the status is ErrRequiredUnmet
    // and the list tells which.
    EXPECT_EQ(st.has_value(), c.unmet.empty()) << c.name;
    if (!st) {
      EXPECT_TRUE(st.error().is(ErrRequiredUnmet)) << c.name;
    }
    EXPECT_EQ(unmet, c.unmet) << c.name;
  }

  // A value already in the target meets the rule as Go's check of the final struct does; the
  // flag changes nothing in encoding or in plain decoding.
  Needy pre;
  pre.app = "kept";
  pre.org_id = 9;
  pre.agree = true;
  pre.items = {"x"};
  std::vector<std::string_view> unmet;
  EXPECT_TRUE(decode_required_into(R"({"limit":1,"inner":{}})", pre, unmet));
  // The message is evaluated only if the check fails, when the list has a first element; calling
  // front() on an empty list would be undefined.
  EXPECT_TRUE(unmet.empty()) << unmet.front();
  Needy plain;
  EXPECT_TRUE(decode_into("{}", plain));
  // app is left out because it also has omitempty. required by itself drops nothing, so the empty
  // limit is written as null.
  EXPECT_EQ(encode(Needy{}).value(), R"({"org_id":0,"agree":false,"items":[],"limit":null,"inner":{"name":"","count":0},"note":""})");
}

struct FlatReport {
  std::string app;
  std::string version;
  // Starts with a value of its own, so a test can tell a member that was left alone from one set
  // to "" by the text.
  std::string channel = "kept";
  static constexpr auto json_record() {
    using T = FlatReport;
    return record("FlatReport", field("app", &T::app, required, "App"), field("version", &T::version, required),
                  field("channel", &T::channel));
  }
};

// The one-pass reading takes only flat objects of plain strings and answers what the general
// decoder answers: the same values, the same unmet fields, and (through the general decoder)
// the same errors for everything else.
TEST(JsonRecord, FlatStringsDecodeAsTheGeneralDecoder) {
  struct Case {
    std::string in;
    bool flat_first;  // taken by the one pass with first_value_only
    bool flat_whole;  // taken without it
  };
  // The one pass accepts spaces, names in another case, repeated keys and unknown keys with plain
  // string values. It declines an escape, a byte outside ASCII, a control byte, a value that is
  // not a string, even under an unknown key, and broken syntax. Text after the object is
  // acceptable only with first_value_only, which is why those rows differ in their two flags.
  const std::vector<Case> cases = {
      {R"({"app":"desktop","version":"1.5.0"})", true, true},
      {" \n{ \"APP\" :\t\"web\" ,\"Version\":\"2\", \"extra\":\"x~\x7f\" }\r\n ", true, true},
      {R"({"app":"a","version":"1","app":"b"})", true, true},
      {R"({})", true, true},
      {R"({"app":"","version":"1","channel":""})", true, true},
      {R"({"app":"a","version":"1"} trailing)", true, false},
      {R"({"app":"a","version":"1"}{"app":"b"})", true, false},
      {R"({"app":"a\"b","version":"1"})", false, false},
      {R"({"app":"a\u0041","version":"1"})", false, false},
      {"{\"app\":\"\xc3\xa9\",\"version\":\"1\"}", false, false},
      {"{\"app\":\"\xff\",\"version\":\"1\"}", false, false},
      {"{\"app\":\"a\tb\",\"version\":\"1\"}", false, false},
      {R"({"app":1,"version":"1"})", false, false},
      {R"({"app":null,"version":"1"})", false, false},
      {R"({"app":"a","extra":{"x":"y"}})", false, false},
      {R"({"app":"a","version":"1",})", false, false},
      {R"({"app" "a"})", false, false},
      {R"({"app":"a")", false, false},
      {R"({"app":"a)", false, false},
      {R"({"app")", false, false},
      {R"({)", false, false},
      {R"(["app"])", false, false},
      {"", false, false},
      {"  ", false, false},
  };
  // Joins the three members, so one comparison covers the whole record and a failure prints them
  // together.
  auto fields = [](const FlatReport& v) { return v.app + "|" + v.version + "|" + v.channel; };
  auto answer = [](const Status& st) { return st ? std::string("ok") : st.error().message(); };
  for (const auto& c : cases) {
    for (const bool first : {true, false}) {
      const DecodeOptions opts{.first_value_only = first};
      FlatReport general, flat;
      // Both lists start with the same stale entry, so a route that forgot to clear its list would
      // differ from the other.
      std::vector<std::string_view> general_unmet{"stale"}, flat_unmet{"stale"};
      const Status want = decode_required_into(c.in, general, general_unmet, opts);
      // Whether or not the one pass can take the text, the status, the unmet list and the values
      // must equal those of the general route just run.
      const Status got = decode_required_flat(c.in, flat, flat_unmet, opts);
      EXPECT_EQ(answer(got), answer(want)) << c.in << " first=" << first;
      EXPECT_EQ(flat_unmet, general_unmet) << c.in << " first=" << first;
      EXPECT_EQ(fields(flat), fields(general)) << c.in << " first=" << first;

      FlatReport untouched;
      // Asks the one pass directly, since the comparison above cannot show which route gave the
      // answer.
      const bool taken = decode_flat_strings(c.in, untouched, first);
      EXPECT_EQ(taken, first ? c.flat_first : c.flat_whole) << c.in << " first=" << first;
      if (!taken) {
        // A refusal must leave the target unchanged, so the same target can still go to the
        // general decoder. In {"app":"a","extra":{"x":"y"}} the refusal comes after app has been
        // read, and app must nevertheless still be empty.
        EXPECT_EQ(fields(untouched), fields(FlatReport{})) << c.in << " first=" << first;
      }
    }
  }
}

TEST(JsonRecord, ZonedTimeKeepsItsOffset) {
  auto tz = load_location("Asia/Shanghai");
  ASSERT_TRUE(tz);
  // Both times hold the same second, 17:02:03 UTC, and the offset is in seconds. At +08:00 that is
  // 01:02:03 on the next day; at -03:00 it is 14:02:03 on the same day.
  const Stamped in{.time = in_zone(at(1797526923, 456000000), *tz), .later = ZonedTime{at(1797526923), -3 * 3600}};
  auto text = encode(in);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"time":"2026-12-18T01:02:03.456+08:00","later":"2026-12-17T14:02:03-03:00"})");
  auto back = decode<Stamped>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time, in.time);
  EXPECT_EQ(back->later, in.later);

  // An offset hour of one digit is refused. Only the start of the message is looked for, so the
  // wording after it is left open.
  auto bad = decode<Stamped>(R"({"time":"2026-12-18T01:02:03+8:00"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parsing time"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(decode<Stamped>(R"({"time":5})"));
}

TEST(Json, RawMemberStringsFindTheirSpecialBytesWhereverTheyFall) {
  // A raw member's strings are searched sixteen bytes at a time; the bytes that need care are
  // handled wherever they fall and the rest is copied as it is.
  struct Special {
    // in goes between the quotes of the raw text as it is; html and plain are the bytes expected
    // back with HTML escaping on and off.
    std::string in, html, plain;
  };
  // Raw text is already escaped, so a backslash pair must pass through whole and not be escaped
  // again. U+2028 stays unescaped in a raw member when HTML escaping is off, unlike in a string
  // the writer quotes itself. The euro sign begins with the same byte, 0xE2, but must be left
  // alone.
  const std::vector<Special> specials = {
      {"<", "\\u003c", "<"},
      {"&", "\\u0026", "&"},
      {">", "\\u003e", ">"},
      {"\\\"", "\\\"", "\\\""},
      {"\\\\", "\\\\", "\\\\"},
      {"\u2028", "\\u2028", "\u2028"},
      {"\u20ac", "\u20ac", "\u20ac"},  // 0xE2 lead byte of another character
      {"\u00e9", "\u00e9", "\u00e9"},
  };
  // Leads of 0 to 33 move the first special across two full blocks and into a third. b has 3 to 19
  // letters, so the second special falls at other positions: a lead of 20 gives 3 + 20 % 17 = 6
  // letters between the two.
  for (std::size_t lead = 0; lead <= 33; ++lead) {
    const std::string a(lead, 'a');
    const std::string b(3 + lead % 17, 'b');
    for (const auto& sp : specials) {
      Envelope<RawJson> e;
      e.body.text = "\"" + a + sp.in + b + sp.in + "\"";
      // value_or turns a failed encode into an empty string, so the comparison fails with the lead
      // and the special printed instead of reading a missing result.
      EXPECT_EQ(encode(e).value_or(""), R"({"id":"","body":")" + a + sp.html + b + sp.html + "\"}") << lead << sp.in;
      EXPECT_EQ(encode(e, {.escape_html = false}).value_or(""),
                R"({"id":"","body":")" + a + sp.plain + b + sp.plain + "\"}")
          << lead << sp.in;
    }
  }
}

}  // namespace

}  // namespace malvoss::platform::json
