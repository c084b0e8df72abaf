#include "tunnels.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "base/url.h"
#include "logrotate/log.h"
#include "net/tcp.h"
#include "tunnel/tunnel.h"

namespace zelkaro::agent {

using logrotate::Logf;

namespace {

constexpr int64_t kTunnelIdleSeconds = 3600;  // the only idle time the agent accepts
constexpr auto kTargetDialTimeout = std::chrono::seconds(10);
constexpr auto kTargetRetryDelay = std::chrono::seconds(1);
constexpr const char* kDataPath = "/v1/tunnel-data";

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// An error text for the log with the token taken out, in case a lower layer ever names it
// (the dialer's texts leave the query out).
std::string LogText(const base::Error& err, const std::string& token) {
  std::string text = err.Text();
  for (const std::string& form : {token, base::QueryEscape(token)}) {
    if (!form.empty()) text = base::ReplaceAll(text, form, "[token]");
  }
  return text;
}

}  // namespace

void runTunnel(const base::Context& life, const net::WsDialOptions& dialer,
               const std::string& brokerURL, const wire::TunnelOpen& request) {
  std::string host = request.TargetHost;
  uint16_t port = request.TargetPort;
  if (host.empty() && port == 0 && request.LocalPort != 0) {
    host = "127.0.0.1";
    port = request.LocalPort;
  }
  const std::string& id = request.TunnelID;
  const std::string& token = request.Token;
  // The id is written into log lines as it is: only visible ASCII without blanks is taken.
  const bool plain_id =
      std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (id.empty() || !plain_id || token.empty() || host.empty() || port == 0 ||
      request.IdleSeconds != kTunnelIdleSeconds) {
    Logf("reject invalid tunnel request id={}", base::Quote(id));
    return;
  }

  auto url = base::ParseUrl(brokerURL);
  if (!url.ok()) {
    Logf("tunnel {}: invalid broker URL: {}", id, url.error().Text());
    return;
  }
  url->scheme = "wss";
  url->path = kDataPath;
  base::QueryValues query = base::ParseQuery(url->raw_query);
  query["id"] = {id};
  query["token"] = {token};
  url->raw_query = base::EncodeQuery(query);
  const std::string data_url = url->String();
  const std::string target = HostPort(host, port);

  for (;;) {
    auto data = net::WsConnection::Dial(life, data_url, dialer);
    if (!data.ok()) {
      Logf("tunnel {} data connection ended: {}", id, LogText(data.error(), token));
      return;
    }
    auto tcp = net::TcpConnection::Dial(life, host, port, kTargetDialTimeout);
    if (!tcp.ok()) {
      (*data)->Close();
      Logf("tunnel {} target {} unavailable: {}", id, target, LogText(tcp.error(), token));
      (void)life.WaitFor(kTargetRetryDelay);
      continue;
    }
    auto [stats, st] = tunnel::RelayBoundedContext(life, **data, **tcp,
                                                   std::chrono::seconds(kTunnelIdleSeconds), 0);
    Logf("tunnel {} session closed up_bytes={} down_bytes={} error={}", id, stats.UpBytes,
         stats.DownBytes, st.ok() ? std::string("<nil>") : LogText(st.error(), token));
  }
}

// ---- TunnelSet ----

TunnelSet::TunnelSet(const base::Context& life, size_t max_running) : max_running_(max_running) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(life);
}

TunnelSet::~TunnelSet() { Stop(); }

void TunnelSet::JoinEndedLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      it->thread.join();  // it has returned already
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void TunnelSet::Start(const net::WsDialOptions& dialer, const std::string& broker_url,
                      const wire::TunnelOpen& request) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  JoinEndedLocked();
  if (entries_.size() >= max_running_) {
    Logf("reject tunnel request: too many tunnels");
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([ctx = ctx_, dialer, broker_url, request, done] {
      runTunnel(ctx, dialer, broker_url, request);
      done->store(true);
    });
    entries_.push_back(Entry{std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    Logf("reject tunnel request: {}", e.what());
  }
}

void TunnelSet::Stop() {
  std::list<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    entries.swap(entries_);
  }
  cancel_();
  for (auto& e : entries) e.thread.join();
}

size_t TunnelSet::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [](const Entry& e) { return !e.done->load(); }));
}

}  // namespace zelkaro::agent
