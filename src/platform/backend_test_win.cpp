// The Windows backend on its own system calls: DPAPI, job objects, command lines as the system
// splits them, and the service control manager with a real service.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/service.h"
#include "platform/testing/os.h"
#include "platform/win_util.h"

namespace zelkaro::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsBackendTest, DpapiRoundTripAndTamperRefusal) {
  EXPECT_STREQ(ProtectionScheme(), "windows_dpapi");
  auto a = ProtectData("secret");
  auto b = ProtectData("secret");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("secret"), std::string::npos);
  EXPECT_EQ(*UnprotectData(*a), "secret");
  auto cut = UnprotectData(a->substr(0, a->size() / 2));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(base::ErrorKind::kInvalidInput)) << cut.error().Text();
}

TEST(WindowsBackendTest, CommandLinesSplitBackIntoTheArguments) {
  const std::vector<std::string> args = {"C:\\Program Files\\x.exe",
                                         "",
                                         "a b",
                                         "say \"hi\"",
                                         "C:\\my dir\\",
                                         "a\\\\\"b",
                                         "tab\there",
                                         "plain"};
  std::wstring line = win::Wide(WindowsCommandLine(args));
  int n = 0;
  LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(win::Utf8(split[i]));
  ::LocalFree(split);
  EXPECT_EQ(back, args);
}

TEST(WindowsBackendTest, CancelKillsTheWholeJob) {
  ProcessSpec spec;
  spec.program = testing::NativePath(ZK_TEST_CHILD);
  spec.args = {"spawn", "60000", "sleep", "60000"};
  std::string out;
  spec.on_stdout = [&](std::string_view s) { out.append(s); };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    cancel();
  });
  ProcessOutcome r = RunProcess(ctx, spec);
  canceller.join();
  EXPECT_TRUE(r.killed_by_context);
  EXPECT_TRUE(r.exited);
  std::string pid = base::TrimSpace(out);
  ASSERT_FALSE(pid.empty());
  win::Handle child(::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid)));
  if (child.valid()) {
    EXPECT_EQ(::WaitForSingleObject(child.get(), 10000), WAIT_OBJECT_0) << "child " << pid;
  }
}

// A service registered for the test and removed afterwards.
class TestService {
 public:
  TestService() : name_("zk-test-svc-" + base::HexEncode(base::RandomBytes(4))) {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::wstring path =
        L"\"" + win::Wide(testing::NativePath(ZK_TEST_SERVICE)) + L"\" " + win::Wide(name_);
    SC_HANDLE svc = ::CreateServiceW(scm, win::Wide(name_).c_str(), win::Wide(name_).c_str(),
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
    created_ = svc != nullptr;
    if (svc != nullptr) ::CloseServiceHandle(svc);
    ::CloseServiceHandle(scm);
  }
  ~TestService() {
    auto mgr = ConnectServiceManager();
    if (!mgr.ok()) return;
    auto svc = (*mgr)->Open(name_);
    if (!svc.ok()) return;
    (void)(*svc)->Stop();
    (void)(*svc)->Delete();
  }
  const std::string& name() const { return name_; }
  bool created() const { return created_; }

 private:
  std::string name_;
  bool created_ = false;
};

uint32_t WaitForState(Service& svc, uint32_t want) {
  uint32_t state = 0;
  for (int i = 0; i < 200; ++i) {
    auto st = svc.QueryStatus();
    if (!st.ok()) return 0;
    state = st->state;
    if (state == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return state;
}

TEST(WindowsBackendTest, ServicesStartStopAndRestartThroughTheManager) {
  TestService registered;
  ASSERT_TRUE(registered.created());
  auto mgr = ConnectServiceManager();
  ASSERT_TRUE(mgr.ok()) << mgr.error().Text();
  auto missing = (*mgr)->Open("zk-no-such-service");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotExist)) << missing.error().Text();

  // Wine's service manager can answer "does not exist" for a moment after the creation returned.
  auto svc = (*mgr)->Open(registered.name());
  for (int i = 0; i < 100 && !svc.ok() && svc.error().Is(base::ErrorKind::kNotExist); ++i) {
    std::this_thread::sleep_for(50ms);
    svc = (*mgr)->Open(registered.name());
  }
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  EXPECT_EQ((*svc)->QueryStatus()->state, kServiceStopped);
  auto cfg = (*svc)->QueryConfig();
  ASSERT_TRUE(cfg.ok());
  EXPECT_NE(cfg->binary_path.find("zk-test-service"), std::string::npos) << cfg->binary_path;

  for (int round = 0; round < 2; ++round) {  // start, stop, and the same again (a restart)
    ASSERT_TRUE((*svc)->Start().ok()) << round;
    EXPECT_EQ(WaitForState(**svc, kServiceRunning), kServiceRunning) << round;
    EXPECT_NE((*svc)->QueryStatus()->process_id, 0u);
    EXPECT_FALSE((*svc)->Start().ok());  // already running
    ASSERT_TRUE((*svc)->Stop().ok()) << round;
    EXPECT_EQ(WaitForState(**svc, kServiceStopped), kServiceStopped) << round;
  }
  EXPECT_FALSE((*svc)->Stop().ok());  // not running
}

// What the manager holds of a service, read with the system's own calls.
struct Registered {
  DWORD service_type = 0, start_type = 0, error_control = 0;
  std::string binary_path, display_name, account, description;
};

Registered ReadRegistration(const std::string& name) {
  Registered out;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = ::OpenServiceW(scm, win::Wide(name).c_str(), SERVICE_QUERY_CONFIG);
  DWORD needed = 0;
  ::QueryServiceConfigW(svc, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed + 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (::QueryServiceConfigW(svc, cfg, needed, &needed)) {
    out.service_type = cfg->dwServiceType;
    out.start_type = cfg->dwStartType;
    out.error_control = cfg->dwErrorControl;
    if (cfg->lpBinaryPathName != nullptr) out.binary_path = win::Utf8(cfg->lpBinaryPathName);
    if (cfg->lpDisplayName != nullptr) out.display_name = win::Utf8(cfg->lpDisplayName);
    if (cfg->lpServiceStartName != nullptr) out.account = win::Utf8(cfg->lpServiceStartName);
  }
  needed = 0;
  ::QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<unsigned char> desc_buf(needed + sizeof(SERVICE_DESCRIPTIONW));
  auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc_buf.data());
  if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, desc_buf.data(),
                             static_cast<DWORD>(desc_buf.size()), &needed) &&
      desc->lpDescription != nullptr) {
    out.description = win::Utf8(desc->lpDescription);
  }
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  return out;
}

TEST(WindowsBackendTest, ServicesCreatedAndChangedThroughTheManager) {
  const std::string name = "zk-test-svc-" + base::HexEncode(base::RandomBytes(4));
  const std::string program = testing::NativePath(ZK_TEST_SERVICE);
  auto mgr = ConnectServiceManager();
  ASSERT_TRUE(mgr.ok()) << mgr.error().Text();
  ServiceDefinition d{program, {name}, "ZK test " + name, "Created by a test", false};
  auto svc = (*mgr)->Create(name, d);
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  struct Cleanup {
    Service* svc;
    ~Cleanup() {
      (void)svc->Stop();
      (void)svc->Delete();
    }
  } cleanup{svc->get()};

  Registered r = ReadRegistration(name);
  EXPECT_EQ(r.service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(r.error_control, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(r.binary_path, "\"" + program + "\" " + name);
  EXPECT_EQ(r.display_name, d.display_name);
  EXPECT_TRUE(base::EqualFold(r.account, "LocalSystem")) << r.account;
  EXPECT_EQ(r.description, "Created by a test");
  auto again = (*mgr)->Create(name, d);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kExist)) << again.error().Text();

  // The registered command line starts the program with its arguments.
  ASSERT_TRUE((*svc)->Start().ok());
  EXPECT_EQ(WaitForState(**svc, kServiceRunning), kServiceRunning);
  ASSERT_TRUE((*svc)->Stop().ok());
  EXPECT_EQ(WaitForState(**svc, kServiceStopped), kServiceStopped);

  d.args = {name, "an argument", "say \"hi\""};
  d.display_name += " (changed)";
  d.description = "Changed by a test";
  d.automatic_start = true;
  ASSERT_TRUE((*svc)->ChangeConfig(d).ok());
  r = ReadRegistration(name);
  EXPECT_EQ(r.binary_path, "\"" + program + "\" " + name + " \"an argument\" \"say \\\"hi\\\"\"");
  EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(r.error_control, static_cast<DWORD>(SERVICE_ERROR_IGNORE));  // kept
  EXPECT_EQ(r.display_name, d.display_name);
  EXPECT_EQ(r.description, "Changed by a test");
  EXPECT_EQ((*svc)->QueryConfig()->binary_path, r.binary_path);
}

}  // namespace
}  // namespace zelkaro::platform
