// Runs the built zelkaro-config program as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "agentconfig/agentconfig.h"
#include "base/strings.h"
#include "platform/fs.h"

namespace zelkaro::configtool {
namespace {

namespace fs = platform::fs;

struct ProcessResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Starts the program in dir with args; its standard output and error go to files in capture.
ProcessResult RunProgram(const std::string& dir, const std::string& capture,
                         const std::vector<std::string>& args) {
  const std::string binary = ZELKARO_CONFIG_BINARY;
  const std::string out_file = fs::Join(capture, "stdout");
  const std::string err_file = fs::Join(capture, "stderr");
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProcessResult result;
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  result.out = fs::ReadFile(out_file).ok() ? *fs::ReadFile(out_file) : "";
  result.err = fs::ReadFile(err_file).ok() ? *fs::ReadFile(err_file) : "";
  return result;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("zelkaro-config-run-");
    ASSERT_TRUE(d.ok());
    root_ = *d;
    work_ = fs::Join(root_, "work");
    capture_ = fs::Join(root_, "capture");
    ASSERT_TRUE(fs::MkdirAll(work_, fs::kPrivate).ok());
    ASSERT_TRUE(fs::MkdirAll(capture_, fs::kPrivate).ok());
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }
  ProcessResult Run(const std::vector<std::string>& args) {
    return RunProgram(work_, capture_, args);
  }

  std::string root_, work_, capture_;
};

TEST_F(Program, WritesThenPreservesConfiguration) {
  const std::string out_path = fs::Join(work_, "install/agent.json");
  auto r = Run({"-out", out_path, "--agent-id=a_E2E", "-machine-name", "Lab \"One\"", "-port",
                "8443", "-customer", "Acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "configured agent_id=\"a_E2E\" machine_name=\"Lab \\\"One\\\"\" broker=" +
                       std::string(agentconfig::DefaultPrimaryBrokerHost()) + ":8443\n");
  auto cfg = agentconfig::Load(out_path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->MachineName, "Lab \"One\"");
  EXPECT_EQ(cfg->Metadata.CustomerName, "Acme");
  EXPECT_EQ(cfg->BrokerEndpoints().size(), 2u);
  const std::string written = *fs::ReadFile(out_path);

  // The default output is agent.json in the working directory; an existing one is kept.
  ASSERT_TRUE(fs::WriteFile(fs::Join(work_, "agent.json"), "{}", fs::kPublic).ok());
  r = Run({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "preserving existing configuration agent.json\n");
  EXPECT_EQ(*fs::ReadFile(fs::Join(work_, "agent.json")), "{}");
  EXPECT_EQ(*fs::ReadFile(out_path), written);
}

TEST_F(Program, FatalErrorExitsWithOne) {
  auto r = Run({"-out", "agent.json", "-agent-id", "a_X", "-machine-name", "m", "-port", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} server\.port is required\n)")))
      << r.err;
  EXPECT_FALSE(fs::Exists(fs::Join(work_, "agent.json")));
  auto entries = fs::ListDir(work_);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
}

TEST_F(Program, FlagErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"-nope"}, {"-port", "-1"}, {"-port=70000x"}, {"-prepare-services=maybe"}, {"-out"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(base::Contains(r.err, "Usage of ")) << r.err;
    EXPECT_TRUE(base::Contains(r.err, "  -secondary-server string\n")) << r.err;
  }
  auto r = Run({"-nope"});
  EXPECT_TRUE(base::StartsWith(r.err, "flag provided but not defined: -nope\n")) << r.err;
  auto entries = fs::ListDir(work_);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
}

TEST_F(Program, PrepareServicesWithoutServiceManager) {
  // Only where no systemd runs, so that no service of this machine can be touched.
  if (fs::Exists("/run/systemd/system")) GTEST_SKIP() << "systemd is running";
  auto r = Run({"-prepare-services"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "legacy service migration prepared\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zelkaro::configtool
