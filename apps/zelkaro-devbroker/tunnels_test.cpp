// The broker's tunnels: opening one on an agent, admitting the agent's data connections, pairing
// them with client streams, closing.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "broker.h"
#include "material.h"
#include "platform/fs.h"
#include "test_agent.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using json::Json;
using testing::TestAgent;
using namespace std::chrono_literals;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("devbroker-tunnel-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    std::ostringstream out;
    ASSERT_TRUE(Init(dir_, out).ok());
    ca_pem_ = *fs::ReadFile(fs::Join(dir_, kRootCaFile));
    admin_token_ = *ReadAdminToken(dir_);
    BrokerOptions o;
    o.dir = dir_;
    o.listen_port = 0;
    o.auto_approve = true;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line + "\n";
    };
    auto b = Broker::Start(std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(b).value();
    agent_ = TestAgent::Create("a_tunnel");
    ASSERT_TRUE(agent_.Enroll(broker_->ListenAddress(), ca_pem_).ok());
    auto session = agent_.Connect(broker_->ListenAddress(), ca_pem_);
    ASSERT_TRUE(session.ok()) << session.error().Text();
    session_ = std::move(session).value();
  }

  void TearDown() override {
    session_.reset();
    broker_->Stop();
    std::lock_guard<std::mutex> lock(log_mu_);
    EXPECT_EQ(log_.find(admin_token_), std::string::npos);
    for (const auto& token : tokens_) EXPECT_EQ(log_.find(token), std::string::npos) << log_;
    (void)fs::RemoveAll(dir_);
  }

  net::TlsClientConfig AdminTls() const { return net::TlsClientConfig{ca_pem_, "localhost", {}}; }

  net::HttpResponse Post(const std::string& path, const Json& body) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "https://" + broker_->AdminAddress() + path;
    req.headers = {{"Authorization", "Bearer " + admin_token_}};
    req.body = json::Dump(body);
    req.max_response_bytes = 1 << 20;
    auto res = net::HttpsDo(base::Context::Background(), AdminTls(), req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? *res : net::HttpResponse{};
  }

  // Opens a tunnel and reads the agent's tunnel.open; returns it.
  wire::TunnelOpen Open(const std::string& host, int port) {
    auto res = Post("/admin/tunnels",
                    Json{{"agent_id", agent_.id}, {"target_host", host}, {"target_port", port}});
    EXPECT_EQ(res.status, 200) << res.body;
    session_->SetReadDeadline(net::WsConnection::Clock::now() + 10s);
    auto msg = session_->Read();
    EXPECT_TRUE(msg.ok());
    wire::Envelope env;
    wire::TunnelOpen open;
    if (msg.ok()) {
      EXPECT_TRUE(json::Unmarshal(msg->data, env).ok());
      EXPECT_EQ(env.Type, "tunnel.open");
      EXPECT_TRUE(env.Validate().ok());
      EXPECT_TRUE(json::Unmarshal(env.Payload.text, open).ok());
    }
    auto answer = json::Parse(res.body);
    EXPECT_EQ(answer->value("tunnel_id", ""), open.TunnelID);
    tokens_.push_back(open.Token);
    return open;
  }

  base::Result<std::unique_ptr<net::WsConnection>> DialData(const TestAgent* agent,
                                                            const std::string& id,
                                                            const std::string& token) {
    net::WsDialOptions o;
    o.tls = agent != nullptr ? agent->Tls(ca_pem_, true) : AdminTls();
    return net::WsConnection::Dial(base::Context::Background(),
                                   "wss://" + broker_->ListenAddress() + "/v1/tunnel-data?id=" +
                                       base::QueryEscape(id) + "&token=" + base::QueryEscape(token),
                                   o);
  }

  base::Result<std::unique_ptr<net::WsConnection>> DialClient(const std::string& id,
                                                              const std::string& bearer) {
    net::WsDialOptions o;
    o.tls = AdminTls();
    if (!bearer.empty()) o.headers = {{"Authorization", "Bearer " + bearer}};
    return net::WsConnection::Dial(
        base::Context::Background(),
        "wss://" + broker_->AdminAddress() + "/admin/tunnels/stream?id=" + base::QueryEscape(id),
        o);
  }

  static std::string Refusal(const base::Result<std::unique_ptr<net::WsConnection>>& r) {
    if (r.ok()) return "admitted";
    const base::Error* refused = r.error().Find(base::ErrorKind::kHttpStatus);
    return refused != nullptr ? refused->Field("status") : r.error().Text();
  }

  std::string dir_, ca_pem_, admin_token_;
  std::unique_ptr<Broker> broker_;
  TestAgent agent_;
  std::unique_ptr<net::WsConnection> session_;
  std::mutex log_mu_;
  std::string log_;
  std::vector<std::string> tokens_;
};

TEST_F(TunnelTest, OpenPairCloseAndRefuseAfterwards) {
  wire::TunnelOpen open = Open("::1", 3389);
  EXPECT_TRUE(base::StartsWith(open.TunnelID, "tun_")) << open.TunnelID;
  EXPECT_EQ(open.Token.size(), 64u);
  EXPECT_EQ(open.TargetHost, "::1");
  EXPECT_EQ(open.TargetPort, 3389);
  EXPECT_EQ(open.IdleSeconds, 3600);

  // What the agent sends before a client comes reaches that client first.
  auto data = DialData(&agent_, open.TunnelID, open.Token);
  ASSERT_TRUE(data.ok()) << data.error().Text();
  ASSERT_TRUE((*data)->WriteBinary("banner").ok());
  auto client = DialClient(open.TunnelID, admin_token_);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto first = (*client)->Read();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->data, "banner");
  ASSERT_TRUE((*client)->WriteBinary("to the target").ok());
  auto down = (*data)->Read();
  ASSERT_TRUE(down.ok());
  EXPECT_TRUE(down->binary);
  EXPECT_EQ(down->data, "to the target");
  // The agent's side ends: the client's stream ends too.
  (*data)->Close();
  EXPECT_FALSE((*client)->Read().ok());

  // The next data connection serves the next client; this time the client ends first.
  auto data2 = DialData(&agent_, open.TunnelID, open.Token);
  ASSERT_TRUE(data2.ok());
  auto client2 = DialClient(open.TunnelID, admin_token_);
  ASSERT_TRUE(client2.ok());
  ASSERT_TRUE((*client2)->WriteBinary("two").ok());
  EXPECT_EQ((*data2)->Read()->data, "two");
  ASSERT_TRUE((*client2)->CloseGracefully(2s).ok());
  EXPECT_FALSE((*data2)->Read().ok());

  // Closing ends the waiting data connection and refuses the next.
  auto data3 = DialData(&agent_, open.TunnelID, open.Token);
  ASSERT_TRUE(data3.ok());
  EXPECT_EQ(Post("/admin/tunnels/close", Json{{"tunnel_id", open.TunnelID}}).status, 200);
  EXPECT_FALSE((*data3)->Read().ok());
  EXPECT_EQ(Refusal(DialData(&agent_, open.TunnelID, open.Token)), "410");
  EXPECT_EQ(Refusal(DialClient(open.TunnelID, admin_token_)), "410");
}

TEST_F(TunnelTest, WhatTheAgentSendsReachesTheClientInOrder) {
  // The first messages come before the client attaches and wait in the broker; the rest follow
  // as the client reads.
  wire::TunnelOpen open = Open("127.0.0.1", 5900);
  auto data = DialData(&agent_, open.TunnelID, open.Token);
  ASSERT_TRUE(data.ok()) << data.error().Text();
  auto message = [](int i) {
    return std::to_string(i) + ":" + std::string(static_cast<size_t>(i) * 3001 % 70000, 'm');
  };
  constexpr int kEarly = 5, kAll = 60;
  for (int i = 0; i < kEarly; ++i) ASSERT_TRUE((*data)->WriteBinary(message(i)).ok());
  // The broker answers a ping as it reads: the pong comes once it has kept them all.
  auto pong = std::make_shared<std::promise<void>>();
  (*data)->SetPongHandler([pong] { pong->set_value(); });
  (*data)->ReadEach([](net::WsMessage) {}, [](base::Error) {});
  ASSERT_TRUE((*data)->Ping(2s).ok());
  ASSERT_EQ(pong->get_future().wait_for(10s), std::future_status::ready);
  auto client = DialClient(open.TunnelID, admin_token_);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto first = (*client)->Read();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->data, message(0));
  std::vector<net::PendingWrite> pending;
  for (int i = kEarly; i < kAll; ++i) {
    if (i == kEarly + 1) pending.push_back((*data)->QueueText("not for the client"));
    pending.push_back((*data)->QueueBinary(message(i)));
  }
  for (int i = 1; i < kAll; ++i) {
    auto m = (*client)->Read();
    ASSERT_TRUE(m.ok()) << "message " << i << ": " << m.error().Text();
    EXPECT_TRUE(m->binary);
    EXPECT_TRUE(m->data == message(i)) << "message " << i << " is " << m->data.substr(0, 8);
  }
  for (auto& p : pending) EXPECT_TRUE(p.Wait().ok());
}

TEST_F(TunnelTest, WhoMayConnect) {
  wire::TunnelOpen open = Open("127.0.0.1", 22);
  TestAgent other = TestAgent::Create("a_other");
  ASSERT_TRUE(other.Enroll(broker_->ListenAddress(), ca_pem_).ok());
  std::string wrong = open.Token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    const TestAgent* agent;
    std::string id, token, want;
  } cases[] = {
      {"no client certificate", nullptr, open.TunnelID, open.Token, "403"},
      {"unknown tunnel", &agent_, "tun_00", open.Token, "403"},
      {"wrong token", &agent_, open.TunnelID, wrong, "403"},
      {"no token", &agent_, open.TunnelID, "", "403"},
      {"another agent", &other, open.TunnelID, open.Token, "403"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(DialData(c.agent, c.id, c.token)), c.want) << c.name;
  }
  EXPECT_EQ(Refusal(DialClient(open.TunnelID, "")), "401");
  EXPECT_EQ(Refusal(DialClient(open.TunnelID, std::string(64, '0'))), "401");
  EXPECT_EQ(Refusal(DialClient("tun_00", admin_token_)), "404");

  // Opening needs a connected agent and a whole target.
  struct Bad {
    Json body;
    int status;
  } bad[] = {
      {Json{{"agent_id", "a_offline"}, {"target_host", "h"}, {"target_port", 1}}, 409},
      {Json{{"agent_id", agent_.id}, {"target_host", ""}, {"target_port", 1}}, 400},
      {Json{{"agent_id", agent_.id}, {"target_host", "h"}, {"target_port", 0}}, 400},
      {Json{{"agent_id", agent_.id}, {"target_host", "h"}, {"target_port", 65536}}, 400},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(Post("/admin/tunnels", b.body).status, b.status) << json::Dump(b.body);
  }
}

}  // namespace
}  // namespace zelkaro::devbroker
