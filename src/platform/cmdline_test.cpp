#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace zelkaro::platform {
namespace {

TEST(WindowsCommandLineTest, QuotesWhatTheRuntimeWouldSplitOtherwise) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"powershell.exe", "-NoLogo", "-Command", "-"}, "powershell.exe -NoLogo -Command -"},
      {{"C:\\Program Files\\x.exe", "a b"}, "\"C:\\Program Files\\x.exe\" \"a b\""},
      {{"x", ""}, "x \"\""},
      {{"x", "say \"hi\""}, "x \"say \\\"hi\\\"\""},
      {{"x", "C:\\dir\\"}, "x C:\\dir\\"},              // no blank: unchanged
      {{"x", "C:\\my dir\\"}, "x \"C:\\my dir\\\\\""},  // doubled before the quote
      {{"x", "a\\\\\"b"}, "x \"a\\\\\\\\\\\"b\""},      // two backslashes, then a quote
      {{"x", "tab\there"}, "x \"tab\there\""},
      {{"x", "\\\\server\\share"}, "x \\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.args), c.line) << c.line;
}

}  // namespace
}  // namespace zelkaro::platform
