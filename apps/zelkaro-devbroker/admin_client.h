// The client side of the running broker's admin API, found through <dir>/serve.json, with
// ca.pem as trust anchor and the admin token as Bearer token. Used by the commands.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "net/https_client.h"
#include "net/websocket.h"

namespace zelkaro::devbroker {

class AdminClient {
 public:
  static base::Result<AdminClient> Open(const std::string& dir);

  AdminClient() = default;
  AdminClient(AdminClient&&) noexcept = default;
  AdminClient& operator=(AdminClient&&) noexcept = default;
  ~AdminClient();

  // Sends one request; an answer with another status than the expected ones is an error that
  // carries the answer's "error" text.
  base::Result<net::HttpResponse> Call(const std::string& method, const std::string& path,
                                       const base::json::Json& body = nullptr,
                                       std::chrono::seconds timeout = std::chrono::seconds(30),
                                       std::vector<int> expected = {200}) const;

  // A WebSocket connection to path (with its query) on the admin endpoint.
  base::Result<std::unique_ptr<net::WsConnection>> Dial(const base::Context& ctx,
                                                        const std::string& path) const;

 private:
  std::string address_;  // host:port
  net::TlsClientConfig tls_;
  std::string token_;
};

}  // namespace zelkaro::devbroker
