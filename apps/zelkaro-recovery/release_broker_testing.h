// Tests: a broker's release channel over loopback TLS, played by the test. It serves what the
// test put in it and records what the watchdog sent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/server.h"
#include "net/testing.h"
#include "releases.h"
#include "wire/releases.h"

namespace zelkaro::recovery::testing {

class ReleaseBroker {
 public:
  // Starts the server; client is set up to reach it with a client certificate of the same CA.
  ReleaseBroker() {
    auto ca = net::testing::TestCa::Create();
    auto server_cert = ca->IssueServer();
    auto client = ca->IssueClient("recovery-a_agent1");
    net::ServerOptions opts;
    opts.certificate_chain_pem = server_cert->cert_pem;
    opts.private_key_pem = server_cert->key_pem;
    opts.client_ca_pem = ca->ca_pem();
    opts.client_cert_mode = net::ClientCertMode::kRequire;
    opts.max_request_body = 1 << 20;
    opts.http_handler = [this](const net::ServerRequest& r) { return Handle(r); };
    server_ = std::move(*net::Server::Start(std::move(opts)));
    client_.tls = net::TlsClientConfig{ca->ca_pem(), "localhost",
                                       net::ClientIdentity(client->cert_pem, client->key_pem)};
    client_.timeout = std::chrono::seconds(20);
  }

  const ReleaseClient& client() const { return client_; }
  std::string base() const { return "https://" + server_->Address(); }
  std::string wss() const { return "wss://" + server_->Address() + "/v1/recovery"; }

  // What the test serves: files by path, JSON answers by "METHOD path", or a handler.
  void File(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(bytes);
  }
  void Answer(const std::string& method_path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[method_path] = {status, std::move(body)};
  }
  void On(const std::string& method_path,
          std::function<net::ServerResponse(const net::ServerRequest&)> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[method_path] = std::move(handler);
  }
  // The request bodies received for "METHOD path", in order.
  std::vector<std::string> Received(const std::string& method_path) {
    std::lock_guard<std::mutex> lock(mu_);
    return received_[method_path];
  }
  void ClearReceived() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
  }
  void Stop() { server_->Stop(); }

 private:
  net::ServerResponse Handle(const net::ServerRequest& r) {
    const std::string key = r.method + " " + r.path;
    std::function<net::ServerResponse(const net::ServerRequest&)> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_[key].push_back(r.body);
      if (auto it = handlers_.find(key); it != handlers_.end()) handler = it->second;
    }
    if (handler) return handler(r);
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = answers_.find(key); it != answers_.end()) {
      return net::ServerResponse::Json(it->second.first, it->second.second);
    }
    if (r.method == "GET") {
      if (auto it = files_.find(r.path); it != files_.end()) {
        net::ServerResponse resp;
        resp.body = it->second;
        return resp;
      }
    }
    return net::ServerResponse::Text(404, "not found");
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::function<net::ServerResponse(const net::ServerRequest&)>> handlers_;
  std::map<std::string, std::vector<std::string>> received_;
  ReleaseClient client_;
  std::unique_ptr<net::Server> server_;
};

}  // namespace zelkaro::recovery::testing
