#include "transfer/channel.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/https_client.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace zelkaro::transfer {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
namespace fs = platform::fs;
namespace json = base::json;

namespace {

// A path segment: everything but unreserved characters escaped, "/" included.
std::string EscapeSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Pause(const Channel& channel, const base::Context& ctx, std::chrono::milliseconds d) {
  if (channel.pause) {
    channel.pause(ctx, d);
  } else {
    (void)ctx.WaitFor(d);
  }
}

net::HttpRequest BaseRequest(const Channel& channel) {
  net::HttpRequest req;
  req.timeout = std::chrono::milliseconds(0);
  req.idle_timeout = channel.idle_timeout;
  return req;
}

// One exchange with a transfer endpoint: its JSON session record, or an error.
Result<agentTransferSession> agentTransferRequest(const base::Context& ctx, const Channel& channel,
                                                  const std::string& method,
                                                  const std::string& endpoint,
                                                  const std::string& chunk_hash,
                                                  const std::string& body) {
  net::HttpRequest req = BaseRequest(channel);
  req.method = method;
  ZK_ASSIGN_OR_RETURN(req.url, base::HttpsUrlOnHost(channel.broker_url, endpoint));
  if (!chunk_hash.empty()) {
    req.headers = {{"Content-Type", "application/octet-stream"}, {"X-Chunk-SHA256", chunk_hash}};
  } else if (method == "POST") {
    req.headers = {{"Content-Type", "application/json"}};
  }
  req.body_ref = &body;
  req.max_response_bytes = kAnswerLimit;
  ZK_ASSIGN_OR_RETURN(net::HttpResponse resp, net::HttpsDo(ctx, channel.tls, req));
  if (resp.status != 200) {
    return Error(ErrorKind::kHttpStatus, "broker transfer HTTP " + std::to_string(resp.status) +
                                             ": " + base::TrimSpace(resp.body))
        .SetField("status", std::to_string(resp.status));
  }
  agentTransferSession session;
  ZK_RETURN_IF_ERROR(json::Unmarshal(resp.body, session));
  return session;
}

// The publish's chunks: a queue of indices for the workers, the first error any of them meets.
struct Publish {
  const Channel* channel = nullptr;
  std::string endpoint;  // ".../chunks/"
  int64_t size = 0;
  int64_t chunks = 0;
  std::set<int64_t> received;
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::optional<Error> failure;
};

void Worker(Publish& p, const base::Context& ctx, const base::CancelFunc& stop_all,
            const std::function<Result<std::unique_ptr<fs::File>>()>& reopen) {
  auto report = [&](Error err) {
    {
      std::lock_guard lock(p.mu);
      if (!p.failure) p.failure = std::move(err);
    }
    stop_all();  // the others stop at their next request
  };
  auto file = reopen();
  if (!file.ok()) return report(file.error());
  std::string chunk;
  for (;;) {
    if (ctx.Err()) return;
    const int64_t index = p.next.fetch_add(1);
    if (index >= p.chunks) return;
    if (p.received.count(index) > 0) continue;
    const int64_t offset = index * kChunkSize;
    const int64_t length = std::min(kChunkSize, p.size - offset);
    chunk.resize(static_cast<size_t>(length));
    size_t filled = 0;
    while (filled < chunk.size()) {
      auto n = (*file)->ReadAt(chunk.data() + filled, chunk.size() - filled,
                               offset + static_cast<int64_t>(filled));
      if (!n.ok()) return report(n.error());
      if (*n == 0) break;  // the end of the file came with the read
      filled += *n;
    }
    chunk.resize(filled);
    const std::string hash = base::Sha256Hex(chunk);
    std::optional<Error> last;
    for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
      auto put = agentTransferRequest(ctx, *p.channel, "PUT", p.endpoint + std::to_string(index),
                                      hash, chunk);
      if (put.ok()) {
        last.reset();
        break;
      }
      last = put.error();
      if (ctx.Err()) break;
      Pause(*p.channel, ctx, std::chrono::milliseconds(250 << attempt));
    }
    if (last) return report(*last);
  }
}

}  // namespace

std::string TransferID(std::string_view agent_id, std::string_view content_sha256) {
  std::string input(agent_id);
  input.push_back('\0');
  input.append(content_sha256);
  auto digest = base::Sha256(input);
  return "tr_" +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

Result<std::string> fetchTransfer(const base::Context& ctx, const Channel& channel,
                                  const std::string& transfer_id, int64_t want_size,
                                  const std::string& want_sha256) {
  net::HttpRequest req = BaseRequest(channel);
  ZK_ASSIGN_OR_RETURN(req.url, base::HttpsUrlOnHost(channel.broker_url,
                                                    "/v1/agent-transfers/" +
                                                        EscapeSegment(transfer_id) + "/content"));
  req.max_response_bytes = static_cast<size_t>(kFetchLimit) + 1;
  int status = 0;
  std::unique_ptr<fs::File> staged;
  std::optional<Error> refused;  // a failure of ours, reported with its own text
  base::Sha256Hasher hash;
  int64_t count = 0;
  req.on_response = [&](int code) -> Status {
    status = code;
    if (code != 200) {
      refused = Error(ErrorKind::kHttpStatus, "broker transfer HTTP " + std::to_string(code))
                    .SetField("status", std::to_string(code));
      return *refused;
    }
    const std::string dir = fs::Join(channel.state_dir, "transfers");
    if (auto st = fs::MkdirAll(dir, fs::kPrivate); !st.ok()) {
      refused = st.error();
      return st;
    }
    auto created = fs::CreateUnique(dir, ".download-", "", fs::kPrivate);
    if (!created.ok()) {
      refused = created.error();
      return created.error();
    }
    staged = std::move(created).value();
    return base::Ok();
  };
  req.body_sink = [&](std::string_view piece) -> Status {
    count += static_cast<int64_t>(piece.size());
    if (count > kFetchLimit) {
      refused = Error(ErrorKind::kTooLarge, "transfer exceeds 10 GiB");
      return *refused;
    }
    hash.Update(piece);
    Status st = staged->Write(piece);
    if (!st.ok()) refused = st.error();
    return st;
  };
  auto discard = [&](Error err) -> Result<std::string> {
    if (staged) {
      const std::string path = staged->path();
      staged.reset();
      (void)fs::Remove(path);
    }
    return err;
  };
  auto resp = net::HttpsDo(ctx, channel.tls, req);
  if (!resp.ok()) return discard(refused ? *refused : resp.error());
  if (status != 200 || !staged) {
    return discard(Error(ErrorKind::kHttpStatus, "broker transfer HTTP " + std::to_string(status)));
  }
  if (resp->truncated) return discard(Error(ErrorKind::kTooLarge, "transfer exceeds 10 GiB"));
  if (want_size > 0 && count != want_size) return discard(Error("transfer size mismatch"));
  if (!HashMatches(hash.FinalHex(), want_sha256)) return discard(Error("transfer hash mismatch"));
  if (auto st = staged->Sync(); !st.ok()) return discard(st.error());
  if (auto st = staged->Close(); !st.ok()) return discard(st.error());
  return staged->path();
}

Result<Published> publishTransfer(const base::Context& ctx, const Channel& channel,
                                  const std::string& agent_id, const Policy& policy, bool archive,
                                  const std::string& source_path) {
  ZK_ASSIGN_OR_RETURN(
      Source src, archive ? OpenArchive(policy, source_path) : OpenDownload(policy, source_path));
  // The temporary archive goes when the publish ends, after every worker has finished.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      if (!path.empty()) (void)fs::Remove(path);
    }
  } remove_temp{src.temp_path};
  src.file.reset();

  Published out;
  out.transfer_id = TransferID(agent_id, src.sha256);
  out.size = src.size;
  out.sha256 = src.sha256;
  const std::string base = "/v1/agent-transfers/" + EscapeSegment(out.transfer_id);

  json::Json create = json::Json::object();
  create["chunk_size"] = kChunkSize;
  create["id"] = out.transfer_id;
  create["sha256"] = out.sha256;
  create["size"] = out.size;
  ZK_ASSIGN_OR_RETURN(
      agentTransferSession created,
      agentTransferRequest(ctx, channel, "POST", "/v1/agent-transfers", "", json::Dump(create)));

  Publish p;
  p.channel = &channel;
  p.endpoint = base + "/chunks/";
  p.size = src.size;
  p.chunks = (src.size + kChunkSize - 1) / kChunkSize;
  p.received.insert(created.Received.begin(), created.Received.end());
  {
    auto [work_ctx, stop_all] = base::Context::WithCancel(ctx);
    std::vector<std::thread> workers;
    const int count = static_cast<int>(std::min<int64_t>(kParallelChunks, p.chunks));
    for (int i = 0; i < count; ++i) {
      workers.emplace_back([&p, work_ctx = work_ctx, stop_all = stop_all, &src] {
        Worker(p, work_ctx, stop_all, src.reopen);
      });
    }
    for (auto& w : workers) w.join();
    stop_all();
  }
  if (p.failure) return *p.failure;
  if (auto err = ctx.Err()) return *err;

  ZK_ASSIGN_OR_RETURN(agentTransferSession committed,
                      agentTransferRequest(ctx, channel, "POST", base + "/commit", "", ""));
  if (!committed.Complete) return Error("broker did not commit transfer");
  return out;
}

}  // namespace zelkaro::transfer
