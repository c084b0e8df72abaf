#include "transfer/paths.h"

#include <gtest/gtest.h>

#include "transfer/archive.h"

namespace zelkaro::transfer {
namespace {

constexpr const char* kCanonical = "transfer path must be a canonical local absolute path";
constexpr const char* kDenied = "UNC, device, and alternate-data-stream paths are denied";

TEST(PathSyntaxTest, WindowsRules) {
  struct Case {
    const char* path;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"C:\\Data\\x.txt", nullptr},
      {"c:/data/x.txt", nullptr},
      {"C:\\Data\\..\\Other\\x", nullptr},  // cleaned later, then checked for containment
      {" C:\\Data\\x", kCanonical},
      {"C:\\Data\\x ", kCanonical},
      {"C:\\Data\\x\t", kCanonical},
      {"Data\\x", kCanonical},
      {"C:Data\\x", kCanonical},
      {"\\Data\\x", kCanonical},
      {"\\\\server\\share\\x", kCanonical},
      {"\\\\?\\C:\\Data\\x", kCanonical},
      {"\\\\.\\C:\\Data\\x", kCanonical},
      {"\\\\.\\pipe\\x", kCanonical},
      {"//server/share/x", kDenied},
      {"C:\\Data\\x.txt:hidden", kDenied},
      {"C:\\Data\\x.txt::$DATA", kDenied},
      {"C:\\Data\\CON", kCanonical},
      {"C:\\Data\\nul.txt", kCanonical},
      {"C:\\Data\\com1\\x", kCanonical},
      {"C:\\Data\\Lpt9.log", kCanonical},
      {"C:\\Data\\file.", kCanonical},
      {"C:\\Data\\dir \\x", kCanonical},
      {"C:\\Data\\console\\x", nullptr},
      {"C:\\Data\\com10", nullptr},
  };
  for (const auto& c : cases) {
    auto st = validatePathSyntax(c.path, "windows");
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.path << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.path;
      EXPECT_EQ(st.error().Text(), c.error) << c.path;
    }
  }
  EXPECT_FALSE(validatePathSyntax(std::string_view("C:\\Data\\a\0b", 11), "windows").ok());
}

TEST(PathSyntaxTest, PosixRules) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/data/x.txt", true},  {"/data/../other/x", true}, {"/data/file.", true},
      {"/data/CON", true},    {"/data/a:b", true},        {"data/x", false},
      {" /data/x", false},    {"/data/x\n", false},       {"", false},
      {"C:\\Data\\x", false}, {"\\\\server\\x", false},
  };
  for (const auto& c : cases) {
    auto st = validatePathSyntax(c.path, "linux");
    EXPECT_EQ(st.ok(), c.ok) << c.path;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), kCanonical) << c.path;
    }
  }
  EXPECT_FALSE(validatePathSyntax(std::string_view("/data/a\0b", 9), "linux").ok());
}

TEST(PathSyntaxTest, ContainmentByOperatingSystem) {
  struct Case {
    const char* os;
    const char* path;
    const char* root;  // the root found, or nullptr: outside every root
    std::vector<std::string> rel;
  } cases[] = {
      {"windows", "c:\\data\\sub\\x.txt", "C:\\Data", {"sub", "x.txt"}},
      {"windows", "C:\\DATA", "C:\\Data", {}},
      {"windows", "C:\\Data\\..\\Other\\x", "C:\\Other", {"x"}},  // cleaned first
      {"windows", "C:\\Data\\..\\Secret\\x", nullptr, {}},
      {"windows", "C:\\DataX\\y", nullptr, {}},
      {"windows", "D:\\Data\\y", nullptr, {}},
      {"windows", "C:\\Other\\y", "C:\\Other", {"y"}},  // the second root
      {"linux", "/data/sub/x.txt", "/data", {"sub", "x.txt"}},
      {"linux", "/data/./sub//x", "/data", {"sub", "x"}},
      {"linux", "/dataX/y", nullptr, {}},
      {"linux", "/Data/y", nullptr, {}},
      {"linux", "/data/../etc/passwd", nullptr, {}},
      {"linux", "/other/y", "/other", {"y"}},
  };
  for (const auto& c : cases) {
    const bool win = std::string_view(c.os) == "windows";
    std::vector<std::string> roots =
        win ? std::vector<std::string>{"C:\\Data", "relative", "C:\\Other"}
            : std::vector<std::string>{"/data/", "relative", "/other"};
    auto loc = Locate(roots, c.path, c.os);
    if (c.root == nullptr) {
      ASSERT_FALSE(loc.ok()) << c.path;
      EXPECT_EQ(loc.error().Text(), "path is outside configured transfer roots");
      continue;
    }
    ASSERT_TRUE(loc.ok()) << c.path << ": " << loc.error().Text();
    EXPECT_EQ(loc->root, c.root) << c.path;
    EXPECT_EQ(loc->rel, c.rel) << c.path;
  }
}

TEST(ArchiveNameTest, EntriesStayBelowTheFolderOnEverySystem) {
  struct Case {
    const char* name;
    std::vector<std::string> elems;
    const char* error;
  } cases[] = {
      {"a/b.txt", {"a", "b.txt"}, nullptr},
      {"a\\b.txt", {"a", "b.txt"}, nullptr},
      {"/x", {"x"}, nullptr},  // rooted without a drive: below the folder
      {"\\x", {"x"}, nullptr},
      {"dir/", {"dir"}, nullptr},
      {"a/./b/../c", {"a", "c"}, nullptr},
      {"../x", {}, "archive path traversal"},
      {"..\\x", {}, "archive path traversal"},
      {"sub/../../x", {}, "archive path traversal"},
      {"..", {}, "archive path traversal"},
      {"C:\\x", {}, "invalid archive path"},
      {"C:x", {}, "invalid archive path"},
      {"\\\\host\\share\\x", {}, "invalid archive path"},
      {"a/b.txt:stream", {}, "invalid archive path"},
      {"a/CON", {}, "invalid archive path"},
      {"a/b.", {}, "invalid archive path"},
      {"", {}, "invalid archive path"},
      {"./", {}, "invalid archive path"},
  };
  for (const auto& c : cases) {
    auto got = archive::EntryElements(c.name);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.elems) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelkaro::transfer
