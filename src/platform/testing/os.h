// Test helpers for what differs by operating system.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/system.h"

namespace zelkaro::platform::testing {

inline constexpr bool kPosix = std::string_view(kOsName) != "windows";

// The Windows build running under Wine, whose logon, job limits and links are stubs.
inline bool UnderWine() { return RunningUnderWine(); }

// A path of the build machine as the program sees it (Wine maps the build machine's root to Z:).
inline std::string NativePath(std::string path) {
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return "Z:" + path;
  }
#endif
  return path;
}

}  // namespace zelkaro::platform::testing

// Permission bits are a POSIX matter: on Windows what is created takes its directory's access
// list, so the check applies to POSIX builds.
#define EXPECT_MODE(path, bits)                                \
  do {                                                         \
    if (::zelkaro::platform::testing::kPosix) {                \
      auto zk_mode_info = ::zelkaro::platform::fs::Stat(path); \
      ASSERT_TRUE(zk_mode_info.ok()) << (path);                \
      EXPECT_EQ(zk_mode_info->mode, bits) << (path);           \
    }                                                          \
  } while (0)
