#include "base/flags.h"

#include <gtest/gtest.h>

namespace zelkaro::base {
namespace {

struct Program {
  FlagSet fs{"prog"};
  std::string config;
  bool version = false;
  int64_t pid = 0;
  uint64_t port = 0;
  Program() {
    fs.String("config", &config, "agent.json", "agent configuration JSON");
    fs.Bool("version", &version, false, "show agent version and exit");
    fs.Int("parent-pid", &pid, 0, "internal update parent PID");
    fs.Uint("port", &port, 443, "broker port");
  }
};

TEST(FlagsTest, AcceptsBothDashStylesAndValueForms) {
  Program p;
  ASSERT_TRUE(p.fs.Parse({"--config", "a.json", "-parent-pid=0x10", "--port=8443", "-version",
                          "rest", "-config", "ignored"})
                  .ok());
  EXPECT_EQ(p.config, "a.json");
  EXPECT_EQ(p.pid, 16);
  EXPECT_EQ(p.port, 8443u);
  EXPECT_TRUE(p.version);
  EXPECT_TRUE(p.fs.IsSet("config"));
  EXPECT_EQ(p.fs.Args(), (std::vector<std::string>{"rest", "-config", "ignored"}));
}

TEST(FlagsTest, BooleanTakesOnlyAnAttachedValue) {
  Program p;
  ASSERT_TRUE(p.fs.Parse({"-version=false", "-config=x"}).ok());
  EXPECT_FALSE(p.version);
  Program q;
  ASSERT_TRUE(q.fs.Parse({"-version", "false"}).ok());
  EXPECT_TRUE(q.version);
  EXPECT_EQ(q.fs.Args(), std::vector<std::string>{"false"});
}

TEST(FlagsTest, ErrorsHaveExactTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port=-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-parent-pid", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -parent-pid: value out of range"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Program p;
    auto st = p.fs.Parse(c.args);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().Text(), c.text);
  }
  Program h;
  auto st = h.fs.Parse({"-help"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Field("help"), "1");
}

TEST(FlagsTest, DoubleDashEndsFlags) {
  Program p;
  ASSERT_TRUE(p.fs.Parse({"--", "-config", "x"}).ok());
  EXPECT_EQ(p.config, "agent.json");
  EXPECT_EQ(p.fs.Args().size(), 2u);
}

TEST(FlagsTest, UsageListsSortedFlagsWithDefaults) {
  Program p;
  EXPECT_EQ(p.fs.Usage(),
            "Usage of prog:\n"
            "  -config string\n"
            "    \tagent configuration JSON (default \"agent.json\")\n"
            "  -parent-pid int\n"
            "    \tinternal update parent PID\n"
            "  -port uint\n"
            "    \tbroker port (default 443)\n"
            "  -version\n"
            "    \tshow agent version and exit\n");
}

}  // namespace
}  // namespace zelkaro::base
