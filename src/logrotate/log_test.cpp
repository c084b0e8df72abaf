#include "logrotate/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "logrotate/writer.h"
#include "platform/fs.h"

namespace zelkaro::logrotate {
namespace {

namespace fs = platform::fs;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-log-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    console_path_ = fs::Join(dir_, "console.txt");
    console_ = std::fopen(console_path_.c_str(), "w");
    ASSERT_NE(console_, nullptr);
    auto w =
        Writer::Open(fs::Join(dir_, "agent.log"), kDefaultMaxBytes, kDefaultBackups, fs::kPrivate);
    ASSERT_TRUE(w.ok());
    writer_ = std::move(w).value();
  }
  void TearDown() override {
    if (console_ != nullptr) std::fclose(console_);
    (void)fs::RemoveAll(dir_);
  }
  std::string Console() { return *fs::ReadFile(console_path_); }
  std::string File() { return *fs::ReadFile(fs::Join(dir_, "agent.log")); }

  std::string dir_;
  std::string console_path_;
  std::FILE* console_ = nullptr;
  std::shared_ptr<Writer> writer_;
};

TEST_F(LoggerTest, LinesCarryTheChosenTimeStampOnBothDestinations) {
  struct Case {
    TimeStyle style;
    const char* pattern;
  };
  const Case cases[] = {
      {TimeStyle::kUtcMicros,
       R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} connecting broker="wss://b/\\"x\\"" n=3\n)"},
      {TimeStyle::kLocalSeconds,
       R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} connecting broker="wss://b/\\"x\\"" n=3\n)"},
  };
  for (const Case& c : cases) {
    Logger logger(c.style, console_);
    logger.SetFile(writer_);
    logger.Printf("connecting broker={} n={}", base::Quote("wss://b/\"x\""), 3);
    std::string console = Console(), file = File();
    EXPECT_TRUE(std::regex_match(console, std::regex(c.pattern))) << console;
    EXPECT_EQ(console, file);
    // Start the next case with empty destinations.
    std::fclose(console_);
    console_ = std::fopen(console_path_.c_str(), "w");
    ASSERT_TRUE(writer_->Close().ok());
    ASSERT_TRUE(fs::Remove(fs::Join(dir_, "agent.log")).ok());
    writer_ = std::move(Writer::Open(fs::Join(dir_, "agent.log"), 1000, 1, fs::kPrivate)).value();
  }
}

TEST_F(LoggerTest, MessageEndingInNewlineGetsNoSecondOne) {
  Logger logger(TimeStyle::kUtcMicros, console_);
  logger.Print("one\n");
  logger.Print("");
  std::string console = Console();
  EXPECT_TRUE(std::regex_match(console, std::regex(R"(\S+ \S+ one\n\S+ \S+ \n)"))) << console;
}

TEST_F(LoggerTest, AFailingDestinationDoesNotStopTheOther) {
  // A stream opened for reading refuses writes.
  std::FILE* read_only = std::fopen(console_path_.c_str(), "r");
  ASSERT_NE(read_only, nullptr);
  Logger logger(TimeStyle::kUtcMicros, read_only);
  logger.SetFile(writer_);
  logger.Print("to the file");
  std::fclose(read_only);
  EXPECT_TRUE(File().ends_with(" to the file\n"));

  // A closed log file still lets the line reach the console.
  ASSERT_TRUE(writer_->Close().ok());
  logger.SetConsole(console_);
  logger.Print("to the console");
  EXPECT_TRUE(Console().ends_with(" to the console\n"));
  EXPECT_EQ(File().find("to the console"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  Logger logger(TimeStyle::kUtcMicros, console_);
  logger.SetFile(writer_);
  constexpr int kThreads = 6, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Printf("t{} i{} {}", t, i, std::string(50, 'z'));
    });
  }
  for (auto& th : threads) th.join();
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} t\d i\d+ z{50})");
  for (const std::string& text : {Console(), File()}) {
    auto lines = base::Split(text, '\n');
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));  // last is empty
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
    }
  }
}

TEST(DefaultLoggerTest, IsSharedAndConfigurable) {
  EXPECT_EQ(&Default(), &Default());
  auto dir = fs::MakeTempDir("zk-log-default-");
  ASSERT_TRUE(dir.ok());
  std::string path = fs::Join(*dir, "watchdog.log");
  std::shared_ptr<Writer> w = std::move(Writer::Open(path, 1000, 1, fs::kPrivate)).value();
  Default().SetConsole(nullptr);
  Default().SetTimeStyle(TimeStyle::kLocalSeconds);
  Default().SetFile(w);
  Logf("watchdog starting version={}", base::Quote("1.2.3"));
  Log("plain");
  Default().SetFile(nullptr);
  Default().SetTimeStyle(TimeStyle::kUtcMicros);
  Default().SetConsole(stderr);
  EXPECT_TRUE(std::regex_match(
      *fs::ReadFile(path),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} watchdog starting version="1\.2\.3"\n)"
                 R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plain\n)")));
  (void)fs::RemoveAll(*dir);
}

}  // namespace
}  // namespace zelkaro::logrotate
