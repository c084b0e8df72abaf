#include "tunnel_cli.h"

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "material.h"
#include "net/https_client.h"
#include "net/tcp.h"
#include "net/websocket.h"
#include "platform/fs.h"
#include "tunnel/tunnel.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using json::Json;

constexpr const char* kProgram = "zelkaro-devbroker";
// The local side's idle limit, as on the agent.
constexpr auto kIdle = std::chrono::hours(1);

// The running broker's admin API, as serve.json, ca.pem and admin-token describe it.
class Admin {
 public:
  static base::Result<Admin> Open(const std::string& dir) {
    Admin a;
    const std::string serve_file = fs::Join(dir, kServeFile);
    auto text = fs::ReadFile(serve_file);
    if (!text.ok()) {
      if (text.error().Is(base::ErrorKind::kNotExist)) {
        return Error("no running broker for " + dir + " (" + serve_file + " is missing)");
      }
      return text.error();
    }
    auto info = json::Parse(*text);
    if (!info.ok() || !info->is_object() || !(*info)["admin"].is_string()) {
      return Error(serve_file + ": no admin address");
    }
    a.address_ = (*info)["admin"].get<std::string>();
    ZK_ASSIGN_OR_RETURN(a.tls_.ca_pem, fs::ReadFile(fs::Join(dir, kCaCertFile)));
    a.tls_.server_name = "localhost";
    ZK_ASSIGN_OR_RETURN(a.token_, ReadAdminToken(dir));
    return a;
  }

  Admin() = default;
  Admin(Admin&&) noexcept = default;
  Admin& operator=(Admin&&) noexcept = default;
  ~Admin() { base::Wipe(token_); }

  // A POST with a JSON body that must be answered with 200 and a JSON object.
  base::Result<Json> Post(const std::string& path, const Json& body) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "https://" + address_ + path;
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    req.body = json::Dump(body);
    req.timeout = std::chrono::seconds(30);
    req.max_response_bytes = 1 << 20;
    auto res = net::HttpsDo(base::Context::Background(), tls_, req);
    base::Wipe(req.headers[0].second);
    if (!res.ok()) return res.error();
    auto parsed = json::Parse(res->body);
    if (res->status != 200) {
      std::string detail = base::TrimSpace(res->body);
      if (parsed.ok() && parsed->is_object() && (*parsed)["error"].is_string()) {
        detail = (*parsed)["error"].get<std::string>();
      }
      return Error("POST " + path + ": HTTP " + std::to_string(res->status) +
                   (detail.empty() ? "" : ": " + detail));
    }
    if (!parsed.ok() || !parsed->is_object()) return Error("POST " + path + ": invalid answer");
    return *parsed;
  }

  // One client byte stream of the tunnel.
  base::Result<std::unique_ptr<net::WsConnection>> Stream(const base::Context& ctx,
                                                          const std::string& tunnel_id) const {
    net::WsDialOptions o;
    o.tls = tls_;
    o.headers = {{"Authorization", "Bearer " + token_}};
    auto conn = net::WsConnection::Dial(
        ctx, "wss://" + address_ + "/admin/tunnels/stream?id=" + base::QueryEscape(tunnel_id), o);
    base::Wipe(o.headers[0].second);
    return conn;
  }

 private:
  std::string address_;
  net::TlsClientConfig tls_;
  std::string token_;
};

// Lines to standard error from several threads.
class Printer {
 public:
  explicit Printer(std::ostream& err) : err_(err) {}
  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ << base::Time::Now().FormatLog() << " " << text << std::endl;
  }

 private:
  std::mutex mu_;
  std::ostream& err_;
};

// Relays one local connection through a client stream of the tunnel.
void ServeConnection(const base::Context& ctx, const Admin& admin, const std::string& tunnel_id,
                     net::TcpConnection& local, Printer& print) {
  const std::string who = "tunnel " + tunnel_id + " connection from " + local.RemoteAddress();
  auto stream = admin.Stream(ctx, tunnel_id);
  if (!stream.ok()) {
    local.Close();
    print.Line(who + ": " + stream.error().Text());
    return;
  }
  auto [stats, st] = tunnel::RelayBoundedContext(ctx, **stream, local, kIdle, 0);
  print.Line(who + " ended sent_bytes=" + std::to_string(stats.UpBytes) +
             " received_bytes=" + std::to_string(stats.DownBytes) +
             " error=" + (st.ok() ? std::string("<nil>") : st.error().Text()));
}

}  // namespace

int RunTunnel(const TunnelCommand& c, std::ostream& out, std::ostream& err,
              const std::function<void()>& wait_for_stop) {
  auto fail = [&](const std::string& text) {
    err << kProgram << ": " << text << "\n";
    return 1;
  };
  auto admin = Admin::Open(c.dir);
  if (!admin.ok()) return fail(admin.error().Text());
  auto listening = net::TcpListener::Listen(c.listen_host, c.listen_port);
  if (!listening.ok()) return fail(listening.error().Text());
  std::shared_ptr<net::TcpListener> listener = std::move(listening).value();

  auto opened = admin->Post("/admin/tunnels", Json{{"agent_id", c.agent_id},
                                                   {"target_host", c.target_host},
                                                   {"target_port", c.target_port}});
  if (!opened.ok()) return fail(opened.error().Text());
  const std::string id = opened->value("tunnel_id", "");
  out << "tunnel " << id << " listening " << listener->Address() << " target "
      << opened->value("target", "") << std::endl;

  // A stop request ends the accept loop and every relay. The watcher is left to the end of the
  // process when no request comes (it holds nothing of this function).
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread([wait_for_stop, cancel = cancel] {
    wait_for_stop();
    cancel();
  }).detach();
  auto stop_listening = ctx.OnDone([listener] { listener->Close(); });

  Printer print(err);
  struct Relay {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Relay> relays;
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted.ok()) {
      if (!ctx.Done()) print.Line("tunnel " + id + ": " + accepted.error().Text());
      break;
    }
    std::shared_ptr<net::TcpConnection> local = std::move(accepted).value();
    if (c.once) {
      ServeConnection(ctx, *admin, id, *local, print);
      break;
    }
    for (auto it = relays.begin(); it != relays.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = relays.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([&, ctx = ctx, local, done] {
      ServeConnection(ctx, *admin, id, *local, print);
      done->store(true);
    });
    relays.push_back(Relay{std::move(t), std::move(done)});
  }
  cancel();
  for (auto& r : relays) r.thread.join();
  ctx.RemoveCallback(stop_listening);
  listener->Close();

  auto closed = admin->Post("/admin/tunnels/close", Json{{"tunnel_id", id}});
  if (!closed.ok()) return fail(closed.error().Text());
  print.Line("tunnel " + id + " closed");
  return 0;
}

}  // namespace zelkaro::devbroker
