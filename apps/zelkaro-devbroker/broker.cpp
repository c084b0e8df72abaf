#include "broker.h"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "base/strings.h"
#include "base/url.h"
#include "broker_impl.h"
#include "platform/fs.h"
#include "schedules.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using base::ErrorKind;
using base::Quote;
using base::Time;
using detail::ErrorReply;
using net::ServerRequest;
using net::ServerResponse;

constexpr size_t kAdminBodyLimit = 32 << 20;
constexpr size_t kAgentMessageLimit = 64 << 20;

// The agent identifier of spiffe://<trust domain><kind><id>, or empty.
std::string IdFromUri(std::string_view uri, std::string_view kind) {
  auto u = base::ParseUrl(uri);
  if (!u.ok() || u->scheme != "spiffe" || u->host != buildconfig::kIdentityTrustDomain ||
      !u->userinfo.empty() || !u->raw_query.empty() || !u->fragment.empty()) {
    return {};
  }
  const std::string path = u->EscapedPath();
  if (!base::StartsWith(path, kind)) return {};
  std::string id = path.substr(kind.size());
  return ValidAgentId(id) ? id : std::string();
}

void DefaultLog(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cerr << Time::Now().FormatLog() << " " << line << "\n";
  std::cerr.flush();
}

}  // namespace

// ---- Free helpers ----

bool ValidAgentId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string AgentIdFromUri(std::string_view uri) { return IdFromUri(uri, "/agent/"); }

std::string RecoveryUri(std::string_view agent_id) {
  return std::string("spiffe://") + buildconfig::kIdentityTrustDomain + "/recovery/" +
         std::string(agent_id);
}

std::string RecoveryIdFromUri(std::string_view uri) { return IdFromUri(uri, "/recovery/"); }

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text) {
  const Error bad(ErrorKind::kInvalidInput, "invalid address " + Quote(text) + " (want host:port)");
  std::string host;
  std::string_view port;
  if (base::StartsWith(text, "[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = std::string(text.substr(0, colon));
    if (host.find(':') != std::string::npos) return bad;
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return bad;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad;
  return std::make_pair(host, static_cast<uint16_t>(value));
}

bool IsLoopbackAddress(std::string_view host) {
  if (host == "::1") return true;
  auto parts = base::Split(host, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(p) > 255) {
      return false;
    }
  }
  return parts[0] == "127";
}

// ---- Replies ----

namespace detail {

ServerResponse Reply(int status, const json::Json& body) {
  return ServerResponse::Json(status, json::Dump(body) + "\n");
}

ServerResponse ErrorReply(int status, const std::string& text) {
  return Reply(status, json::Json{{"error", text}});
}

}  // namespace detail

// ---- The broker ----

Broker::Impl::Impl(BrokerOptions options, Material material)
    : opts_(std::move(options)), material_(std::move(material)) {
  if (!opts_.log) opts_.log = DefaultLog;
  const std::string state = fs::Join(opts_.dir, "state");
  requests_dir_ = fs::Join(state, "requests");
  agents_dir_ = fs::Join(state, "agents");
  results_dir_ = fs::Join(state, "results");
  jobs_dir_ = fs::Join(state, "jobs");
  schedules_dir_ = fs::Join(state, "schedules");
  scheduled_results_dir_ = fs::Join(state, "scheduled-results");
  issued_log_ = fs::Join(state, "issued.jsonl");
}

Broker::Impl::~Impl() { Stop(); }

base::Status Broker::Impl::StartServers() {
  net::ServerOptions b;
  b.host = opts_.listen_host;
  b.port = opts_.listen_port;
  b.certificate_chain_pem = material_.server_cert_pem;
  b.private_key_pem = material_.server_key_pem;
  b.client_ca_pem = material_.ca_pem;
  b.client_cert_mode = net::ClientCertMode::kRequest;
  b.ws_read_limit = kAgentMessageLimit;
  // Raised from the server's default (16 MiB) for scheduled results, the largest bodies agents
  // post; package error reports and transfer chunks check their own, smaller bounds.
  b.max_request_body = kScheduledResultBodyLimit;
  b.http_handler = [this](const ServerRequest& r) { return HandleBroker(r); };
  b.ws_routes["/v1/agent"].admit = [this](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (!AgentFromPeer(r).empty()) return std::nullopt;
    Log("refused agent connection remote=" + r.remote_address +
        ": no client certificate with an agent identity");
    return ErrorReply(401, "agent client certificate required");
  };
  b.ws_routes["/v1/agent"].serve = [this](std::unique_ptr<net::WsConnection> conn,
                                          const ServerRequest& r) {
    ServeAgent(std::move(conn), r);
  };
  b.ws_routes["/v1/recovery"].admit = [this](const ServerRequest& r) { return AdmitRecovery(r); };
  b.ws_routes["/v1/recovery"].serve = [this](std::unique_ptr<net::WsConnection> conn,
                                             const ServerRequest& r) {
    ServeRecovery(std::move(conn), r);
  };
  b.ws_routes["/v1/tunnel-data"].admit = [this](const ServerRequest& r) {
    return AdmitTunnelData(r);
  };
  b.ws_routes["/v1/tunnel-data"].serve = [this](std::unique_ptr<net::WsConnection> conn,
                                                const ServerRequest& r) {
    ServeTunnelData(std::move(conn), r);
  };
  auto broker = net::Server::Start(std::move(b));
  if (!broker.ok()) return broker.error();
  broker_server_ = std::move(broker).value();

  net::ServerOptions a;
  a.host = opts_.admin_host;
  a.port = opts_.admin_port;
  a.certificate_chain_pem = material_.server_cert_pem;
  a.private_key_pem = material_.server_key_pem;
  a.client_cert_mode = net::ClientCertMode::kNone;
  a.max_request_body = kAdminBodyLimit;
  a.http_handler = [this](const ServerRequest& r) { return HandleAdmin(r); };
  a.ws_routes["/admin/tunnels/stream"].admit = [this](const ServerRequest& r) {
    return AdmitTunnelClient(r);
  };
  a.ws_routes["/admin/tunnels/stream"].serve = [this](std::unique_ptr<net::WsConnection> conn,
                                                      const ServerRequest& r) {
    ServeTunnelClient(std::move(conn), r);
  };
  auto admin = net::Server::Start(std::move(a));
  if (!admin.ok()) {
    broker_server_->Stop();
    return admin.error();
  }
  admin_server_ = std::move(admin).value();
  Log("listening broker=" + broker_server_->Address() + " admin=" + admin_server_->Address() +
      (opts_.auto_approve ? " auto_approve=true" : ""));
  return base::Ok();
}

std::string Broker::Impl::ListenAddress() const { return broker_server_->Address(); }
std::string Broker::Impl::AdminAddress() const { return admin_server_->Address(); }

void Broker::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, st] : agents_) {
      if (st->session) st->session->unmute();
    }
  }
  cv_.notify_all();
  StopTunnels();
  if (admin_server_) admin_server_->Stop();
  if (broker_server_) broker_server_->Stop();
}

ServerResponse Broker::Impl::HandleBroker(const ServerRequest& r) {
  if (r.path == "/v1/authorization/request" || r.path == "/v1/renew" ||
      r.path == "/v1/recovery/enroll") {
    if (r.method != "POST") return ErrorReply(405, "method not allowed");
    if (r.path == "/v1/recovery/enroll") return HandleRecoveryEnroll(r);
    return r.path == "/v1/renew" ? HandleRenew(r) : HandleAuthorization(r);
  }
  if (r.path == "/v1/agent-transfers" || base::StartsWith(r.path, "/v1/agent-transfers/")) {
    return HandleTransfer(r);
  }
  if (r.path == "/v1/email/package-error") return HandlePackageError(r);
  if (r.path == kScheduledResultsPath) return HandleScheduledResult(r);
  if (base::StartsWith(r.path, "/v1/releases/")) return HandleRelease(r);
  Log("not found " + r.method + " " + Quote(r.path) + " remote=" + r.remote_address);
  return ErrorReply(404, "not found");
}

// ---- Broker ----

base::Result<std::unique_ptr<Broker>> Broker::Start(BrokerOptions options) {
  if (!IsLoopbackAddress(options.admin_host)) {
    return Error(ErrorKind::kInvalidInput,
                 "admin address " + Quote(options.admin_host) + " is not a loopback address");
  }
  auto material = LoadMaterial(options.dir);
  if (!material.ok()) return Error::Wrap("broker material (run init first)", material.error());
  auto impl = std::make_unique<Impl>(std::move(options), std::move(material).value());
  ZK_RETURN_IF_ERROR(impl->Load());
  ZK_RETURN_IF_ERROR(impl->StartServers());
  return std::unique_ptr<Broker>(new Broker(std::move(impl)));
}

Broker::Broker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Broker::~Broker() { Stop(); }
std::string Broker::ListenAddress() const { return impl_->ListenAddress(); }
std::string Broker::AdminAddress() const { return impl_->AdminAddress(); }
void Broker::Stop() { impl_->Stop(); }

}  // namespace zelkaro::devbroker
