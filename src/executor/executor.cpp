#include "executor/executor.h"

#include <algorithm>

#include "base/encoding.h"
#include "platform/process.h"

namespace zelkaro::executor {

using wire::JobResult;

int64_t EffectiveOutputLimit(int64_t requested) {
  return requested >= 1 && requested <= kMaxOutputLimit ? requested : kDefaultOutputLimit;
}

size_t LimitedBuffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t keep =
      std::min<size_t>(data.size(), static_cast<size_t>(std::max<int64_t>(remaining_, 0)));
  buf_.append(data.substr(0, keep));
  remaining_ -= static_cast<int64_t>(keep);
  if (keep < data.size()) truncated_ = true;
  return data.size();
}

std::string LimitedBuffer::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(buf_);
}

bool LimitedBuffer::Truncated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return truncated_;
}

namespace {

const char* startFailureCode(platform::ProcessStep step) {
  switch (step) {
    case platform::ProcessStep::kJobCreate:
      return "job_object_create";
    case platform::ProcessStep::kJobConfigure:
      return "job_object_configure";
    case platform::ProcessStep::kOpen:
      return "process_open";
    case platform::ProcessStep::kJobAssign:
      return "job_object_assign";
    default:
      return "process_start";
  }
}

// The result for a context that ended, or false when it has not.
bool contextOutcome(const base::Context& ctx, JobResult& result) {
  auto err = ctx.Err();
  if (!err) return false;
  result.ExitCode = -1;
  if (err->Is(base::ErrorKind::kDeadlineExceeded)) {
    result.State = wire::kStateTimedOut;
    result.ErrorCode = "timeout";
    result.ErrorMessage = "execution deadline exceeded";
  } else {
    result.State = wire::kStateCanceled;
    result.ErrorCode = "canceled";
    result.ErrorMessage = "execution canceled by operator";
  }
  return true;
}

}  // namespace

JobResult Run(const base::Context& parent, const std::string& program,
              const std::vector<std::string>& args, const std::string& stdin_text,
              std::chrono::nanoseconds timeout, int64_t output_limit,
              const platform::UserToken* token, const std::string& working_directory) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  auto [ctx, cancel] = base::Context::WithTimeout(
      parent, std::chrono::duration_cast<base::Context::Clock::duration>(timeout));
  int64_t limit = EffectiveOutputLimit(output_limit);
  LimitedBuffer stdout_buf(limit);
  LimitedBuffer stderr_buf(limit);

  JobResult result;
  result.State = wire::kStateFailed;
  result.ExitCode = -1;

  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdin_text = stdin_text;
  spec.working_directory = working_directory;
  spec.user = token;
  spec.on_stdout = [&stdout_buf](std::string_view s) { stdout_buf.Write(s); };
  spec.on_stderr = [&stderr_buf](std::string_view s) { stderr_buf.Write(s); };
  platform::ProcessOutcome outcome = platform::RunProcess(ctx, spec);

  if (!outcome.started) {
    if (!contextOutcome(ctx, result)) {
      result.ErrorCode = startFailureCode(outcome.failed_step);
      result.ErrorMessage = outcome.error ? outcome.error->Text() : "process could not be started";
    }
    cancel();
    return result;
  }

  // Standard output has the first claim on the budget; standard error gets what is left.
  std::string out = stdout_buf.Take();
  std::string err = stderr_buf.Take();
  bool truncated = stdout_buf.Truncated() || stderr_buf.Truncated();
  size_t err_budget = static_cast<size_t>(limit) - std::min(out.size(), static_cast<size_t>(limit));
  if (err.size() > err_budget) {
    err.resize(err_budget);
    truncated = true;
  }
  result.Stdout = std::move(out);
  result.Stderr = std::move(err);
  result.Truncated = truncated;

  if (contextOutcome(ctx, result)) {
    // timed out or cancelled
  } else if (outcome.exited && outcome.exit_code != 0) {
    result.ExitCode = outcome.exit_code;
  } else if (outcome.failed_step != platform::ProcessStep::kNone) {
    result.ErrorCode = "process_wait";
    result.ErrorMessage = outcome.error ? outcome.error->Text() : "wait failed";
  } else {
    result.State = wire::kStateSucceeded;
    result.ExitCode = 0;
  }
  cancel();
  return result;
}

UserName SplitUserName(std::string_view name) {
  size_t at = name.find_first_of("\\@");
  if (at == std::string_view::npos) return {".", std::string(name)};
  if (name[at] == '\\') return {std::string(name.substr(0, at)), std::string(name.substr(at + 1))};
  return {"", std::string(name)};
}

JobResult RunAs(const base::Context& ctx, const std::string& program,
                const std::vector<std::string>& args, const std::string& stdin_text,
                const std::string& user_name, std::string password,
                std::chrono::nanoseconds timeout, int64_t output_limit,
                const std::string& working_directory) {
  UserName name = SplitUserName(user_name);
  auto token = platform::LogonUser(name.user, name.domain, password);
  base::Wipe(password);
  if (!token.ok()) {
    return wire::FailureResult(wire::kStateFailed, "credential_logon", token.error().Text());
  }
  return Run(ctx, program, args, stdin_text, timeout, output_limit, &*token, working_directory);
}

}  // namespace zelkaro::executor
