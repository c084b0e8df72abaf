#include "broker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "ids/ids.h"
#include "material.h"
#include "net/server.h"
#include "pki/x509.h"
#include "platform/fs.h"
#include "wire/wire.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using base::ErrorKind;
using base::Quote;
using base::Time;
using json::Json;
using json::kOmitEmpty;
using json::RawJson;
using net::ServerRequest;
using net::ServerResponse;

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kMutePingTimeout = std::chrono::seconds(5);
constexpr auto kClockSkew = std::chrono::minutes(5);  // issued certificates start this early
constexpr int64_t kMaxWaitSeconds = 24 * 3600;
constexpr size_t kAdminBodyLimit = 32 << 20;
constexpr size_t kAgentMessageLimit = 64 << 20;

constexpr const char* kPending = "pending";
constexpr const char* kApproved = "approved";
constexpr const char* kDenied = "denied";

// ---- Records: request bodies and stored state ----

struct AuthorizationBody {
  std::string AgentID, AgentVersion, Architecture, CsrPem, MachineName, MSIVersion, OSVersion,
      ProofBase64;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("agent_version", AgentVersion);
    v("architecture", Architecture);
    v("csr_pem", CsrPem);
    v("machine_name", MachineName);
    v("msi_version", MSIVersion);
    v("os_version", OSVersion);
    v("proof_base64", ProofBase64);
  }
};

struct RenewBody {
  std::string CsrPem;
  template <class V>
  void Fields(V& v) {
    v("csr_pem", CsrPem);
  }
};

// One authorization request per agent and key (state/requests/<id>.json).
struct RequestRecord {
  std::string ID, AgentID, MachineName, State, Fingerprint, AgentVersion, MSIVersion, OSVersion,
      Architecture;
  Time Created, Updated;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("agent_id", AgentID);
    v("machine_name", MachineName);
    v("state", State);
    v("created", Created);
    v("updated", Updated);
    v("fingerprint", Fingerprint);
    v("agent_version", AgentVersion);
    v("msi_version", MSIVersion);
    v("os_version", OSVersion);
    v("architecture", Architecture);
  }
};

// What the broker knows of a connected agent (state/agents/<sha256 of the id>.json).
struct AgentRecord {
  std::string AgentID;
  Time LastSeen, LastHelloAt;
  std::string RemoteAddress;
  RawJson LastHello;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("last_seen", LastSeen);
    v("last_hello_at", LastHelloAt);
    v("remote_address", RemoteAddress);
    v("last_hello", LastHello);
  }
};

// One received "job.result" envelope (a line of state/results/<sha256 of the id>.jsonl).
struct ResultEntry {
  std::string AgentID, CorrelationID;
  Time ReceivedAt;
  RawJson Envelope;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("correlation_id", CorrelationID);
    v("received_at", ReceivedAt);
    v("envelope", Envelope);
  }
};

// One delivery of a job (a line of state/jobs/<sha256 of the id>.jsonl).
struct JobEntry {
  std::string AgentID, JobID, CorrelationID;
  Time QueuedAt;
  RawJson Request;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("job_id", JobID);
    v("correlation_id", CorrelationID);
    v("queued_at", QueuedAt);
    v("request", Request);
  }
};

// One issued agent certificate (a line of state/issued.jsonl).
struct IssuedEntry {
  Time IssuedAt;
  std::string AgentID, Reason, Fingerprint;
  Time NotAfter;
  std::string CertificatePem;
  template <class V>
  void Fields(V& v) {
    v("issued_at", IssuedAt);
    v("agent_id", AgentID);
    v("reason", Reason);
    v("fingerprint", Fingerprint);
    v("not_after", NotAfter);
    v("certificate_pem", CertificatePem);
  }
};

// Admin request bodies.
struct JobPost {
  std::string AgentID;
  RawJson Request;
  int64_t WaitSeconds = 0;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("request", Request);
    v("wait_seconds", WaitSeconds);
  }
};

struct AgentJobPost {  // resend and cancel
  std::string AgentID, JobID;
  int64_t WaitSeconds = 0;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("job_id", JobID);
    v("wait_seconds", WaitSeconds);
  }
};

struct RawPost {
  std::string AgentID, Text, DataBase64;  // the message as text, or any bytes in Base64
  bool Binary = false;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("text", Text);
    v("data_base64", DataBase64);
    v("binary", Binary);
  }
};

// ---- Helpers ----

ServerResponse Reply(int status, const Json& body) {
  return ServerResponse::Json(status, json::Dump(body) + "\n");
}

ServerResponse ErrorReply(int status, const std::string& text) {
  return Reply(status, Json{{"error", text}});
}

// SHA-256 of the seven values that the agent signs in its authorization proof.
std::string AuthorizationDigest(const AuthorizationBody& b, const std::string& fingerprint) {
  const std::string text = base::Join({b.AgentID, b.MachineName, fingerprint, b.AgentVersion,
                                       b.MSIVersion, b.OSVersion, b.Architecture},
                                      "\n");
  auto d = base::Sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The first value of a query parameter of a request target, or empty.
std::string QueryValue(const std::string& target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  for (const std::string& pair : base::Split(std::string_view(target).substr(q + 1), '&')) {
    auto eq = pair.find('=');
    auto name = base::PercentDecode(std::string_view(pair).substr(0, eq), true);
    if (!name.ok() || *name != key) continue;
    if (eq == std::string::npos) return {};
    auto value = base::PercentDecode(std::string_view(pair).substr(eq + 1), true);
    return value.ok() ? *value : std::string();
  }
  return {};
}

std::string AgentFileName(const std::string& agent_id, const char* ext) {
  // Agent ids come from the network; the file name is derived from them, never made of them.
  return base::Sha256Hex(agent_id) + ext;
}

void DefaultLog(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cerr << Time::Now().FormatLog() << " " << line << "\n";
  std::cerr.flush();
}

// One accepted agent connection.
struct Session {
  std::string agent_id;
  std::unique_ptr<net::WsConnection> conn;
  Time connected_at = Time::Now();
  bool muted = false;  // guarded by Broker::Impl::mu_
  // A muted connection's I/O thread parks in its pong handler (parked ends) and waits there
  // until unmute_ctx ends.
  base::Context unmute_ctx, parked;
  base::CancelFunc unmute, mark_parked;

  Session(std::string id, std::unique_ptr<net::WsConnection> c)
      : agent_id(std::move(id)), conn(std::move(c)) {
    std::tie(unmute_ctx, unmute) = base::Context::WithCancel(base::Context::Background());
    std::tie(parked, mark_parked) = base::Context::WithCancel(base::Context::Background());
  }
  ~Session() {
    unmute();  // the connection's thread must be free before the connection is destroyed
    conn.reset();
  }
};

struct Delivery {
  std::string correlation_id, job_id, text;
};

// Everything the broker holds for one agent id. Never removed, so references stay valid.
struct AgentState {
  AgentRecord record;
  bool known = false;  // a hello was received (now or before a restart)
  std::shared_ptr<Session> session;
  std::deque<Delivery> queue;  // jobs not yet written to a connection
  std::vector<ResultEntry> results;
  std::vector<JobEntry> jobs;
  // Serialises writes to the agent's connection. Taken before Broker::Impl::mu_.
  std::mutex send_mu;
};

}  // namespace

// ---- Free helpers ----

bool ValidAgentId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string AgentIdFromUri(std::string_view uri) {
  auto u = base::ParseUrl(uri);
  if (!u.ok() || u->scheme != "spiffe" || u->host != buildconfig::kIdentityTrustDomain ||
      !u->userinfo.empty() || !u->raw_query.empty() || !u->fragment.empty()) {
    return {};
  }
  const std::string path = u->EscapedPath();
  constexpr std::string_view kPrefix = "/agent/";
  if (!base::StartsWith(path, kPrefix)) return {};
  std::string id = path.substr(kPrefix.size());
  return ValidAgentId(id) ? id : std::string();
}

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

// ---- The broker ----

class Broker::Impl {
 public:
  Impl(BrokerOptions options, Material material)
      : opts_(std::move(options)), material_(std::move(material)) {
    if (!opts_.log) opts_.log = DefaultLog;
    const std::string state = fs::Join(opts_.dir, "state");
    requests_dir_ = fs::Join(state, "requests");
    agents_dir_ = fs::Join(state, "agents");
    results_dir_ = fs::Join(state, "results");
    jobs_dir_ = fs::Join(state, "jobs");
    issued_log_ = fs::Join(state, "issued.jsonl");
  }

  ~Impl() { Stop(); }

  base::Status Load() {
    for (const auto* dir : {&requests_dir_, &agents_dir_, &results_dir_, &jobs_dir_}) {
      ZK_RETURN_IF_ERROR(fs::MkdirAll(*dir, 0700));
    }
    std::lock_guard<std::mutex> lock(mu_);
    ForEachFile(requests_dir_, ".json", [&](const std::string& text, const std::string& file) {
      RequestRecord r;
      if (!json::Unmarshal(text, r).ok() || r.ID.empty()) return Damaged(file);
      requests_[r.ID] = std::move(r);
    });
    ForEachFile(agents_dir_, ".json", [&](const std::string& text, const std::string& file) {
      AgentRecord r;
      if (!json::Unmarshal(text, r).ok() || !ValidAgentId(r.AgentID)) return Damaged(file);
      AgentState& st = AgentLocked(r.AgentID);
      st.record = std::move(r);
      st.known = true;
    });
    ForEachLine(results_dir_, [&](const std::string& line, const std::string& file) {
      ResultEntry e;
      if (!json::Unmarshal(line, e).ok() || !ValidAgentId(e.AgentID)) return Damaged(file);
      result_by_correlation_.emplace(e.CorrelationID, e.Envelope.text);
      AgentLocked(e.AgentID).results.push_back(std::move(e));
    });
    ForEachLine(jobs_dir_, [&](const std::string& line, const std::string& file) {
      JobEntry e;
      if (!json::Unmarshal(line, e).ok() || !ValidAgentId(e.AgentID)) return Damaged(file);
      AgentLocked(e.AgentID).jobs.push_back(std::move(e));
    });
    return base::Ok();
  }

  base::Status StartServers() {
    net::ServerOptions b;
    b.host = opts_.listen_host;
    b.port = opts_.listen_port;
    b.certificate_chain_pem = material_.server_cert_pem;
    b.private_key_pem = material_.server_key_pem;
    b.client_ca_pem = material_.ca_pem;
    b.client_cert_mode = net::ClientCertMode::kRequest;
    b.ws_read_limit = kAgentMessageLimit;
    b.http_handler = [this](const ServerRequest& r) { return HandleBroker(r); };
    b.ws_routes["/v1/agent"].admit =
        [this](const ServerRequest& r) -> std::optional<ServerResponse> {
      if (!AgentFromPeer(r).empty()) return std::nullopt;
      Log("refused agent connection remote=" + r.remote_address +
          ": no client certificate with an agent identity");
      return ErrorReply(401, "agent client certificate required");
    };
    b.ws_routes["/v1/agent"].serve = [this](std::unique_ptr<net::WsConnection> conn,
                                            const ServerRequest& r) {
      ServeAgent(std::move(conn), r);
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

  std::string ListenAddress() const { return broker_server_->Address(); }
  std::string AdminAddress() const { return admin_server_->Address(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (auto& [id, st] : agents_) {
        if (st->session) st->session->unmute();
      }
    }
    cv_.notify_all();
    if (admin_server_) admin_server_->Stop();
    if (broker_server_) broker_server_->Stop();
  }

 private:
  void Log(const std::string& line) { opts_.log(line); }

  // ---- Stored state ----

  void Damaged(const std::string& file) { Log("warning: skipping damaged record in " + file); }

  void ForEachFile(const std::string& dir, const char* ext,
                   const std::function<void(const std::string&, const std::string&)>& fn) {
    auto names = fs::ListDir(dir);
    if (!names.ok()) return;
    for (const auto& name : *names) {
      if (!base::EndsWith(name, ext)) continue;
      const std::string path = fs::Join(dir, name);
      auto text = fs::ReadFile(path);
      if (!text.ok()) {
        Log("warning: " + text.error().Text());
        continue;
      }
      fn(*text, path);
    }
  }

  // Lines of the append-only logs; a line cut by a crash is reported and skipped.
  void ForEachLine(const std::string& dir,
                   const std::function<void(const std::string&, const std::string&)>& fn) {
    ForEachFile(dir, ".jsonl", [&](const std::string& text, const std::string& path) {
      for (const auto& line : base::Split(text, '\n')) {
        if (!base::TrimSpace(line).empty()) fn(line, path);
      }
    });
  }

  void Persist(const std::string& what, const base::Status& st) {
    if (!st.ok()) Log("warning: storing " + what + " failed: " + st.error().Text());
  }

  void SaveRequestLocked(const RequestRecord& r) {
    Persist("request " + r.ID, fs::ReplaceFile(fs::Join(requests_dir_, r.ID + ".json"),
                                               json::MarshalIndent(r, 2), 0600));
  }

  void SaveAgentLocked(const AgentState& st) {
    const std::string path = fs::Join(agents_dir_, AgentFileName(st.record.AgentID, ".json"));
    Persist("agent " + Quote(st.record.AgentID),
            fs::ReplaceFile(path, json::MarshalIndent(st.record, 2), 0600));
  }

  template <class T>
  void AppendLocked(const std::string& what, const std::string& path, const T& record) {
    Persist(what, fs::AppendFile(path, json::Marshal(record) + "\n", 0600));
  }

  AgentState& AgentLocked(const std::string& id) {
    auto& slot = agents_[id];
    if (!slot) {
      slot = std::make_unique<AgentState>();
      slot->record.AgentID = id;
    }
    return *slot;
  }

  AgentState& Agent(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return AgentLocked(id);
  }

  // ---- Certificates ----

  std::string AgentFromPeer(const ServerRequest& r) const {
    if (r.peer_certificate_der.empty()) return {};
    auto cert = pki::ParseCertificateDer(r.peer_certificate_der);
    if (!cert.ok()) return {};
    for (const auto& uri : cert->uri_sans) {
      std::string id = AgentIdFromUri(uri);
      if (!id.empty()) return id;
    }
    return {};
  }

  base::Result<std::string> IssueAgentCertificate(const std::string& agent_id,
                                                  const std::string& public_key_der,
                                                  const std::string& reason) {
    const Time now = Time::Now();
    pki::IssueOptions o;
    o.common_name = agent_id;
    o.uris = {std::string("spiffe://") + buildconfig::kIdentityTrustDomain + "/agent/" + agent_id};
    o.not_before = now.Add(-kClockSkew);
    o.not_after = now.Add(opts_.cert_lifetime);
    o.client_auth = true;
    std::lock_guard<std::mutex> lock(mu_);
    ZK_ASSIGN_OR_RETURN(
        std::string pem,
        pki::IssueCertificatePem(material_.ca_pem, material_.ca_key, public_key_der, o));
    IssuedEntry e{now, agent_id, reason, base::Sha256Hex(public_key_der), o.not_after, pem};
    AppendLocked("issued certificate", issued_log_, e);
    Log("certificate issued agent_id=" + Quote(agent_id) + " reason=" + reason +
        " fingerprint=" + e.Fingerprint + " not_after=" + o.not_after.Format());
    return pem;
  }

  // ---- Broker interfaces ----

  ServerResponse HandleBroker(const ServerRequest& r) {
    if (r.path == "/v1/authorization/request" || r.path == "/v1/renew") {
      if (r.method != "POST") return ErrorReply(405, "method not allowed");
      return r.path == "/v1/renew" ? HandleRenew(r) : HandleAuthorization(r);
    }
    Log("not found " + r.method + " " + Quote(r.path) + " remote=" + r.remote_address);
    return ErrorReply(404, "not found");
  }

  ServerResponse HandleAuthorization(const ServerRequest& r) {
    auto reject = [&](const std::string& why) {
      Log("authorization request rejected remote=" + r.remote_address + ": " + why);
      return Reply(400, Json{{"state", "rejected"}});
    };
    AuthorizationBody body;
    if (auto st = json::Unmarshal(r.body, body); !st.ok()) return reject(st.error().Text());
    if (!ValidAgentId(body.AgentID)) return reject("invalid agent_id " + Quote(body.AgentID));
    auto csr = pki::ParseCsrPem(body.CsrPem);
    if (!csr.ok()) return reject("certificate request: " + csr.error().Text());
    if (csr->common_name != body.AgentID) {
      return reject("certificate request names " + Quote(csr->common_name) + ", not agent_id " +
                    Quote(body.AgentID));
    }
    const std::string fingerprint = base::Sha256Hex(csr->public_key_der);
    auto proof = base::Base64Decode(body.ProofBase64);
    if (!proof.ok()) return reject("proof: " + proof.error().Text());
    if (auto st = pki::VerifyDigestSignature(csr->public_key_der,
                                             AuthorizationDigest(body, fingerprint), *proof);
        !st.ok()) {
      return reject("proof: " + st.error().Text());
    }

    RequestRecord rec;
    bool created = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      RequestRecord* found = nullptr;
      for (auto& [id, candidate] : requests_) {
        if (candidate.AgentID == body.AgentID && candidate.Fingerprint == fingerprint) {
          found = &candidate;
        }
      }
      const Time now = Time::Now();
      if (found == nullptr) {
        RequestRecord n;
        n.ID = ids::New("req_");
        n.AgentID = body.AgentID;
        n.Fingerprint = fingerprint;
        n.State = opts_.auto_approve ? kApproved : kPending;
        n.Created = now;
        found = &(requests_[n.ID] = std::move(n));
        created = true;
      }
      found->MachineName = body.MachineName;
      found->AgentVersion = body.AgentVersion;
      found->MSIVersion = body.MSIVersion;
      found->OSVersion = body.OSVersion;
      found->Architecture = body.Architecture;
      found->Updated = now;
      SaveRequestLocked(*found);
      rec = *found;
    }
    Log(std::string(created ? "authorization request new" : "authorization request") +
        " request_id=" + rec.ID + " agent_id=" + Quote(rec.AgentID) + " machine_name=" +
        Quote(rec.MachineName) + " state=" + rec.State + " fingerprint=" + fingerprint);
    if (rec.State == kPending) return Reply(202, Json{{"request_id", rec.ID}, {"state", kPending}});
    if (rec.State != kApproved) return Reply(403, Json{{"request_id", rec.ID}, {"state", kDenied}});
    auto cert = IssueAgentCertificate(rec.AgentID, csr->public_key_der, "authorization");
    if (!cert.ok()) {
      Log("error: issuing certificate: " + cert.error().Text());
      return ErrorReply(500, "certificate could not be issued");
    }
    return Reply(200,
                 Json{{"request_id", rec.ID}, {"state", kApproved}, {"certificate_pem", *cert}});
  }

  ServerResponse HandleRenew(const ServerRequest& r) {
    auto refuse = [&](int status, const std::string& why) {
      Log("renewal refused remote=" + r.remote_address + ": " + why);
      return ErrorReply(status, why);
    };
    if (r.peer_certificate_der.empty()) return refuse(401, "client certificate required");
    auto cert = pki::ParseCertificateDer(r.peer_certificate_der);
    if (!cert.ok()) return refuse(401, "client certificate unreadable");
    const std::string agent_id = AgentFromPeer(r);
    if (agent_id.empty()) return refuse(403, "client certificate names no agent");
    RenewBody body;
    if (auto st = json::Unmarshal(r.body, body); !st.ok()) return refuse(400, st.error().Text());
    auto csr = pki::ParseCsrPem(body.CsrPem);
    if (!csr.ok()) return refuse(400, "certificate request: " + csr.error().Text());
    if (csr->public_key_der != cert->public_key_der) {
      return refuse(403, "the request's key differs from the client certificate's");
    }
    auto pem = IssueAgentCertificate(agent_id, csr->public_key_der, "renewal");
    if (!pem.ok()) {
      Log("error: issuing certificate: " + pem.error().Text());
      return ErrorReply(500, "certificate could not be issued");
    }
    return Reply(200, Json{{"certificate_pem", *pem}});
  }

  // ---- Agent connections ----

  void ServeAgent(std::unique_ptr<net::WsConnection> conn, const ServerRequest& r) {
    const std::string agent_id = AgentFromPeer(r);
    const std::string who = "agent_id=" + Quote(agent_id) + " remote=" + r.remote_address;
    Log("agent connection " + who);

    conn->SetReadDeadline(net::WsConnection::Clock::now() + opts_.hello_timeout);
    auto first = conn->Read();
    if (!first.ok()) {
      Log("agent connection ended before hello " + who + ": " + first.error().Text());
      return;
    }
    wire::Hello hello;
    auto parsed = json::Parse(first->data);
    base::Status decoded =
        parsed.ok() ? json::FromJson(*parsed, hello) : base::Status(parsed.error());
    std::string refusal;
    if (!decoded.ok()) {
      refusal = decoded.error().Text();
    } else if (hello.Type != wire::kTypeHello) {
      refusal = "first message has type " + Quote(hello.Type);
    } else if (hello.Agent.ID != agent_id) {
      refusal =
          "hello names agent " + Quote(hello.Agent.ID) + ", the certificate " + Quote(agent_id);
    }
    if (!refusal.empty()) {
      Log("hello refused " + who + ": " + refusal);
      conn->Close();
      return;
    }
    if (auto st = hello.Validate(); !st.ok()) {
      Log("warning: hello " + who + ": " + st.error().Text());
    }
    conn->SetReadDeadline(net::WsConnection::Clock::time_point::max());

    wire::Accept accept;
    accept.Type = wire::kTypeAccept;
    accept.MessageID = ids::New("m_");
    accept.CorrelationID = hello.MessageID;
    accept.SelectedMessageVersion = 1;
    accept.OperatingMode = opts_.operating_mode;
    accept.ServerTime = Time::Now();
    accept.HeartbeatSeconds = 30;
    accept.PolicyRevision = opts_.policy_revision;
    if (auto st = conn->WriteText(json::Marshal(accept), kWriteTimeout); !st.ok()) {
      Log("accept write failed " + who + ": " + st.error().Text());
      return;
    }

    auto session = std::make_shared<Session>(agent_id, std::move(conn));
    AgentState& st = Agent(agent_id);
    std::shared_ptr<Session> replaced;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      replaced = std::move(st.session);
      st.session = session;
      st.known = true;
      st.record.LastHello = RawJson(json::Dump(*parsed));
      st.record.LastHelloAt = st.record.LastSeen = Time::Now();
      st.record.RemoteAddress = r.remote_address;
      SaveAgentLocked(st);
    }
    if (replaced) {
      Log("agent connection replaced agent_id=" + Quote(agent_id) +
          " old_remote=" + replaced->conn->RemoteAddress());
      replaced->unmute();
      replaced->conn->Close();
    }
    Log("agent accepted " + who + " machine_name=" + Quote(hello.Agent.MachineName) +
        " version=" + Quote(hello.Agent.Version) + " os=" + Quote(hello.Agent.OS) +
        " capabilities=" + std::to_string(hello.Capabilities.size()) +
        " operating_mode=" + Quote(accept.OperatingMode));
    Deliver(st);

    std::string end_reason = "connection closed";
    for (;;) {
      auto msg = session->conn->Read();
      if (!msg.ok()) {
        end_reason = msg.error().Text();
        break;
      }
      HandleAgentMessage(st, agent_id, *msg);
    }

    {
      std::lock_guard<std::mutex> lock(mu_);
      if (st.session == session) st.session.reset();
      st.record.LastSeen = Time::Now();
      SaveAgentLocked(st);
    }
    Log("agent disconnected " + who + ": " + end_reason);
  }

  void HandleAgentMessage(AgentState& st, const std::string& agent_id, const net::WsMessage& msg) {
    const std::string who = "agent_id=" + Quote(agent_id);
    {
      std::lock_guard<std::mutex> lock(mu_);
      st.record.LastSeen = Time::Now();
    }
    if (msg.binary) {
      Log("ignored binary message " + who + " bytes=" + std::to_string(msg.data.size()));
      return;
    }
    auto parsed = json::Parse(msg.data);
    wire::Envelope env;
    base::Status decoded =
        parsed.ok() ? json::FromJson(*parsed, env) : base::Status(parsed.error());
    if (!decoded.ok()) {
      Log("rejected message " + who + ": " + decoded.error().Text());
      return;
    }
    if (env.Type != wire::kTypeJobResult) {
      Log("ignored envelope " + who + " type=" + Quote(env.Type));
      return;
    }
    if (auto v = env.Validate(); !v.ok()) {
      Log("warning: invalid job.result envelope " + who + ": " + v.error().Text());
    }
    wire::JobResult result;
    (void)json::Unmarshal(env.Payload.text.empty() ? "{}" : env.Payload.text, result);
    ResultEntry e{agent_id, env.CorrelationID, Time::Now(), RawJson(json::Dump(*parsed))};
    {
      std::lock_guard<std::mutex> lock(mu_);
      AppendLocked("result", fs::Join(results_dir_, AgentFileName(agent_id, ".jsonl")), e);
      result_by_correlation_.emplace(e.CorrelationID, e.Envelope.text);
      st.results.push_back(std::move(e));
    }
    cv_.notify_all();
    Log("job result " + who + " correlation_id=" + Quote(env.CorrelationID) +
        " job_id=" + Quote(result.JobID) + " state=" + Quote(result.State) +
        " exit_code=" + std::to_string(result.ExitCode) +
        (result.ErrorCode.empty() ? "" : " error_code=" + Quote(result.ErrorCode)));
  }

  // Writes the agent's queued jobs to its connection, in order, while it is connected.
  void Deliver(AgentState& st) {
    std::lock_guard<std::mutex> send(st.send_mu);
    for (;;) {
      std::shared_ptr<Session> s;
      Delivery d;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || !st.session || st.session->muted || st.queue.empty()) return;
        s = st.session;
        d = std::move(st.queue.front());
        st.queue.pop_front();
      }
      const std::string what = "agent_id=" + Quote(s->agent_id) + " job_id=" + Quote(d.job_id) +
                               " correlation_id=" + d.correlation_id;
      auto w = s->conn->WriteText(d.text, kWriteTimeout);
      if (w.ok()) {
        Log("job delivered " + what);
        continue;
      }
      Log("job delivery failed " + what + ": " + w.error().Text() + " (kept queued)");
      std::lock_guard<std::mutex> lock(mu_);
      st.queue.push_front(std::move(d));
      if (st.session == s) return;  // a newer connection takes the queue from here
    }
  }

  // Writes one message to the agent's connection: 409 when it is not connected or muted.
  std::optional<ServerResponse> Send(AgentState& st, std::string text, bool binary) {
    std::lock_guard<std::mutex> send(st.send_mu);
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!st.session) return ErrorReply(409, "agent is not connected");
      if (st.session->muted) return ErrorReply(409, "agent connection is muted");
      s = st.session;
    }
    auto w = binary ? s->conn->WriteBinary(std::move(text), kWriteTimeout)
                    : s->conn->WriteText(std::move(text), kWriteTimeout);
    if (!w.ok()) return ErrorReply(502, "write to the agent failed: " + w.error().Text());
    return std::nullopt;
  }

  // ---- Admin API ----

  ServerResponse HandleAdmin(const ServerRequest& r) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string auth = r.Header("Authorization");
    const bool authorized =
        base::StartsWith(auth, kBearer) &&
        ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), material_.admin_token);
    if (!authorized) {
      Log("admin request refused " + r.method + " " + Quote(r.path) +
          " remote=" + r.remote_address + ": missing or wrong token");
      ServerResponse res = ErrorReply(401, "unauthorized");
      res.headers.emplace_back("WWW-Authenticate", "Bearer");
      return res;
    }
    Log("admin " + r.method + " " + Quote(r.path));
    const std::string& p = r.path;
    auto route = [&](const char* method, const char* path) {
      return p == path && r.method == method;
    };
    if (route("GET", "/admin/requests")) return ListRequests();
    if (route("GET", "/admin/agents")) return ListAgents();
    if (route("GET", "/admin/results")) return ListResults(QueryValue(r.target, "agent_id"));
    if (route("GET", "/admin/jobs")) return ListJobs(QueryValue(r.target, "agent_id"));
    if (route("POST", "/admin/jobs")) return PostJob(r.body);
    if (route("POST", "/admin/resend")) return PostResend(r.body);
    if (route("POST", "/admin/cancel")) return PostCancel(r.body);
    if (route("POST", "/admin/raw")) return PostRaw(r.body);
    if (route("POST", "/admin/mute")) return PostMute(r.body);
    constexpr std::string_view kRequests = "/admin/requests/";
    if (r.method == "POST" && base::StartsWith(p, kRequests)) {
      auto parts = base::Split(std::string_view(p).substr(kRequests.size()), '/');
      if (parts.size() == 2 && (parts[1] == "approve" || parts[1] == "deny")) {
        return Decide(parts[0], parts[1] == "approve" ? kApproved : kDenied);
      }
    }
    for (const char* known : {"/admin/requests", "/admin/agents", "/admin/results", "/admin/jobs",
                              "/admin/resend", "/admin/cancel", "/admin/raw", "/admin/mute"}) {
      if (p == known) return ErrorReply(405, "method not allowed");
    }
    return ErrorReply(404, "not found");
  }

  ServerResponse ListRequests() {
    std::vector<RequestRecord> list;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, rec] : requests_) list.push_back(rec);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.Created < b.Created; });
    return Reply(200, json::ToJson(list));
  }

  ServerResponse Decide(const std::string& id, const char* state) {
    RequestRecord rec;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = requests_.find(id);
      if (it == requests_.end()) return ErrorReply(404, "unknown request " + Quote(id));
      it->second.State = state;
      it->second.Updated = Time::Now();
      SaveRequestLocked(it->second);
      rec = it->second;
    }
    Log(std::string("authorization request ") + state + " request_id=" + rec.ID +
        " agent_id=" + Quote(rec.AgentID));
    return Reply(200,
                 Json{{"request_id", rec.ID}, {"agent_id", rec.AgentID}, {"state", rec.State}});
  }

  ServerResponse ListAgents() {
    Json list = Json::array();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, st] : agents_) {
      if (!st->known) continue;
      Json a = Json::object();
      a["agent_id"] = id;
      a["connected"] = st->session != nullptr;
      a["muted"] = st->session != nullptr && st->session->muted;
      a["connected_at"] = st->session ? Json(st->session->connected_at.Format()) : Json(nullptr);
      a["remote_address"] = st->record.RemoteAddress;
      a["last_seen"] = st->record.LastSeen.Format();
      a["last_hello_at"] = st->record.LastHelloAt.Format();
      a["queued_jobs"] = st->queue.size();
      a["results"] = st->results.size();
      a["last_hello"] = json::ToJson(st->record.LastHello);
      list.push_back(std::move(a));
    }
    return Reply(200, list);
  }

  ServerResponse ListResults(const std::string& agent_id) {
    if (!ValidAgentId(agent_id)) return ErrorReply(400, "agent_id is missing or invalid");
    std::lock_guard<std::mutex> lock(mu_);
    Json list = Json::array();
    auto it = agents_.find(agent_id);
    if (it != agents_.end()) {
      for (const auto& e : it->second->results) {
        list.push_back(Json{{"correlation_id", e.CorrelationID},
                            {"received_at", e.ReceivedAt.Format()},
                            {"envelope", json::ToJson(e.Envelope)}});
      }
    }
    return Reply(200, list);
  }

  ServerResponse ListJobs(const std::string& agent_id) {
    if (!ValidAgentId(agent_id)) return ErrorReply(400, "agent_id is missing or invalid");
    std::lock_guard<std::mutex> lock(mu_);
    Json list = Json::array();
    auto it = agents_.find(agent_id);
    if (it != agents_.end()) {
      for (const auto& e : it->second->jobs) {
        list.push_back(Json{{"job_id", e.JobID},
                            {"correlation_id", e.CorrelationID},
                            {"queued_at", e.QueuedAt.Format()},
                            {"request", json::ToJson(e.Request)}});
      }
    }
    return Reply(200, list);
  }

  ServerResponse PostJob(const std::string& text) {
    JobPost body;
    if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
    if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
    auto request = json::Parse(body.Request.text.empty() ? "null" : body.Request.text);
    wire::JobRequest job;
    if (!request.ok() || !request->is_object()) return ErrorReply(400, "request must be an object");
    if (auto st = json::FromJson(*request, job); !st.ok()) {
      return ErrorReply(400, "request: " + st.error().Text());
    }
    if (job.JobID.empty()) return ErrorReply(400, "request: job_id is empty");
    return QueueJob(body.AgentID, job.JobID, json::Dump(*request), body.WaitSeconds);
  }

  ServerResponse PostResend(const std::string& text) {
    AgentJobPost body;
    if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
    if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
    std::string request;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = agents_.find(body.AgentID);
      if (it != agents_.end()) {
        for (const auto& e : it->second->jobs) {
          if (e.JobID == body.JobID) request = e.Request.text;
        }
      }
    }
    if (request.empty()) return ErrorReply(404, "unknown job " + Quote(body.JobID));
    return QueueJob(body.AgentID, body.JobID, request, body.WaitSeconds);
  }

  // Records and queues one delivery of a job request, then waits for its result.
  ServerResponse QueueJob(const std::string& agent_id, const std::string& job_id,
                          const std::string& request, int64_t wait_seconds) {
    JobEntry e{agent_id, job_id, ids::New("c_"), Time::Now(), RawJson(request)};
    wire::Envelope env = wire::NewEnvelope(wire::kTypeJobExecute, e.CorrelationID, e.Request);
    const std::string corr = e.CorrelationID;
    AgentState& st = Agent(agent_id);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return ErrorReply(503, "broker is stopping");
      AppendLocked("job", fs::Join(jobs_dir_, AgentFileName(agent_id, ".jsonl")), e);
      st.jobs.push_back(e);
      st.queue.push_back(Delivery{corr, job_id, json::Marshal(env)});
    }
    Log("job queued agent_id=" + Quote(agent_id) + " job_id=" + Quote(job_id) +
        " correlation_id=" + corr);
    Deliver(st);
    return WaitForResult(corr, wait_seconds);
  }

  ServerResponse WaitForResult(const std::string& corr, int64_t wait_seconds) {
    if (wait_seconds <= 0) return Reply(202, Json{{"correlation_id", corr}, {"state", "queued"}});
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(std::min(wait_seconds, kMaxWaitSeconds));
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline,
                   [&] { return stopping_ || result_by_correlation_.count(corr) > 0; });
    auto it = result_by_correlation_.find(corr);
    if (it == result_by_correlation_.end()) return Reply(504, Json{{"correlation_id", corr}});
    return Reply(200,
                 Json{{"correlation_id", corr}, {"envelope", json::ToJson(RawJson(it->second))}});
  }

  ServerResponse PostCancel(const std::string& text) {
    AgentJobPost body;
    if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
    if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
    wire::JobCancel cancel{body.JobID};
    wire::Envelope env =
        wire::NewEnvelope(wire::kTypeJobCancel, ids::New("c_"), RawJson(json::Marshal(cancel)));
    if (auto refused = Send(Agent(body.AgentID), json::Marshal(env), false)) return *refused;
    Log("job cancel sent agent_id=" + Quote(body.AgentID) + " job_id=" + Quote(body.JobID) +
        " correlation_id=" + env.CorrelationID);
    return Reply(200, Json{{"correlation_id", env.CorrelationID}});
  }

  ServerResponse PostRaw(const std::string& text) {
    RawPost body;
    if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
    if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
    if (!body.DataBase64.empty()) {
      auto data = base::Base64Decode(body.DataBase64);
      if (!data.ok()) return ErrorReply(400, "data_base64: " + data.error().Text());
      body.Text = std::move(data).value();
    }
    const size_t bytes = body.Text.size();
    if (auto refused = Send(Agent(body.AgentID), std::move(body.Text), body.Binary)) {
      return *refused;
    }
    Log("raw message sent agent_id=" + Quote(body.AgentID) + " bytes=" + std::to_string(bytes) +
        (body.Binary ? " binary" : ""));
    return Reply(200, Json{{"sent_bytes", bytes}});
  }

  // Stops reading the agent's connection: the pong that answers the ping below parks the
  // connection's I/O thread until the connection is replaced or the broker stops, so from then
  // on the agent's pings go unanswered. Answers once the connection is parked.
  ServerResponse PostMute(const std::string& text) {
    AgentJobPost body;
    if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
    if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
    AgentState& st = Agent(body.AgentID);
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> send(st.send_mu);  // no write is in progress after this
      std::lock_guard<std::mutex> lock(mu_);
      if (!st.session) return ErrorReply(409, "agent is not connected");
      s = st.session;
      if (s->muted) return Reply(200, Json{{"agent_id", body.AgentID}, {"muted", true}});
      s->muted = true;
    }
    s->conn->SetPongHandler([ctx = s->unmute_ctx, parked = s->mark_parked] {
      parked();
      ctx.Wait();
    });
    if (auto p = s->conn->Ping(kMutePingTimeout); !p.ok()) {
      return ErrorReply(502, "ping to the agent failed: " + p.error().Text());
    }
    if (!s->parked.WaitFor(kMutePingTimeout)) {
      return ErrorReply(504, "the agent did not answer the ping; its connection stays muted");
    }
    Log("agent muted agent_id=" + Quote(body.AgentID));
    return Reply(200, Json{{"agent_id", body.AgentID}, {"muted", true}});
  }

  BrokerOptions opts_;
  Material material_;
  std::string requests_dir_, agents_dir_, results_dir_, jobs_dir_, issued_log_;
  std::unique_ptr<net::Server> broker_server_, admin_server_;

  std::mutex mu_;  // guards everything below and the agents' records, queues and sessions
  std::condition_variable cv_;  // a result arrived, or the broker stops
  bool stopping_ = false;
  std::map<std::string, RequestRecord> requests_;  // by request id
  std::map<std::string, std::unique_ptr<AgentState>> agents_;
  std::map<std::string, std::string> result_by_correlation_;  // first envelope per id
};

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
