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

}  // namespace
}  // namespace zelkaro::base
