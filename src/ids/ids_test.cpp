#include "ids/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zelkaro::ids {
namespace {

TEST(IdsTest, PrefixAndThirtyTwoHexDigits) {
  for (const char* prefix : {"m_", "n_", "sj_", "sa_", "tr_", ""}) {
    std::string id = New(prefix);
    EXPECT_TRUE(std::regex_match(id, std::regex(std::string(prefix) + "[0-9a-f]{32}"))) << id;
  }
  EXPECT_EQ(New("m_").size(), 34u);
}

TEST(IdsTest, IdentifiersDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(New("n_")).second);
  // Every digit value turns up across the identifiers: the full byte range is encoded.
  std::set<char> digits;
  for (const auto& id : seen) digits.insert(id.begin() + 2, id.end());
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
}  // namespace zelkaro::ids
