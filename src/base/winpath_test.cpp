#include "base/winpath.h"

#include <gtest/gtest.h>

namespace zelkaro::base::winpath {
namespace {

TEST(WinpathTest, VolumeAndAbs) {
  struct Case {
    const char* path;
    const char* volume;
    bool abs;
  } cases[] = {
      {"C:\\x", "C:", true},
      {"c:/x", "c:", true},
      {"C:x", "C:", false},
      {"C:", "C:", false},
      {"\\x", "", false},
      {"x\\y", "", false},
      {"\\\\host\\share\\x", "\\\\host\\share", true},
      {"//host/share", "\\\\host\\share", true},
      {"\\\\host", "", false},
      {"\\\\?\\C:\\x", "\\\\?\\C:", true},
      {"\\\\?\\UNC\\host\\share\\x", "\\\\?\\UNC\\host\\share", true},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VolumeName(c.path), c.volume) << c.path;
    EXPECT_EQ(IsAbs(c.path), c.abs) << c.path;
  }
}

TEST(WinpathTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/a//b/./c/..", "C:\\a\\b"},
      {"C:\\..\\x", "C:\\x"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {"a/b/", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  EXPECT_EQ(Join({"C:\\Data", "x", "..", "y.txt"}), "C:\\Data\\y.txt");
  EXPECT_EQ(Join({"C:", "x"}), "C:x");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "", "b"}), "a\\b");
}

TEST(WinpathTest, RelAndContainmentIgnoreCase) {
  EXPECT_EQ(*Rel("C:\\Data", "c:\\data\\Sub\\f.txt"), "Sub\\f.txt");
  EXPECT_EQ(*Rel("C:\\Data\\a", "C:\\Data\\b"), "..\\b");
  EXPECT_EQ(*Rel("C:\\Data", "C:\\DATA"), ".");
  EXPECT_FALSE(Rel("C:\\Data", "D:\\Data").ok());
  EXPECT_FALSE(Rel("C:\\Data", "Data").ok());
  EXPECT_TRUE(IsWithin("C:\\Data", "c:\\DATA\\x\\..\\y"));
  EXPECT_FALSE(IsWithin("C:\\Data", "C:\\Data2\\x"));
  EXPECT_FALSE(IsWithin("C:\\Data", "C:\\Data\\..\\Other"));
  EXPECT_FALSE(IsWithin("C:\\Data", "\\\\host\\share\\Data"));
}

}  // namespace
}  // namespace zelkaro::base::winpath
