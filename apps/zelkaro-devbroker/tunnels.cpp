// Tunnels: the admin API opens a tunnel on an agent ("tunnel.open" with a fresh id and token),
// the agent opens data connections (/v1/tunnel-data, its client certificate, the id and token),
// and each client byte stream (the admin WebSocket /admin/tunnels/stream) is paired with one
// waiting data connection and relayed until either side ends; then both are closed.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "broker_impl.h"
#include "ids/ids.h"
#include "net/relay.h"
#include "wire/wire.h"

namespace zelkaro::devbroker {
namespace {

namespace json = base::json;
using base::Quote;
using detail::ErrorReply;
using detail::Reply;
using detail::Tunnel;
using detail::TunnelStream;
using json::Json;
using net::ServerRequest;
using net::ServerResponse;

// How long a client waits for the agent's next data connection.
constexpr auto kPairWait = std::chrono::seconds(30);
// What the agent may send before a client is attached (a greeting of the target, say).
constexpr size_t kEarlyLimit = 1 << 20;
// How long a closing handshake may take when one side of a pair has ended.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr int64_t kTunnelIdleSeconds = 3600;

struct TunnelPost {
  std::string AgentID, TargetHost;
  int64_t TargetPort = 0;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("target_host", TargetHost);
    v("target_port", TargetPort);
  }
};

struct TunnelClosePost {
  std::string TunnelID;
  template <class V>
  void Fields(V& v) {
    v("tunnel_id", TunnelID);
  }
};

// The first value of a query parameter of a request target, or empty.
std::string QueryParam(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  base::QueryValues values = base::ParseQuery(std::string_view(target).substr(q + 1));
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string HostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Ends a pair: a closing handshake on each connection, then the network connection closes.
void EndPair(net::WsConnection& first, net::WsConnection* second) {
  (void)first.CloseGracefully(kCloseWait);
  if (second != nullptr) (void)second->CloseGracefully(kCloseWait);
}

}  // namespace

// ---- The agent's data connections ----

std::optional<ServerResponse> Broker::Impl::AdmitTunnelData(const ServerRequest& r) {
  const std::string agent_id = AgentFromPeer(r);
  const std::string id = QueryParam(r.target, "id");
  std::string token = QueryParam(r.target, "token");
  std::string refusal;
  int status = 403;
  {
    std::lock_guard<std::mutex> lock(tunnels_mu_);
    auto it = tunnels_.find(id);
    if (agent_id.empty()) {
      refusal = "no client certificate with an agent identity";
    } else if (it == tunnels_.end() || it->second->agent_id != agent_id ||
               !ConstantTimeEqual(token, it->second->token)) {
      refusal = "unknown tunnel, another agent's tunnel or a wrong token";
    } else if (it->second->closed || tunnels_stopping_) {
      refusal = "tunnel closed";
      status = 410;
    }
  }
  base::Wipe(token);
  if (refusal.empty()) return std::nullopt;
  Log("tunnel data connection refused tunnel_id=" + Quote(id) + " agent_id=" + Quote(agent_id) +
      " remote=" + r.remote_address + ": " + refusal);
  return ErrorReply(status, refusal);
}

void Broker::Impl::ServeTunnelData(std::unique_ptr<net::WsConnection> conn,
                                   const ServerRequest& r) {
  const std::string id = QueryParam(r.target, "id");
  const std::string who = "tunnel_id=" + id + " agent_id=" + Quote(AgentFromPeer(r));
  auto stream = std::make_shared<TunnelStream>();
  stream->agent = std::shared_ptr<net::WsConnection>(std::move(conn));
  std::shared_ptr<Tunnel> tunnel;
  {
    std::lock_guard<std::mutex> lock(tunnels_mu_);
    auto it = tunnels_.find(id);
    // Closed between the admission and now.
    if (it == tunnels_.end() || it->second->closed || tunnels_stopping_) return;
    tunnel = it->second;
    tunnel->waiting.push_back(stream);
    tunnel->streams.push_back(stream);
  }
  tunnels_cv_.notify_all();
  Log("tunnel data connection " + who + " remote=" + r.remote_address);

  // The agent's side is read here alone. Until a client is attached what it sends is kept; the
  // first message after that goes to the client from here, and the relay takes the rest.
  std::string end_reason = "connection closed";
  for (;;) {
    auto msg = stream->agent->Read();
    if (!msg.ok()) {
      end_reason = msg.error().Text();
      break;
    }
    if (!msg->binary) continue;
    std::shared_ptr<net::WsConnection> client;
    {
      std::lock_guard<std::mutex> lock(stream->mu);
      client = stream->client;
      if (!client) {
        stream->early_bytes += msg->data.size();
        if (stream->early_bytes > kEarlyLimit) {
          end_reason = "more than 1 MiB before a client attached";
          break;
        }
        stream->early.push_back(std::move(msg->data));
        continue;
      }
    }
    if (auto st = client->WriteBinary(std::move(msg->data)); !st.ok()) {
      end_reason = "client: " + st.error().Text();
      break;
    }
    // What the agent sent before it ended reaches the client before the relay returns.
    net::RelayEnd end = net::RelayMessages(*stream->agent, *client);
    end_reason = end.write_failed ? "client: " + end.error.Text() : end.error.Text();
    break;
  }

  std::shared_ptr<net::WsConnection> client;
  {
    std::lock_guard<std::mutex> lock(stream->mu);
    stream->ended = true;
    client = stream->client;
  }
  EndPair(*stream->agent, client.get());
  {
    std::lock_guard<std::mutex> lock(tunnels_mu_);
    auto& waiting = tunnel->waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), stream), waiting.end());
    auto& all = tunnel->streams;
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const auto& w) { return w.expired() || w.lock() == stream; }),
              all.end());
  }
  Log("tunnel data connection ended " + who + ": " + end_reason);
}

// ---- Client streams (admin API) ----

std::optional<ServerResponse> Broker::Impl::AdmitTunnelClient(const ServerRequest& r) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string auth = r.Header("Authorization");
  if (!base::StartsWith(auth, kBearer) ||
      !ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), material_.admin_token)) {
    Log("admin request refused " + r.method + " " + Quote(r.path) + " remote=" + r.remote_address +
        ": missing or wrong token");
    ServerResponse res = ErrorReply(401, "unauthorized");
    res.headers.emplace_back("WWW-Authenticate", "Bearer");
    return res;
  }
  const std::string id = QueryParam(r.target, "id");
  std::lock_guard<std::mutex> lock(tunnels_mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return ErrorReply(404, "unknown tunnel " + Quote(id));
  if (it->second->closed || tunnels_stopping_) return ErrorReply(410, "tunnel closed");
  return std::nullopt;
}

void Broker::Impl::ServeTunnelClient(std::unique_ptr<net::WsConnection> conn,
                                     const ServerRequest& r) {
  const std::string id = QueryParam(r.target, "id");
  auto client = std::shared_ptr<net::WsConnection>(std::move(conn));
  const std::string who = "tunnel_id=" + id + " client=" + r.remote_address;

  // Pair with the next data connection of the agent that is still open.
  std::shared_ptr<TunnelStream> stream;
  const auto deadline = std::chrono::steady_clock::now() + kPairWait;
  while (!stream) {
    std::shared_ptr<TunnelStream> next;
    {
      std::unique_lock<std::mutex> lock(tunnels_mu_);
      std::shared_ptr<Tunnel> tunnel;
      tunnels_cv_.wait_until(lock, deadline, [&] {
        auto it = tunnels_.find(id);
        tunnel = it == tunnels_.end() ? nullptr : it->second;
        return tunnels_stopping_ || !tunnel || tunnel->closed || !tunnel->waiting.empty();
      });
      if (tunnels_stopping_ || !tunnel || tunnel->closed || tunnel->waiting.empty()) break;
      next = tunnel->waiting.front();
      tunnel->waiting.pop_front();
    }
    std::lock_guard<std::mutex> lock(next->mu);
    if (next->ended) continue;
    // What the agent sent so far goes first; the data connection's reader waits meanwhile.
    for (auto& data : next->early) {
      if (!client->WriteBinary(std::move(data)).ok()) break;
    }
    next->early.clear();
    next->client = client;
    stream = next;
  }
  if (!stream) {
    Log("tunnel client ended " + who + ": no data connection from the agent");
    (void)client->CloseGracefully(kCloseWait);
    return;
  }
  Log("tunnel client attached " + who + " agent_remote=" + stream->agent->RemoteAddress());

  net::RelayEnd end = net::RelayMessages(*client, *stream->agent);
  const std::string end_reason = end.write_failed ? "agent: " + end.error.Text() : end.error.Text();
  EndPair(*client, stream->agent.get());
  Log("tunnel client ended " + who + ": " + end_reason);
}

// ---- Admin calls ----

ServerResponse Broker::Impl::PostTunnel(const std::string& text) {
  TunnelPost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  if (body.TargetHost.empty() || body.TargetHost.size() > 255) {
    return ErrorReply(400, "target_host is missing or too long");
  }
  if (body.TargetPort < 1 || body.TargetPort > 65535) {
    return ErrorReply(400, "target_port must be 1 to 65535");
  }
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->id = ids::New("tun_");
  tunnel->agent_id = body.AgentID;
  tunnel->token = base::HexEncode(base::RandomBytes(32));
  tunnel->target = HostPort(body.TargetHost, body.TargetPort);

  wire::TunnelOpen open;
  open.TunnelID = tunnel->id;
  open.Token = tunnel->token;
  open.TargetHost = body.TargetHost;
  open.TargetPort = static_cast<uint16_t>(body.TargetPort);
  open.IdleSeconds = kTunnelIdleSeconds;
  open.ExpiresAt = base::Time::Now().Add(std::chrono::hours(24));
  std::string payload = json::Marshal(open);
  wire::Envelope env =
      wire::NewEnvelope(wire::kTypeTunnelOpen, ids::New("c_"), json::RawJson(payload));
  base::Wipe(payload);
  std::string message = json::Marshal(env);
  base::Wipe(env.Payload.text);
  {
    // Known before the agent hears of it: its first data connection may come at once.
    std::lock_guard<std::mutex> lock(tunnels_mu_);
    if (tunnels_stopping_) return ErrorReply(503, "broker is stopping");
    tunnels_.emplace(tunnel->id, tunnel);
  }
  auto refused = Send(Agent(body.AgentID), std::move(message), false);
  if (refused) {
    std::lock_guard<std::mutex> lock(tunnels_mu_);
    tunnels_.erase(tunnel->id);
    return *refused;
  }
  Log("tunnel opened tunnel_id=" + tunnel->id + " agent_id=" + Quote(body.AgentID) +
      " target=" + Quote(tunnel->target));
  return Reply(
      200, Json{{"tunnel_id", tunnel->id}, {"agent_id", body.AgentID}, {"target", tunnel->target}});
}

ServerResponse Broker::Impl::PostTunnelClose(const std::string& text) {
  TunnelClosePost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  std::vector<std::shared_ptr<TunnelStream>> streams;
  {
    std::lock_guard<std::mutex> lock(tunnels_mu_);
    auto it = tunnels_.find(body.TunnelID);
    if (it == tunnels_.end()) return ErrorReply(404, "unknown tunnel " + Quote(body.TunnelID));
    Tunnel& t = *it->second;
    t.closed = true;
    t.waiting.clear();
    for (const auto& w : t.streams) {
      if (auto s = w.lock()) streams.push_back(std::move(s));
    }
    t.streams.clear();
  }
  tunnels_cv_.notify_all();
  // The readers of these connections end the pairs and say so.
  for (const auto& s : streams) s->agent->Close();
  Log("tunnel closed tunnel_id=" + body.TunnelID +
      " connections=" + std::to_string(streams.size()));
  return Reply(200, Json{{"tunnel_id", body.TunnelID}, {"closed", true}});
}

ServerResponse Broker::Impl::ListTunnels() {
  Json list = Json::array();
  std::lock_guard<std::mutex> lock(tunnels_mu_);
  for (const auto& [id, t] : tunnels_) {
    list.push_back(Json{{"tunnel_id", id},
                        {"agent_id", t->agent_id},
                        {"target", t->target},
                        {"closed", t->closed},
                        {"waiting", t->waiting.size()},
                        {"connections", t->streams.size()}});
  }
  return Reply(200, list);
}

void Broker::Impl::StopTunnels() {
  {
    std::lock_guard<std::mutex> lock(tunnels_mu_);
    tunnels_stopping_ = true;
  }
  tunnels_cv_.notify_all();
}

}  // namespace zelkaro::devbroker
