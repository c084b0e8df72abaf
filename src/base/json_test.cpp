#include "base/json.h"

#include <gtest/gtest.h>

namespace zelkaro::base::json {
namespace {

struct Inner {
  std::string Name;
  std::vector<std::string> Tags;
  template <class V>
  void Fields(V& v) {
    v("name", Name, kOmitEmpty);
    v("tags", Tags, kOmitEmpty);
  }
};

struct Outer {
  std::string ID;
  uint16_t Port = 0;
  int64_t Big = 0;
  bool Flag = false;
  Time At;
  Time Seen;
  RawJson Payload;
  Inner In;
  std::vector<std::string> List;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("port", Port);
    v("big", Big, kOmitEmpty);
    v("flag", Flag, kOmitEmpty);
    v("at", At);
    v("seen", Seen, kOmitEmpty);
    v("payload", Payload, kOmitEmpty);
    v("in", In, kOmitEmpty);
    v("list", List);
  }
};

TEST(JsonTest, WritesDeclaredOrderAndOmitsEmpty) {
  Outer o;
  o.ID = "x";
  EXPECT_EQ(Marshal(o), R"({"id":"x","port":0,"at":"0001-01-01T00:00:00Z","in":{},"list":[]})");
  o.Big = 9007199254740993LL;  // not representable as a double
  o.Payload = RawJson(R"({"b":1,"a":[true]})");
  o.In.Tags = {"t"};
  o.Seen = Time::FromUnix(0, 1);
  EXPECT_EQ(Marshal(o), R"({"id":"x","port":0,"big":9007199254740993,"at":"0001-01-01T00:00:00Z",)"
                        R"("seen":"1970-01-01T00:00:00.000000001Z",)"
                        R"("payload":{"b":1,"a":[true]},"in":{"tags":["t"]},"list":[]})");
  EXPECT_EQ(MarshalIndent(o.In, 2), "{\n  \"tags\": [\n    \"t\"\n  ]\n}");
}

TEST(JsonTest, ReadsKeysWithoutRegardToCase) {
  Outer o;
  ASSERT_TRUE(Unmarshal(R"({"ID":"a","Port":8443,"BIG":9007199254740993,"at":"2026-01-02T03:04:05Z",
                           "payload":[1, 2],"in":{"NAME":"n"},"unknown":1})",
                        o)
                  .ok());
  EXPECT_EQ(o.ID, "a");
  EXPECT_EQ(o.Port, 8443);
  EXPECT_EQ(o.Big, 9007199254740993LL);
  EXPECT_EQ(o.At.Format(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(o.Payload.text, "[1,2]");
  EXPECT_EQ(o.In.Name, "n");
}

TEST(JsonTest, DecodingErrors) {
  struct Case {
    const char* text;
    bool strict;
    const char* error;
  } cases[] = {
      {R"({"id":"a","extra":1})", true, "json: unknown field \"extra\""},
      {R"({"in":{"name":"a","x":1}})", true, "json: unknown field \"x\""},
      {R"({"port":65536})", false,
       "json: cannot unmarshal number 65536 into field port of type uint16"},
      {R"({"port":-1})", false, "json: cannot unmarshal number -1 into field port of type uint16"},
      {R"({"port":"443"})", false, "json: cannot unmarshal string into field port of type uint16"},
      {R"({"port":443.5})", false,
       "json: cannot unmarshal number 443.5 into field port of type uint16"},
      {R"({"in":{"tags":"a"}})", false,
       "json: cannot unmarshal string into field in.tags of type array"},
      {R"([1])", false, "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto st = Unmarshal(c.text, o, ReadOptions{c.strict});
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE(st.error().Is(ErrorKind::kInvalidInput));
  }
  Outer o;
  EXPECT_FALSE(Unmarshal(R"({"id":"a"} {"id":"b"})", o).ok());
  EXPECT_EQ(ParseFirstValue(R"({"id":"a"} trailing)")->at("id"), "a");
  EXPECT_FALSE(ParseFirstValue(R"({"id":"a)").ok());
  EXPECT_FALSE(ParseFirstValue("").ok());
  // Deep nesting is refused rather than recursed into; brackets inside strings do not count.
  EXPECT_EQ(Unmarshal(R"({"payload":)" + std::string(100000, '[') + "}", o).error().Text(),
            "invalid JSON: nesting too deep");
  EXPECT_TRUE(Parse(R"({"s":")" + std::string(1000, '[') + R"("})").ok());
  EXPECT_TRUE(Parse(std::string(500, '[') + std::string(500, ']')).ok());
  EXPECT_FALSE(Unmarshal(R"({"id":)", o).ok());
  EXPECT_FALSE(Unmarshal(R"({"at":"yesterday"})", o).ok());
}

TEST(JsonTest, NullLeavesValueAndInvalidUtf8IsReplaced) {
  Outer o;
  o.ID = "keep";
  ASSERT_TRUE(Unmarshal(R"({"id":null,"payload":null})", o).ok());
  EXPECT_EQ(o.ID, "keep");
  EXPECT_EQ(o.Payload.text, "null");
  Json j = std::string("a\xff");
  EXPECT_EQ(Dump(j), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonTest, WideObjectsKeepOrderAndRepeatedKeys) {
  // Wide enough that a parser with a linear scan per member would take minutes.
  const int n = 99999;
  std::string members;
  for (int i = 0; i < n; ++i)
    members += "\"k" + std::to_string(n - i) + "\":" + std::to_string(i) + ",";
  // A repeated key placed long ago, and one more member: 100,000 in all.
  std::string text = "{" + members + R"("k7":"again","id":"x"})";
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  // The repeated key kept its first position and took the last value; the width bound counts
  // members, so the repeat does not count twice.
  ASSERT_EQ(parsed->size(), 100000u);
  EXPECT_EQ(parsed->begin().key(), "k99999");
  EXPECT_EQ(std::next(parsed->begin(), n - 7).key(), "k7");
  EXPECT_EQ(parsed->at("k7"), "again");
  EXPECT_EQ(std::prev(parsed->end()).key(), "id");
  // Records find their fields in a wide object.
  Outer o;
  ASSERT_TRUE(Unmarshal(text, o).ok());
  EXPECT_EQ(o.ID, "x");
  auto refused = Unmarshal("{" + members + R"("id":"x","port":1})", o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "invalid JSON: more than 100000 members in one object or array");
  // Small objects repeat keys the same way.
  ASSERT_TRUE(Unmarshal(R"({"id":"a","port":1,"id":"b"})", o).ok());
  EXPECT_EQ(o.ID, "b");
  EXPECT_EQ(Dump(*Parse(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
  EXPECT_EQ(Dump(SortedObject(*Parse(R"({"b":1,"a":2,"c":3})"))), R"({"a":2,"b":1,"c":3})");
}

TEST(JsonTest, WidthIsBounded) {
  auto array = [](int n) {
    std::string t = "[";
    for (int i = 0; i < n; ++i) t += i ? ",0" : "0";
    return t + "]";
  };
  EXPECT_TRUE(Parse(array(100000)).ok());
  auto refused = Parse(array(100001));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "invalid JSON: more than 100000 members in one object or array");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kInvalidInput));
  EXPECT_FALSE(ParseFirstValue(array(100001) + " rest").ok());
  // Many containers, each within the bound, are fine.
  EXPECT_TRUE(Parse("[" + array(60000) + "," + array(60000) + "]").ok());
}

}  // namespace
}  // namespace zelkaro::base::json
