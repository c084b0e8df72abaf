#include "base/strings.h"

#include <gtest/gtest.h>

namespace zelkaro::base {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\n name \v\f", "name"},
      {"name\u00A0", "name"},                    // no-break space
      {"\u2003\u3000name\u205F\u0085", "name"},  // em space, ideographic space, ...
      {"\u00A0\u2028\u2029", ""},
      {"a\u00A0b", "a\u00A0b"},      // inner white space stays
      {"name\u200B", "name\u200B"},  // zero-width space is not white space
      {"x\xC2", "x\xC2"},            // a cut sequence is kept
      {"\xA0name", "\xA0name"},      // a lone continuation byte is not a space
      {"caf\u00E9 ", "caf\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, CaseMappingsCoverUnicodeLetters) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"ÄRZTE", "ärzte", "ÄRZTE"},
      {"Straße", "straße", "STRAßE"},  // simple mappings only: ß has no single upper case
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},
      {"Ǆ", "ǆ", "Ǆ"},
      {"\u0130", "i", "\u0130"},  // capital I with dot maps to plain i
      {"\u212A", "k", "\u212A"},  // Kelvin sign
      {"Ⴀ𐐀", "ⴀ𐐨", "Ⴀ𐐀"},         // Georgian, Deseret (four-byte sequences)
      {"ABC-xyz_09", "abc-xyz_09", "ABC-XYZ_09"},
      {"A\xFFZ", "a\xFFz", "A\xFFZ"},  // invalid bytes are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_TRUE(EqualFold("ÄRZTE", "ärzte"));
  EXPECT_TRUE(EqualFold("Agent_ID", "agent_id"));
  EXPECT_TRUE(EqualFold("\u212A", "k"));
  EXPECT_TRUE(EqualFold("\u017F", "S"));  // long s folds with s
  EXPECT_FALSE(EqualFold("ärzte", "arzte"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("a\xFF", "a\xFE"));
}

TEST(StringsTest, ParseDurationTakesWholeNumbersWithUnits) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    nanoseconds want;
  } good[] = {{"720h", hours(720)},
              {"1h30m", minutes(90)},
              {"90s", seconds(90)},
              {"1500ms", milliseconds(1500)},
              {"7us", microseconds(7)},
              {"0", nanoseconds(0)},
              {"2m3s4ms", milliseconds(123004)}};
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  for (const char* bad :
       {"", "h", "10", "10d", "-1h", "1.5h", "s5", "9999999999999999999h", "2562048h", "1h "}) {
    auto d = ParseDuration(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().Text(), "invalid duration " + Quote(bad));
  }
}

}  // namespace
}  // namespace zelkaro::base
