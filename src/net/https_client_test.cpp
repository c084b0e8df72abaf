#include "net/https_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/server.h"
#include "net/testing.h"

namespace zelkaro::net {
namespace {

using base::ErrorKind;
using std::chrono::milliseconds;

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = testing::TestCa::Create("Broker CA");
    auto other = testing::TestCa::Create("Other CA");
    ASSERT_TRUE(ca.ok() && other.ok());
    ca_ = new testing::TestCa(std::move(ca).value());
    other_ca_ = new testing::TestCa(std::move(other).value());
    auto server = ca_->IssueServer();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_cert_ = new testing::IssuedCert(std::move(server).value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete server_cert_;
  }

  void TearDown() override {
    release_();
    if (server_) server_->Stop();
  }

  ServerOptions BaseOptions(const testing::IssuedCert& cert = *server_cert_) {
    ServerOptions o;
    o.certificate_chain_pem = cert.cert_pem;
    o.private_key_pem = cert.key_pem;
    o.http_handler = [this](const ServerRequest& r) { return Handle(r); };
    return o;
  }

  void StartServer(ServerOptions o) {
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
  }

  // /echo answers 201 with the request's details; /bytes?n=N answers N bytes; /hang waits
  // until the test ends.
  ServerResponse Handle(const ServerRequest& r) {
    if (r.path == "/echo") {
      ServerResponse resp;
      resp.status = 201;
      resp.headers = {{"X-Echo-Method", r.method}, {"X-Echo-Target", r.target}};
      resp.body = r.body + "|" + r.Header("x-custom") + "|" +
                  (r.peer_certificate_der.empty() ? "no-peer" : "peer");
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_peer_der_ = r.peer_certificate_der;
      }
      return resp;
    }
    if (r.path == "/bytes") {
      size_t n = std::stoul(r.target.substr(r.target.find("n=") + 2));
      std::string body(n, '\0');
      for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
      return ServerResponse::Text(200, std::move(body));
    }
    if (r.path == "/endless") {
      // A body that keeps coming as fast as the client reads it.
      ServerResponse resp = ServerResponse::Text(200, "");
      resp.body_length = int64_t{1} << 40;
      resp.body_source = [](char* buf, size_t n) -> base::Result<size_t> {
        std::memset(buf, 'x', n);
        return n;
      };
      return resp;
    }
    if (r.path == "/hang") {
      hang_ctx_.Wait();
      return ServerResponse::Text(200, "late");
    }
    return ServerResponse::Text(404, "not found");
  }

  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }

  static TlsClientConfig Tls(const std::string& server_name = "localhost") {
    TlsClientConfig t;
    t.ca_pem = ca_->ca_pem();
    t.server_name = server_name;
    return t;
  }

  static inline testing::TestCa* ca_ = nullptr;
  static inline testing::TestCa* other_ca_ = nullptr;
  static inline testing::IssuedCert* server_cert_ = nullptr;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::string last_peer_der_;
  std::string LastPeerDer() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_peer_der_;
  }
  base::Context hang_ctx_;
  base::CancelFunc release_ = [] {};

  void MakeHangable() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    hang_ctx_ = ctx;
    release_ = cancel;
  }
};

TEST_F(HttpsTest, RoundTrip) {
  StartServer(BaseOptions());
  HttpRequest req;
  req.method = "POST";
  req.url = Url("/echo?q=1&r=two");
  req.headers = {{"X-Custom", "abc"}, {"Content-Type", "application/json"}};
  req.body = "hello";
  auto resp = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->Header("x-echo-method"), "POST");
  EXPECT_EQ(resp->Header("X-ECHO-TARGET"), "/echo?q=1&r=two");
  EXPECT_EQ(resp->body, "hello|abc|no-peer");
  EXPECT_FALSE(resp->truncated);

  // Host name in the URL, empty server name: the URL's host is checked.
  req.method = "GET";
  req.body.clear();
  req.url = Url("/echo", "localhost");
  auto by_name = HttpsDo(base::Context::Background(), Tls(""), req);
  ASSERT_TRUE(by_name.ok()) << by_name.error().Text();
  EXPECT_EQ(by_name->body, "|abc|no-peer");

  // Statuses other than 2xx are responses, not errors.
  req.url = Url("/missing");
  auto missing = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpsTest, RefusesServersThatDoNotVerify) {
  auto expired = ca_->Issue([] {
    pki::IssueOptions o;
    o.common_name = "localhost";
    o.dns_names = {"localhost"};
    o.ip_addresses = {"127.0.0.1"};
    o.server_auth = true;
    o.not_before = base::Time::Now().Add(-std::chrono::hours(48));
    o.not_after = base::Time::Now().Add(-std::chrono::hours(24));
    return o;
  }());
  auto client_only = ca_->IssueClient("localhost");
  auto foreign = other_ca_->IssueServer();
  ASSERT_TRUE(expired.ok() && client_only.ok() && foreign.ok());

  struct Case {
    const char* name;
    const testing::IssuedCert* cert;
    std::string server_name;
  };
  const Case cases[] = {
      {"certificate from another CA", &*foreign, "localhost"},
      {"wrong server name", server_cert_, "broker.example"},
      {"wrong server address", server_cert_, "127.0.0.2"},
      {"expired certificate", &*expired, "localhost"},
      {"certificate without serverAuth", &*client_only, "localhost"},
  };
  for (const auto& c : cases) {
    StartServer(BaseOptions(*c.cert));
    HttpRequest req;
    req.url = Url("/echo");
    auto resp = HttpsDo(base::Context::Background(), Tls(c.server_name), req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_NE(resp.error().Text().find("GET " + Url("/echo") +
                                       ": tls handshake: certificate verify failed"),
              std::string::npos)
        << c.name << ": " << resp.error().Text();
    EXPECT_FALSE(resp.error().Is(ErrorKind::kDeadlineExceeded)) << c.name;
    server_->Stop();
  }

  // No trust anchor at all: nothing is trusted, not even the system store.
  StartServer(BaseOptions());
  HttpRequest req;
  req.url = Url("/echo");
  TlsClientConfig no_ca = Tls();
  no_ca.ca_pem = "";
  auto resp = HttpsDo(base::Context::Background(), no_ca, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrorKind::kInvalidInput)) << resp.error().Text();
}

TEST_F(HttpsTest, MutualTls) {
  auto client = ca_->IssueClient("a_1", {"spiffe://zelkaro.net/agent/a_1"});
  auto foreign_client = other_ca_->IssueClient("a_1");
  ASSERT_TRUE(client.ok() && foreign_client.ok());
  ServerOptions o = BaseOptions();
  o.client_ca_pem = ca_->ca_pem();
  o.client_cert_mode = ClientCertMode::kRequire;
  StartServer(o);
  HttpRequest req;
  req.url = Url("/echo");

  auto without = HttpsDo(base::Context::Background(), Tls(), req);
  EXPECT_FALSE(without.ok());

  TlsClientConfig foreign = Tls();
  foreign.client = ClientIdentity(foreign_client->cert_pem, foreign_client->key_pem);
  EXPECT_FALSE(HttpsDo(base::Context::Background(), foreign, req).ok());

  TlsClientConfig with = Tls();
  with.client = ClientIdentity(client->cert_pem, client->key_pem);
  auto resp = HttpsDo(base::Context::Background(), with, req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->body, "||peer");
  EXPECT_EQ(LastPeerDer(), client->der);

  // A key that does not belong to the certificate is refused before connecting.
  TlsClientConfig mismatched = Tls();
  mismatched.client = ClientIdentity(client->cert_pem, foreign_client->key_pem);
  auto bad = HttpsDo(base::Context::Background(), mismatched, req);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidInput));
  EXPECT_EQ(bad.error().Text().find("PRIVATE KEY"), std::string::npos);

  // Request mode: a client without a certificate is served, without a peer certificate.
  server_->Stop();
  o.client_cert_mode = ClientCertMode::kRequest;
  StartServer(o);
  req.url = Url("/echo");
  auto anonymous = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_TRUE(anonymous.ok()) << anonymous.error().Text();
  EXPECT_EQ(anonymous->body, "||no-peer");
  auto identified = HttpsDo(base::Context::Background(), with, req);
  ASSERT_TRUE(identified.ok());
  EXPECT_EQ(identified->body, "||peer");
  EXPECT_FALSE(HttpsDo(base::Context::Background(), foreign, req).ok());
}

TEST_F(HttpsTest, ResponseBodyCap) {
  StartServer(BaseOptions());
  struct Case {
    size_t size, cap;
    bool truncated;
  };
  for (const Case& c : {Case{1000, 100, true}, Case{1000, 999, true}, Case{1000, 1000, false},
                        Case{0, 10, false}, Case{300000, 131072, true}}) {
    HttpRequest req;
    req.url = Url("/bytes?n=" + std::to_string(c.size));
    req.max_response_bytes = c.cap;
    auto resp = HttpsDo(base::Context::Background(), Tls(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->truncated, c.truncated) << c.size << "/" << c.cap;
    EXPECT_EQ(resp->body.size(), std::min(c.size, c.cap)) << c.size << "/" << c.cap;
    EXPECT_EQ(resp->body.substr(0, 3), c.size ? "abc" : "");
  }
}

TEST_F(HttpsTest, BodySink) {
  StartServer(BaseOptions());
  HttpRequest req;
  req.url = Url("/bytes?n=3000000");
  req.max_response_bytes = 4000000;
  std::string streamed;
  int calls = 0;
  req.body_sink = [&](std::string_view piece) {
    streamed.append(piece);
    ++calls;
    return base::Ok();
  };
  auto resp = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_TRUE(resp->body.empty());
  EXPECT_FALSE(resp->truncated);
  ASSERT_EQ(streamed.size(), 3000000u);
  EXPECT_EQ(streamed.substr(2999990), "ghijklmnop");  // byte i is 'a' + i % 26
  EXPECT_GT(calls, 1);

  req.body_sink = [](std::string_view) { return base::Status(base::Error("disk full")); };
  auto failed = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Text().find("disk full"), std::string::npos);
}

TEST_F(HttpsTest, TimeoutAndCancellationOfAHangingServer) {
  MakeHangable();
  StartServer(BaseOptions());
  HttpRequest req;
  req.url = Url("/hang");

  req.timeout = milliseconds(200);
  auto timed_out = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::kDeadlineExceeded)) << timed_out.error().Text();
  EXPECT_EQ(timed_out.error().Text(), "GET " + Url("/hang") + ": context deadline exceeded");

  // No overall time-out, only one for a step that makes no progress.
  req.timeout = milliseconds(0);
  req.idle_timeout = milliseconds(200);
  auto idle = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(idle.error().Is(ErrorKind::kDeadlineExceeded)) << idle.error().Text();
  EXPECT_EQ(idle.error().Text(), "GET " + Url("/hang") + ": no progress for 200ms");
  req.idle_timeout = milliseconds(0);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto canceled = HttpsDo(ctx, Tls(), req);
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled)) << canceled.error().Text();

  auto [short_ctx, short_cancel] =
      base::Context::WithTimeout(base::Context::Background(), milliseconds(150));
  auto ctx_deadline = HttpsDo(short_ctx, Tls(), req);
  short_cancel();
  ASSERT_FALSE(ctx_deadline.ok());
  EXPECT_TRUE(ctx_deadline.error().Is(ErrorKind::kDeadlineExceeded));

  // An already cancelled context fails before connecting.
  auto [done_ctx, done_cancel] = base::Context::WithCancel(base::Context::Background());
  done_cancel();
  auto early = HttpsDo(done_ctx, Tls(), req);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(ErrorKind::kCanceled));
}

// The body is read without the event loop while bytes keep arriving; the time-out and the
// context must still end the exchange.
TEST_F(HttpsTest, TimeoutAndCancellationOfABodyThatNeverEnds) {
  StartServer(BaseOptions());
  HttpRequest req;
  req.url = Url("/endless");
  req.max_response_bytes = size_t{1} << 40;
  std::atomic<int64_t> received{0};
  req.body_sink = [&](std::string_view piece) {
    received += static_cast<int64_t>(piece.size());
    return base::Ok();
  };

  req.timeout = milliseconds(1000);  // room for the handshake and the first bytes
  auto timed_out = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::kDeadlineExceeded)) << timed_out.error().Text();
  EXPECT_GT(received, 0);

  req.timeout = milliseconds(0);
  received = 0;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&received, cancel = cancel] {
    while (received == 0) std::this_thread::sleep_for(milliseconds(5));
    cancel();
  });
  auto canceled = HttpsDo(ctx, Tls(), req);
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled)) << canceled.error().Text();
}

TEST_F(HttpsTest, RequestBodyLimit) {
  ServerOptions o = BaseOptions();
  o.max_request_body = 1024;
  StartServer(o);
  HttpRequest req;
  req.method = "PUT";
  req.url = Url("/echo");
  req.body = std::string(1024, 'x');
  auto fits = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->status, 201);
  req.body += 'x';
  auto too_big = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_TRUE(too_big.ok()) << too_big.error().Text();
  EXPECT_EQ(too_big->status, 413);
}

TEST_F(HttpsTest, BadUrlsAndUnreachableServers) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/x";
  auto plain = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().Is(ErrorKind::kInvalidInput));

  StartServer(BaseOptions());
  std::string url = Url("/echo?token=secret");
  server_->Stop();
  server_.reset();
  req.url = url;
  auto refused = HttpsDo(base::Context::Background(), Tls(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos)
      << refused.error().Text();
  // The query (which may hold a token) stays out of error texts.
  EXPECT_EQ(refused.error().Text().find("secret"), std::string::npos);
}

TEST_F(HttpsTest, Ipv6Loopback) {
  ServerOptions o = BaseOptions();
  o.host = "::1";
  auto s = Server::Start(std::move(o));
  if (!s.ok()) GTEST_SKIP() << "no IPv6 loopback: " << s.error().Text();
  server_ = std::move(s).value();
  EXPECT_EQ(server_->Address(), "[::1]:" + std::to_string(server_->port()));
  HttpRequest req;
  req.url = "https://" + server_->Address() + "/echo";
  auto resp = HttpsDo(base::Context::Background(), Tls("::1"), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
}

}  // namespace
}  // namespace zelkaro::net
