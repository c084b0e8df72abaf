// The development service manager: services kept by zelkaro-devservices, the test suite's service
// supervisor (tests/devservices), instead of systemd. ConnectServiceManager returns it when the
// environment variable ZELKARO_DEV_SERVICES names the supervisor's control socket. Linux only.
//
// Protocol: one JSON object per line over the Unix stream socket, one answer line, then the
// supervisor closes the connection. Requests: {"op":"open"|"query"|"config"|"start"|"stop"|
// "delete","name":N}, {"op":"create"|"change","name":N,"program":P,"args":[...],
// "display_name":D,"description":T,"automatic_start":B} and {"op":"list"}. Answers:
// {"ok":true,...} with the status ("state","process_id","win32_exit_code") or the definition, or
// {"ok":false,"kind":"not_exist"|"exist"|"generic","error":"text"}.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/service.h"

namespace zelkaro::platform {

// The supervisor reads request lines of at most kDevServicesMaxRequest bytes (newline excluded)
// and answers a longer one with an error; the backend reads answers of at most
// kDevServicesMaxAnswer bytes.
inline constexpr size_t kDevServicesMaxRequest = 64 * 1024;
inline constexpr size_t kDevServicesMaxAnswer = 4 * 1024 * 1024;

// The services of the supervisor listening on socket. Connecting happens per request: a
// supervisor that cannot be reached makes each operation fail (never kNotExist).
std::unique_ptr<ServiceManager> ConnectDevServices(const std::string& socket);

// Sends one request line (without its newline) and returns the answer line as it came (without
// its newline). Errors: the request holds a newline, the supervisor cannot be reached, or it
// closed the connection without a whole answer.
base::Result<std::string> DevServicesCall(const std::string& socket, const std::string& request);

}  // namespace zelkaro::platform
