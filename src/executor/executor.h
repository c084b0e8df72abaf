// Runs one program for a job: contained with its whole process tree (platform/process.h),
// standard input from a text, standard output and standard error captured up to a byte budget,
// a time-out and cancellation through the context, and the outcome as a JobResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/logon.h"
#include "wire/wire.h"

namespace zelkaro::executor {

inline constexpr int64_t kDefaultOutputLimit = 1048576;  // 1 MiB
inline constexpr int64_t kMaxOutputLimit = 8388608;      // 8 MiB
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// The budget used for a requested output limit: 1..8 MiB as given, anything else 1 MiB.
int64_t EffectiveOutputLimit(int64_t requested);

// One captured stream: keeps at most its budget and reports every write as complete, so the
// process never sees a write error.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(int64_t budget) : remaining_(budget) {}
  // Appends what still fits and returns data.size().
  size_t Write(std::string_view data);
  std::string Take();
  bool Truncated() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  int64_t remaining_;
  bool truncated_ = false;
};

// Runs program with args (no shell). A time-out of zero or less means 30 seconds; the output
// limit follows EffectiveOutputLimit. token (nullptr: none) runs the process as that user.
// Outcome, first match wins:
//   the deadline passed       -> "timed_out", "timeout", "execution deadline exceeded"
//   the context was cancelled -> "canceled", "canceled", "execution canceled by operator"
//   non-zero exit status      -> "failed" with that exit code and no error code (on Linux a
//                                process ended by signal N reports 128 + N)
//   waiting failed            -> "failed", "process_wait", the error text
//   otherwise                 -> "succeeded", exit code 0
// Before that, a process that could not be started gives "failed" with "process_start" (Linux)
// or, on Windows, "job_object_create", "job_object_configure", "process_open",
// "job_object_assign". Standard output and standard error (with "truncated") are reported for
// every process that was started.
wire::JobResult Run(const base::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args, const std::string& stdin_text,
                    std::chrono::nanoseconds timeout, int64_t output_limit,
                    const platform::UserToken* token, const std::string& working_directory = {});

struct UserName {
  std::string domain;
  std::string user;
};
// "domain\user" -> (domain, user); "user@domain" -> ("", whole text); "user" -> (".", user).
// The first backslash or at-sign decides.
UserName SplitUserName(std::string_view name);

// Logs user_name on with password (see SplitUserName) and runs the program as that user.
// A refused logon gives "failed", "credential_logon" with the system's error text. The password
// is wiped before returning and appears in no result or error.
wire::JobResult RunAs(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args, const std::string& stdin_text,
                      const std::string& user_name, std::string password,
                      std::chrono::nanoseconds timeout, int64_t output_limit,
                      const std::string& working_directory = {});

}  // namespace zelkaro::executor
