// Transfers beside the agent sessions: content the broker offers to agents (put there by the
// "transfer put" command) and files agents publish in chunks. Everything lives in files under
// <dir>/transfers/<id>/: meta.json, chunks/<index> while a publish is open, content once whole.
#include <atomic>
#include <fstream>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "broker_impl.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "transfer/channel.h"

namespace zelkaro::devbroker {

using base::Error;
using base::ErrorKind;
using base::Quote;
using detail::ErrorReply;
using detail::Reply;
using net::ServerRequest;
using net::ServerResponse;
namespace fs = platform::fs;
namespace json = base::json;

namespace detail {

std::string TransferDir(const std::string& broker_dir, const std::string& id) {
  return fs::Join(fs::Join(broker_dir, "transfers"), id);
}

bool ValidTransferId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

base::Result<TransferMeta> LoadTransfer(const std::string& broker_dir, const std::string& id) {
  ZK_ASSIGN_OR_RETURN(std::string text,
                      fs::ReadFile(fs::Join(TransferDir(broker_dir, id), "meta.json")));
  TransferMeta meta;
  ZK_RETURN_IF_ERROR(json::Unmarshal(text, meta));
  return meta;
}

base::Status SaveTransfer(const std::string& broker_dir, const TransferMeta& meta) {
  const std::string dir = TransferDir(broker_dir, meta.ID);
  ZK_RETURN_IF_ERROR(fs::MkdirAll(fs::Join(dir, "chunks"), fs::kPrivate));
  return fs::ReplaceFile(fs::Join(dir, "meta.json"), json::Marshal(meta) + "\n", fs::kPrivate);
}

base::Result<TransferMeta> OfferTransfer(const std::string& broker_dir, const std::string& file,
                                         const std::string& agent) {
  ZK_ASSIGN_OR_RETURN(auto source, fs::OpenRegular(file));
  TransferMeta meta;
  meta.ID = "tr_" + base::HexEncode(base::RandomBytes(16));
  meta.AgentID = agent;
  meta.Origin = "broker";
  const std::string tdir = TransferDir(broker_dir, meta.ID);
  ZK_RETURN_IF_ERROR(fs::MkdirAll(tdir, fs::kPrivate));
  ZK_ASSIGN_OR_RETURN(auto copy, fs::CreateUnique(tdir, ".content-", "", fs::kPrivate));
  base::Sha256Hasher hash;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ZK_ASSIGN_OR_RETURN(size_t n, source->Read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view piece(buf.data(), n);
    hash.Update(piece);
    ZK_RETURN_IF_ERROR(copy->Write(piece));
    meta.Size += static_cast<int64_t>(n);
  }
  meta.SHA256 = hash.FinalHex();
  meta.Complete = true;
  const std::string copied = copy->path();
  ZK_RETURN_IF_ERROR(copy->Close());
  ZK_RETURN_IF_ERROR(fs::Rename(copied, fs::Join(tdir, "content")));
  ZK_RETURN_IF_ERROR(SaveTransfer(broker_dir, meta));
  return meta;
}

}  // namespace detail

namespace {

int64_t ChunkCount(const detail::TransferMeta& m) {
  return (m.Size + transfer::kChunkSize - 1) / transfer::kChunkSize;
}

int64_t ChunkLength(const detail::TransferMeta& m, int64_t index) {
  return std::min(transfer::kChunkSize, m.Size - index * transfer::kChunkSize);
}

// The creation request of a publish.
struct TransferCreate {
  int64_t ChunkSize = 0;
  std::string ID, SHA256;
  int64_t Size = -1;
  template <class V>
  void Fields(V& v) {
    v("chunk_size", ChunkSize);
    v("id", ID);
    v("sha256", SHA256);
    v("size", Size);
  }
};

bool ParseIndex(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 12) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool IsHexHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

json::Json Broker::Impl::TransferSession(const detail::TransferMeta& meta) {
  json::Json received = json::Json::array();
  const std::string chunks = fs::Join(detail::TransferDir(opts_.dir, meta.ID), "chunks");
  if (!meta.Complete) {
    for (int64_t i = 0; i < ChunkCount(meta); ++i) {
      if (fs::Exists(fs::Join(chunks, std::to_string(i)))) received.push_back(i);
    }
  }
  return json::Json{{"received", received}, {"complete", meta.Complete}};
}

ServerResponse Broker::Impl::HandleTransfer(const ServerRequest& r) {
  const std::string agent = AgentFromPeer(r);
  if (agent.empty()) return ErrorReply(401, "agent client certificate required");
  constexpr std::string_view kBase = "/v1/agent-transfers";

  if (r.path == kBase) {
    if (r.method != "POST") return ErrorReply(405, "method not allowed");
    TransferCreate req;
    if (auto st = json::Unmarshal(r.body, req); !st.ok()) return ErrorReply(400, st.error().Text());
    if (req.ChunkSize != transfer::kChunkSize) return ErrorReply(400, "unsupported chunk_size");
    if (!IsHexHash(req.SHA256)) return ErrorReply(400, "sha256 must be 64 lower-case hex digits");
    if (req.Size < 0 || req.Size > transfer::kFetchLimit) return ErrorReply(400, "invalid size");
    // The identifier binds the content to the agent that publishes it.
    if (req.ID != transfer::TransferID(agent, req.SHA256)) {
      return ErrorReply(403, "transfer id does not belong to this agent and content");
    }
    std::lock_guard<std::mutex> lock(transfer_mu_);
    auto existing = detail::LoadTransfer(opts_.dir, req.ID);
    if (existing.ok()) {
      if (existing->AgentID != agent || existing->Size != req.Size) {
        return ErrorReply(409, "transfer exists with other settings");
      }
      return Reply(200, TransferSession(*existing));
    }
    detail::TransferMeta meta;
    meta.ID = req.ID;
    meta.AgentID = agent;
    meta.SHA256 = req.SHA256;
    meta.Size = req.Size;
    meta.Origin = "agent";
    if (auto st = detail::SaveTransfer(opts_.dir, meta); !st.ok()) {
      return ErrorReply(500, st.error().Text());
    }
    Log("transfer created id=" + meta.ID + " agent_id=" + Quote(agent) +
        " size=" + std::to_string(meta.Size));
    return Reply(200, TransferSession(meta));
  }

  if (!base::StartsWith(r.path, std::string(kBase) + "/")) return ErrorReply(404, "not found");
  auto parts = base::Split(std::string_view(r.path).substr(kBase.size() + 1), '/');
  if (parts.empty() || !detail::ValidTransferId(parts[0])) return ErrorReply(404, "not found");
  auto meta = detail::LoadTransfer(opts_.dir, parts[0]);
  if (!meta.ok()) return ErrorReply(404, "no such transfer");
  if (!meta->AgentID.empty() && meta->AgentID != agent) {
    return ErrorReply(403, "transfer belongs to another agent");
  }
  const std::string dir = detail::TransferDir(opts_.dir, meta->ID);

  if (parts.size() == 2 && parts[1] == "content") {
    if (r.method != "GET") return ErrorReply(405, "method not allowed");
    if (!meta->Complete) return ErrorReply(409, "transfer is not complete");
    auto file = fs::OpenRegular(fs::Join(dir, "content"));
    if (!file.ok()) return ErrorReply(500, file.error().Text());
    ServerResponse resp;
    resp.headers = {{"Content-Type", "application/octet-stream"}};
    resp.body_length = meta->Size;
    std::shared_ptr<fs::File> source = std::move(file).value();
    resp.body_source = [source](char* buf, size_t n) { return source->Read(buf, n); };
    Log("transfer content sent id=" + meta->ID + " agent_id=" + Quote(agent));
    return resp;
  }

  if (parts.size() == 3 && parts[1] == "chunks") {
    if (r.method != "PUT") return ErrorReply(405, "method not allowed");
    if (meta->Origin != "agent" || meta->Complete) return ErrorReply(409, "transfer is closed");
    int64_t index = -1;
    if (!ParseIndex(parts[2], &index) || index >= ChunkCount(*meta)) {
      return ErrorReply(400, "invalid chunk index");
    }
    if (opts_.chunk_fault) {
      if (int status = opts_.chunk_fault(meta->ID, index); status != 0) {
        return ErrorReply(status, "chunk refused for a test");
      }
    }
    if (static_cast<int64_t>(r.body.size()) != ChunkLength(*meta, index)) {
      return ErrorReply(400, "chunk length does not match the transfer's size");
    }
    if (r.Header("X-Chunk-SHA256") != base::Sha256Hex(r.body)) {
      return ErrorReply(400, "chunk hash mismatch");
    }
    if (auto st = fs::ReplaceFile(fs::Join(fs::Join(dir, "chunks"), std::to_string(index)), r.body,
                                  fs::kPrivate);
        !st.ok()) {
      return ErrorReply(500, st.error().Text());
    }
    return Reply(200, TransferSession(*meta));
  }

  if (parts.size() == 2 && parts[1] == "commit") {
    if (r.method != "POST") return ErrorReply(405, "method not allowed");
    std::lock_guard<std::mutex> lock(transfer_mu_);
    if (auto again = detail::LoadTransfer(opts_.dir, meta->ID); again.ok()) *meta = *again;
    if (meta->Complete) return Reply(200, TransferSession(*meta));
    const std::string chunks = fs::Join(dir, "chunks");
    const std::string partial = fs::Join(dir, "content.partial");
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      base::Sha256Hasher hash;
      for (int64_t i = 0; i < ChunkCount(*meta); ++i) {
        auto chunk = fs::ReadFile(fs::Join(chunks, std::to_string(i)));
        if (!chunk.ok()) {
          (void)fs::Remove(partial);
          return ErrorReply(409, "chunk " + std::to_string(i) + " is missing");
        }
        hash.Update(*chunk);
        out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
      }
      out.close();
      if (!out || hash.FinalHex() != meta->SHA256) {
        (void)fs::Remove(partial);
        return ErrorReply(409, "assembled content does not match the transfer's sha256");
      }
    }
    if (auto st = fs::Rename(partial, fs::Join(dir, "content")); !st.ok()) {
      return ErrorReply(500, st.error().Text());
    }
    (void)fs::RemoveAll(chunks);
    meta->Complete = true;
    if (auto st = detail::SaveTransfer(opts_.dir, *meta); !st.ok()) {
      return ErrorReply(500, st.error().Text());
    }
    Log("transfer committed id=" + meta->ID + " agent_id=" + Quote(agent) +
        " size=" + std::to_string(meta->Size) + " sha256=" + meta->SHA256);
    return Reply(200, TransferSession(*meta));
  }
  return ErrorReply(404, "not found");
}

}  // namespace zelkaro::devbroker
