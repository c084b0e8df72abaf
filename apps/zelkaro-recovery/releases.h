// The client side of the broker's official release channel: its base, bounded JSON requests and
// downloads, release metadata checks, the installed agent's version and result reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/tls.h"
#include "wire/releases.h"

namespace zelkaro::recovery {

// At most this many bytes of a JSON answer are read; an answer that reaches it is refused.
inline constexpr size_t kReleaseJSONLimit = 1048577;
// The largest archive or companion the channel offers.
inline constexpr int64_t kMaxReleaseSize = 536870912;
// The largest signed companion record.
inline constexpr int64_t kMaxReleaseRecord = 1048576;

// The sentinel of a pass that has nothing to do; never logged.
inline constexpr const char* kNoOfficialUpdateText = "no newer official Agent update";
base::Error errNoOfficialUpdate();
bool isNoOfficialUpdate(const base::Error& err);

// How the release channel is reached: the session's TLS settings (broker CA, server name, the
// recovery certificate) and a total time-out per request.
struct ReleaseClient {
  net::TlsClientConfig tls;
  std::chrono::milliseconds timeout{600000};
};

// "Broker HTTP <status>: <body>" (kind kHttpStatus, field "status"): an unexpected status or an
// oversized body.
base::Error brokerHTTPError(int status, std::string_view body);
// The status of such an error, or 0.
int brokerHTTPStatus(const base::Error& err);

// The HTTPS base of a session's wss URL: "https://host[:port]", without path or query.
base::Result<std::string> brokerHTTPBase(const std::string& websocket_url);

// Sends body (JSON, when not empty) to base + endpoint and gives the answer's body when the status
// is 200 and the body stays below the limit; otherwise a brokerHTTPError.
base::Result<std::string> requestJSON(const base::Context& ctx, const ReleaseClient& client,
                                      const std::string& method, const std::string& url,
                                      const std::string& body);

// GETs url into destination, created exclusively (0600): exactly expected bytes ("Broker
// download size <got>, expected <want>"), or for the bounded form between 1 and maximum ("Broker
// download exceeded its bound"); a status other than 200 gives "Broker download HTTP <status>".
// No partial file is ever left behind.
base::Status downloadFile(const base::Context& ctx, const ReleaseClient& client,
                          const std::string& url, const std::string& destination, int64_t expected);
base::Status downloadFileBounded(const base::Context& ctx, const ReleaseClient& client,
                                 const std::string& url, const std::string& destination,
                                 int64_t maximum);

// Lower-case hexadecimal SHA-256 of a file.
base::Result<std::string> fileSHA256(const std::string& path);

// The version the executable prints for "-version" (output trimmed), or empty when it cannot be
// run, fails, prints more than a few KiB or does not finish within timeout. The program runs
// without the service manager's environment, so it answers as a console program.
std::string executableVersion(const std::string& path,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// POSTs the outcome of an official release to the broker.
base::Status reportOfficialUpdate(const base::Context& ctx, const ReleaseClient& client,
                                  const std::string& base,
                                  const wire::OfficialUpdateMetadata& release,
                                  const std::string& state, const std::string& reason);

// The update path of a channel for this machine: the path prefix plus "<platform>-<architecture>".
std::string releaseBasePath(const std::string& channel);
// Checks the metadata of an official release: "Broker returned invalid official Agent update
// metadata" for any fault.
base::Status validateOfficialUpdateMetadata(const wire::OfficialUpdateMetadata& release,
                                            const std::string& expected_channel,
                                            const std::string& platform,
                                            const std::string& architecture,
                                            const std::string& release_base);
// 1 to 255 bytes without "/", "\", ":", CR, LF or NUL, and neither "." nor "..".
bool safeReleaseFilename(std::string_view name);

// Whether text is n hexadecimal digits (either case).
bool isHexOfLength(std::string_view text, size_t n);

}  // namespace zelkaro::recovery
