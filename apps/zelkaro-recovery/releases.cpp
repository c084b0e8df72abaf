#include "releases.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/https_client.h"
#include "platform/filehandle.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zelkaro::recovery {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
namespace fs = platform::fs;
namespace json = base::json;

Error errNoOfficialUpdate() {
  return Error(kNoOfficialUpdateText).SetField("sentinel", "no-official-update");
}

bool isNoOfficialUpdate(const Error& err) { return err.Field("sentinel") == "no-official-update"; }

Error brokerHTTPError(int status, std::string_view body) {
  std::string trimmed = base::TrimSpace(body);
  Error e(ErrorKind::kHttpStatus, fmt::format("Broker HTTP {}: {}", status, trimmed));
  e.SetField("status", std::to_string(status));
  return e;
}

int brokerHTTPStatus(const Error& err) {
  const Error* e = err.Find(ErrorKind::kHttpStatus);
  if (e == nullptr) return 0;
  std::string s = e->Field("status");
  return s.empty() ? 0 : std::atoi(s.c_str());
}

Result<std::string> brokerHTTPBase(const std::string& websocket_url) {
  ZK_ASSIGN_OR_RETURN(base::Url u, base::ParseUrl(websocket_url));
  u.scheme = "https";
  u.path.clear();
  u.raw_query.clear();
  u.fragment.clear();
  std::string text = u.String();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<std::string> requestJSON(const base::Context& ctx, const ReleaseClient& client,
                                const std::string& method, const std::string& url,
                                const std::string& body) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = client.timeout;
  req.max_response_bytes = kReleaseJSONLimit - 1;
  ZK_ASSIGN_OR_RETURN(net::HttpResponse resp, net::HttpsDo(ctx, client.tls, req));
  if (resp.status == 200 && !resp.truncated) return std::move(resp.body);
  return brokerHTTPError(resp.status, resp.body);
}

namespace {

// The body of a GET streamed into a new file; exact (maximum is the size wanted) or bounded.
Status download(const base::Context& ctx, const ReleaseClient& client, const std::string& url,
                const std::string& destination, int64_t limit, bool exact) {
  std::unique_ptr<fs::AppendOnlyFile> file;
  int64_t received = 0;
  int status = 0;
  net::HttpRequest req;
  req.url = url;
  req.timeout = client.timeout;
  req.max_response_bytes = static_cast<size_t>(limit) + 1;
  req.on_response = [&](int s) -> Status {
    status = s;
    if (s != 200) return Error(fmt::format("Broker download HTTP {}", s));
    if (auto st = fs::CreateNewFile(destination, fs::kPrivate); !st.ok()) return st;
    auto opened = fs::AppendOnlyFile::Open(destination, fs::kPrivate);
    if (!opened.ok()) {
      (void)fs::Remove(destination);
      return opened.error();
    }
    file = std::move(*opened);
    return {};
  };
  req.body_sink = [&](std::string_view chunk) -> Status {
    // Up to one byte past the limit is kept, so an overlong answer is seen as such.
    int64_t room = limit + 1 - received;
    if (room <= 0) return Error("download limit reached");
    std::string_view part = chunk.substr(
        0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(chunk.size()))));
    ZK_ASSIGN_OR_RETURN(size_t n, file->Write(part));
    received += static_cast<int64_t>(n);
    if (part.size() < chunk.size()) return Error("download limit reached");
    return {};
  };
  auto resp = net::HttpsDo(ctx, client.tls, req);
  Status result;
  if (status != 0 && status != 200) return Error(fmt::format("Broker download HTTP {}", status));
  if (!resp.ok() && file == nullptr) return resp.error();  // no file was created
  const bool over_limit = received > limit;
  if (!resp.ok() && !over_limit) result = resp.error();
  if (file != nullptr) {
    Status closed = file->Close();
    if (result.ok() && !closed.ok()) result = closed;
  }
  if (result.ok()) {
    if (exact && received != limit) {
      result = Error(fmt::format("Broker download size {}, expected {}", received, limit));
    } else if (!exact && (received < 1 || received > limit)) {
      result = Error("Broker download exceeded its bound");
    }
  }
  if (!result.ok()) (void)fs::Remove(destination);
  return result;
}

}  // namespace

Status downloadFile(const base::Context& ctx, const ReleaseClient& client, const std::string& url,
                    const std::string& destination, int64_t expected) {
  return download(ctx, client, url, destination, expected, /*exact=*/true);
}

Status downloadFileBounded(const base::Context& ctx, const ReleaseClient& client,
                           const std::string& url, const std::string& destination,
                           int64_t maximum) {
  return download(ctx, client, url, destination, maximum, /*exact=*/false);
}

Result<std::string> fileSHA256(const std::string& path) { return fs::HashFile(path); }

std::string executableVersion(const std::string& path, std::chrono::milliseconds timeout) {
  constexpr size_t kMaxOutput = 4096;
  auto deadline = base::Context::WithTimeout(base::Context::Background(), timeout);
  const base::Context& ctx = deadline.first;
  const base::CancelFunc& cancel = deadline.second;
  std::string output;
  bool overflow = false;
  auto collect = [&](std::string_view chunk) {
    if (output.size() + chunk.size() > kMaxOutput) {
      overflow = true;
      cancel();
      return;
    }
    output.append(chunk);
  };
  platform::ProcessSpec spec;
  spec.program = path;
  spec.args = {"-version"};
  spec.on_stdout = collect;
  spec.on_stderr = collect;
  spec.containment = platform::Containment::kProcessGroup;
  spec.limit_memory = false;
  spec.drain_grace = std::chrono::milliseconds(200);
  spec.unset_environment = platform::ServiceManagerEnvironment();
  platform::ProcessOutcome out = platform::RunProcess(ctx, spec);
  cancel();
  if (overflow || out.failed_step != platform::ProcessStep::kNone || out.killed_by_context ||
      !out.exited || out.exit_code != 0) {
    return "";
  }
  return base::TrimSpace(output);
}

Status reportOfficialUpdate(const base::Context& ctx, const ReleaseClient& client,
                            const std::string& base, const wire::OfficialUpdateMetadata& release,
                            const std::string& state, const std::string& reason) {
  json::Json body = json::Json::object();
  // Keys in sorted order.
  body["architecture"] = platform::kArchitecture;
  body["channel"] = release.Channel;
  body["platform"] = platform::kOsName;
  body["reason"] = reason;
  body["release_id"] = release.ReleaseID;
  body["state"] = state;
  body["version"] = release.Version;
  auto r = requestJSON(ctx, client, "POST", base + wire::kPathReleaseResults, json::Dump(body));
  if (!r.ok()) return r.error();
  return {};
}

std::string releaseBasePath(const std::string& channel) {
  const char* prefix =
      channel == wire::kChannelWatchdog ? wire::kPathWatchdogUpdate : wire::kPathAgentUpdate;
  return std::string(prefix) + platform::kOsName + "-" + platform::kArchitecture;
}

bool isHexOfLength(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Status validateOfficialUpdateMetadata(const wire::OfficialUpdateMetadata& r,
                                      const std::string& expected_channel,
                                      const std::string& platform, const std::string& architecture,
                                      const std::string& release_base) {
  const Error invalid("Broker returned invalid official Agent update metadata");
  if (r.ReleaseID.empty() || r.Channel != expected_channel) return invalid;
  if (r.Version.empty() || r.MinimumVersion.empty() || r.Platform != platform ||
      r.Architecture != architecture) {
    return invalid;
  }
  if (r.Size < 1 || r.Size > kMaxReleaseSize) return invalid;
  if (!isHexOfLength(base::TrimSpace(r.SHA256), 64)) return invalid;
  if (!isHexOfLength(base::ToLower(base::TrimSpace(r.SourceCommit)), 40)) return invalid;
  auto sig = base::Base64Decode(base::TrimSpace(r.SignatureBase64));
  if (!sig.ok() || sig->size() != 64) return invalid;
  if (!safeReleaseFilename(r.Filename) || r.DownloadURL != release_base + "/" + r.Filename) {
    return invalid;
  }
  return {};
}

bool safeReleaseFilename(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\r\n\0", 7)) == std::string_view::npos;
}

}  // namespace zelkaro::recovery
