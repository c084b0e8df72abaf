// A small HTTPS and WSS server for the development broker and tests: one thread per
// connection, HTTP/1.1 with keep-alive, WebSocket upgrades on registered paths.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/https_client.h"
#include "net/websocket.h"

namespace zelkaro::net {

enum class ClientCertMode {
  kNone,     // no client certificate is asked for
  kRequest,  // asked for; a presented one must verify against the client CA
  kRequire,  // a client certificate that verifies against the client CA is required
};

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  Headers headers;
  std::string body;
  std::string peer_certificate_der;  // the verified client certificate, or empty
  std::string remote_address;        // "ip:port"

  // The first value of a header (name compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // A large body streamed instead of body: body_length bytes read through body_source, which
  // fills the buffer and returns how much it read (0 or an error before the end cuts the
  // connection, so the client sees a short body).
  int64_t body_length = -1;
  std::function<base::Result<size_t>(char* buf, size_t n)> body_source;

  static ServerResponse Text(int status, std::string body);  // text/plain
  static ServerResponse Json(int status, std::string body);  // application/json
};

struct WsRoute {
  // Decides on the upgrade request before the handshake: nullopt accepts, a response refuses
  // (e.g. 401 or 403). Optional.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> admit;
  // Runs on the connection's own thread and owns the connection; the connection closes when
  // the handler lets it go.
  std::function<void(std::unique_ptr<WsConnection>, const ServerRequest&)> serve;
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // address to listen on ("::1" for IPv6)
  uint16_t port = 0;               // 0: an ephemeral port (see Server::port)
  std::string certificate_chain_pem;
  std::string private_key_pem;  // wiped when the options are destroyed
  std::string client_ca_pem;    // trust anchors for client certificates
  ClientCertMode client_cert_mode = ClientCertMode::kNone;
  size_t max_request_body = 16 << 20;                  // larger bodies are refused with 413
  std::chrono::milliseconds handshake_timeout{10000};  // TLS and WebSocket handshakes
  std::chrono::milliseconds idle_timeout{30000};       // reading a request, writing a response
  size_t ws_read_limit = 12582912;                     // initial read limit of WebSocket peers
  // Plain requests (also to WebSocket paths without an upgrade). Runs on the connection's
  // thread; unset answers 404.
  std::function<ServerResponse(const ServerRequest&)> http_handler;
  std::map<std::string, WsRoute> ws_routes;  // exact path -> route

  ServerOptions() = default;
  ServerOptions(const ServerOptions&) = default;
  ServerOptions(ServerOptions&&) noexcept = default;
  ServerOptions& operator=(const ServerOptions&) = default;
  ServerOptions& operator=(ServerOptions&&) noexcept = default;
  ~ServerOptions();
};

class Server {
 public:
  // Binds, listens and starts accepting. Errors: invalid TLS material (kInvalidInput), or the
  // listen error ("listen 127.0.0.1:8443: address already in use").
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options);

  // Stop()s.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // "host:port" (brackets for IPv6), e.g. for "https://" + Address() + "/path".
  std::string Address() const;

  // Closes the listener and every connection, then waits for all connection threads, which
  // includes waiting for running handlers to return (their connections are closed, so reads
  // and writes fail). Idempotent.
  void Stop();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkaro::net
