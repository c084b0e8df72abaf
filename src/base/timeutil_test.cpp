#include "base/timeutil.h"

#include <gtest/gtest.h>

namespace zelkaro::base {
namespace {

TEST(TimeTest, ParsesAndFormatsInUtc) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-15T06:02:03Z", "2026-12-15T06:02:03Z"},
      {"2026-12-15T06:02:03.5Z", "2026-12-15T06:02:03.5Z"},
      {"2026-12-15T06:02:03.123456789Z", "2026-12-15T06:02:03.123456789Z"},
      {"2026-12-15T06:02:03.120000000Z", "2026-12-15T06:02:03.12Z"},
      {"2026-12-15T08:02:03+02:00", "2026-12-15T06:02:03Z"},
      {"2026-12-14T23:32:03-06:30", "2026-12-15T06:02:03Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->Format(), c.out);
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time().IsZero());
}

TEST(TimeTest, RefusesMalformedText) {
  for (const char* bad :
       {"2026-12-15 06:02:03Z", "2026-12-15T06:02:03", "2026-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T06:02:03.1234567891Z",
        "2026-12-15T06:02:03.Z", "2026-12-15T06:02:03Zjunk", ""}) {
    EXPECT_FALSE(Time::Parse(bad).ok()) << bad;
  }
  // An offset that carries the instant out of four-digit years in UTC would give a text that
  // cannot be read back.
  EXPECT_EQ(Time::Parse("0000-01-01T00:00:27.2+05:30").error().Text(),
            "parsing time \"0000-01-01T00:00:27.2+05:30\": year outside of range [0,9999] in UTC");
  EXPECT_FALSE(Time::Parse("9999-12-31T23:00:00-01:00").ok());
  EXPECT_EQ(Time::Parse("0000-01-01T05:30:00+05:30")->Format(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(Time::Parse("9999-12-31T23:59:59.999999999Z")->Format(),
            "9999-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, ArithmeticAndLogFormat) {
  Time t = Time::FromUnix(1765778523, 123456789);
  EXPECT_EQ(t.Format(), "2025-12-15T06:02:03.123456789Z");
  EXPECT_EQ(t.FormatLog(), "2025/12/15 06:02:03.123456");
  Time later = t.Add(std::chrono::milliseconds(1900));
  EXPECT_EQ(later.Format(), "2025-12-15T06:02:05.023456789Z");
  EXPECT_EQ(later.Sub(t), std::chrono::milliseconds(1900));
  EXPECT_LT(t, later);
}

}  // namespace
}  // namespace zelkaro::base
