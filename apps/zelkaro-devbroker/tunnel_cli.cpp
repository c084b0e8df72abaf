#include "tunnel_cli.h"

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "admin_client.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/url.h"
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
// Reads on the operator's side become messages to the agent; larger reads than the agent's own
// 32 KiB mean fewer messages, and fewer thread hand-offs and system calls, per byte.
constexpr size_t kLocalReadChunk = 262144;

// A POST to the admin API that must be answered with 200 and a JSON object.
base::Result<Json> Post(const AdminClient& admin, const std::string& path, const Json& body) {
  ZK_ASSIGN_OR_RETURN(net::HttpResponse res, admin.Call("POST", path, body));
  auto parsed = json::Parse(res.body);
  if (!parsed.ok() || !parsed->is_object()) return Error("POST " + path + ": invalid answer");
  return *parsed;
}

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
void ServeConnection(const base::Context& ctx, const AdminClient& admin,
                     const std::string& tunnel_id, net::TcpConnection& local, Printer& print) {
  const std::string who = "tunnel " + tunnel_id + " connection from " + local.RemoteAddress();
  auto stream = admin.Dial(ctx, "/admin/tunnels/stream?id=" + base::QueryEscape(tunnel_id));
  if (!stream.ok()) {
    local.Close();
    print.Line(who + ": " + stream.error().Text());
    return;
  }
  auto [stats, st] = tunnel::RelayBoundedContext(ctx, **stream, local, kIdle, 0,
                                                 std::chrono::seconds(1), kLocalReadChunk);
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
  auto admin = AdminClient::Open(c.dir);
  if (!admin.ok()) return fail(admin.error().Text());
  auto listening = net::TcpListener::Listen(c.listen_host, c.listen_port);
  if (!listening.ok()) return fail(listening.error().Text());
  std::shared_ptr<net::TcpListener> listener = std::move(listening).value();

  auto opened = Post(*admin, "/admin/tunnels",
                     Json{{"agent_id", c.agent_id},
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

  auto closed = Post(*admin, "/admin/tunnels/close", Json{{"tunnel_id", id}});
  if (!closed.ok()) return fail(closed.error().Text());
  print.Line("tunnel " + id + " closed");
  return 0;
}

}  // namespace zelkaro::devbroker
