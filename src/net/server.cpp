#include "net/server.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "net/ws_detail.h"

namespace zelkaro::net {

ServerOptions::~ServerOptions() { base::Wipe(private_key_pem); }

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

ServerResponse ServerResponse::Text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::Json(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;
using detail::Clock;
using detail::error_code;

constexpr size_t kHeaderLimit = 64 * 1024;

// What Stop needs to reach one connection.
struct ConnState {
  std::mutex mu;
  bool stop = false;
  std::function<void()> abort;  // closes the connection in its current phase
  std::atomic<bool> finished{false};
};

// A connection before its thread starts: its own io_context and the stream on it (declared
// after it, so that it goes first).
struct PendingConn {
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<detail::WsStream> ws;
};

ServerRequest MakeRequest(http::request<http::string_body>& req, const std::string& peer_der,
                          const std::string& remote) {
  ServerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : req) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(req.body());
  out.peer_certificate_der = peer_der;
  out.remote_address = remote;
  return out;
}

}  // namespace

class Server::Impl {
 public:
  Impl(ServerOptions options, std::shared_ptr<detail::ssl::context> ssl_ctx)
      : opts_(std::move(options)),
        ssl_ctx_(std::move(ssl_ctx)),
        acceptor_(accept_ioc_),
        retry_timer_(accept_ioc_) {}

  ~Impl() { Stop(); }

  base::Status Listen() {
    error_code ec;
    auto address = asio::ip::make_address(opts_.host, ec);
    if (ec)
      return Error(ErrorKind::kInvalidInput, "listen: invalid address " + base::Quote(opts_.host));
    detail::tcp::endpoint endpoint(address, opts_.port);
    const std::string label =
        "listen " + detail::JoinHostPort(opts_.host, std::to_string(opts_.port));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return detail::TransportError(label, ec);
    port_ = acceptor_.local_endpoint(ec).port();
    return base::Ok();
  }

  void StartAccepting() {
    DoAccept();
    accept_thread_ = std::thread([this] {
      for (;;) {
        try {
          accept_ioc_.run();
          return;
        } catch (...) {
        }
      }
    });
  }

  uint16_t port() const { return port_; }
  std::string Address() const { return detail::JoinHostPort(opts_.host, std::to_string(port_)); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    asio::post(accept_ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      retry_timer_.cancel();
    });
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Conn> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) {
      std::function<void()> abort;
      {
        std::lock_guard<std::mutex> lock(c.state->mu);
        c.state->stop = true;
        abort = c.state->abort;
      }
      if (abort) abort();
    }
    for (auto& c : conns) {
      if (c.thread.joinable()) c.thread.join();
    }
  }

 private:
  struct Conn {
    std::thread thread;
    std::shared_ptr<ConnState> state;
  };
  struct Upgrade {
    const WsRoute* route;
    ServerRequest request;
  };

  void DoAccept() {
    auto pc = std::make_unique<PendingConn>();
    pc->ioc = std::make_unique<asio::io_context>();
    pc->ws = std::make_unique<detail::WsStream>(*pc->ioc, *ssl_ctx_);
    auto& socket = pc->ws->next_layer().next_layer();
    acceptor_.async_accept(socket, [this, pc = std::move(pc)](error_code ec) mutable {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors or similar: try again shortly.
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([this](error_code e) {
          if (!e && acceptor_.is_open()) DoAccept();
        });
        return;
      }
      error_code ignored;  // small messages go out at once (no Nagle delay)
      pc->ws->next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
      Spawn(std::move(pc));
      DoAccept();
    });
  }

  void Spawn(std::unique_ptr<PendingConn> pc) {
    auto state = std::make_shared<ConnState>();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->state->finished.load()) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (stopped_) return;
    try {
      std::thread t([this, pc = std::move(pc), state]() mutable {
        try {
          Serve(std::move(pc), state);
        } catch (...) {
        }
        state->finished.store(true);
      });
      conns_.push_back(Conn{std::move(t), std::move(state)});
    } catch (const std::system_error&) {
      // No thread for this connection: it is dropped.
    }
  }

  error_code WriteStreamed(detail::Driver& driver, detail::TlsStream& stream,
                           const ServerResponse& response, bool keep_alive, unsigned version) {
    http::response<http::buffer_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers) {
      if (!base::EqualFold(name, "content-length")) res.insert(name, value);
    }
    res.content_length(static_cast<uint64_t>(response.body_length));
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    res.body().more = response.body_length > 0;
    http::response_serializer<http::buffer_body> sr{res};
    driver.SetDeadline(Clock::now() + opts_.idle_timeout, Error::DeadlineExceeded());
    error_code ec =
        driver.Run([&](detail::Done done) { http::async_write_header(stream, sr, done); });
    if (ec) return ec;
    std::vector<char> buf(256 * 1024);
    int64_t left = response.body_length;
    while (left > 0) {
      auto n = response.body_source(buf.data(),
                                    static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (!n.ok() || *n == 0) return asio::error::connection_aborted;
      left -= static_cast<int64_t>(*n);
      res.body().data = buf.data();
      res.body().size = *n;
      res.body().more = left > 0;
      driver.SetDeadline(Clock::now() + opts_.idle_timeout, Error::DeadlineExceeded());
      ec = driver.Run([&](detail::Done done) { http::async_write(stream, sr, done); });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return ec;
    }
    if (!sr.is_done()) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
      ec = driver.Run([&](detail::Done done) { http::async_write(stream, sr, done); });
    }
    return ec;
  }

  error_code WriteResponse(detail::Driver& driver, detail::TlsStream& stream,
                           const ServerResponse& response, bool keep_alive, unsigned version) {
    if (response.body_source && response.body_length >= 0) {
      return WriteStreamed(driver, stream, response, keep_alive, version);
    }
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers) {
      if (!base::EqualFold(name, "content-length")) res.insert(name, value);
    }
    res.body() = response.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    driver.SetDeadline(Clock::now() + opts_.idle_timeout, Error::DeadlineExceeded());
    return driver.Run([&](detail::Done done) { http::async_write(stream, res, done); });
  }

  ServerResponse Handle(const ServerRequest& request) {
    if (!opts_.http_handler) return ServerResponse::Text(404, "not found\n");
    try {
      return opts_.http_handler(request);
    } catch (...) {
      return ServerResponse::Text(500, "internal error\n");
    }
  }

  // The HTTP phase of a connection; returns the accepted upgrade, if any.
  std::optional<Upgrade> ServeHttp(PendingConn& pc, const std::shared_ptr<ConnState>& state,
                                   const std::string& remote) {
    auto& stream = pc.ws->next_layer();
    auto& socket = stream.next_layer();
    detail::Driver driver(*pc.ioc);
    driver.SetAbortAction([&] { detail::CloseSocket(socket); });
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->stop) return std::nullopt;
      state->abort = [abort = driver.RemoteAborter()] {
        abort(Error(ErrorKind::kClosed, "server stopped"));
      };
    }
    driver.SetDeadline(Clock::now() + opts_.handshake_timeout, Error::DeadlineExceeded());
    error_code ec = driver.Run(
        [&](detail::Done done) { stream.async_handshake(detail::ssl::stream_base::server, done); });
    if (ec) return std::nullopt;
    const std::string peer_der = detail::VerifiedPeerCertificateDer(stream.native_handle());

    beast::flat_buffer buffer;
    for (;;) {
      driver.SetDeadline(Clock::now() + opts_.idle_timeout, Error::DeadlineExceeded());
      http::request_parser<http::string_body> parser;
      parser.body_limit(opts_.max_request_body);
      parser.header_limit(kHeaderLimit);
      ec = driver.Run([&](detail::Done done) { http::async_read(stream, buffer, parser, done); });
      if (ec == http::error::body_limit) {
        (void)WriteResponse(driver, stream, ServerResponse::Text(413, "request body too large\n"),
                            false, 11);
        return std::nullopt;
      }
      if (ec) return std::nullopt;
      http::request<http::string_body> req = parser.release();
      const bool keep_alive = req.keep_alive();
      const unsigned version = req.version();
      const bool upgrade = websocket::is_upgrade(req);
      ServerRequest request = MakeRequest(req, peer_der, remote);

      if (upgrade) {
        auto route = opts_.ws_routes.find(request.path);
        if (route == opts_.ws_routes.end()) {
          (void)WriteResponse(driver, stream, ServerResponse::Text(404, "not found\n"), false,
                              version);
          return std::nullopt;
        }
        if (route->second.admit) {
          std::optional<ServerResponse> refusal;
          try {
            refusal = route->second.admit(request);
          } catch (...) {
            refusal = ServerResponse::Text(500, "internal error\n");
          }
          if (refusal) {
            (void)WriteResponse(driver, stream, *refusal, false, version);
            return std::nullopt;
          }
        }
        driver.SetDeadline(Clock::now() + opts_.handshake_timeout, Error::DeadlineExceeded());
        ec = driver.Run([&](detail::Done done) { pc.ws->async_accept(req, done); });
        if (ec) return std::nullopt;
        driver.SetDeadline(std::nullopt, Error::DeadlineExceeded());
        return Upgrade{&route->second, std::move(request)};
      }

      ServerResponse response = Handle(request);
      ec = WriteResponse(driver, stream, response, keep_alive, version);
      if (ec || !keep_alive) return std::nullopt;
    }
  }

  void Serve(std::unique_ptr<PendingConn> pc, const std::shared_ptr<ConnState>& state) {
    auto& socket = pc->ws->next_layer().next_layer();
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    const std::string remote = ec ? std::string() : detail::EndpointText(peer);

    std::optional<Upgrade> upgrade = ServeHttp(*pc, state, remote);
    if (!upgrade) {
      detail::CloseSocket(socket);
      return;
    }
    // The connection takes over the io_context and the stream.
    std::unique_ptr<WsConnection> conn =
        WsAccess::Adopt(std::move(pc->ioc), std::move(pc->ws), remote, opts_.ws_read_limit);
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->abort = WsAccess::Closer(*conn);
      if (state->stop) conn->Close();
    }
    upgrade->route->serve(std::move(conn), upgrade->request);
  }

  ServerOptions opts_;
  std::shared_ptr<detail::ssl::context> ssl_ctx_;
  asio::io_context accept_ioc_;
  detail::tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::thread accept_thread_;
  uint16_t port_ = 0;

  std::mutex mu_;  // guards conns_ and stopped_
  std::list<Conn> conns_;
  bool stopped_ = false;
};

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  try {
    detail::ClientCertPolicy policy = detail::ClientCertPolicy::kNone;
    if (options.client_cert_mode == ClientCertMode::kRequest) {
      policy = detail::ClientCertPolicy::kRequest;
    } else if (options.client_cert_mode == ClientCertMode::kRequire) {
      policy = detail::ClientCertPolicy::kRequire;
    }
    ZK_ASSIGN_OR_RETURN(auto ssl_ctx, detail::NewServerContext(options.certificate_chain_pem,
                                                               options.private_key_pem,
                                                               options.client_ca_pem, policy));
    base::Wipe(options.private_key_pem);  // the TLS context holds the key now
    auto impl = std::make_unique<Impl>(std::move(options), std::move(ssl_ctx));
    ZK_RETURN_IF_ERROR(impl->Listen());
    impl->StartAccepting();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    return Error(std::string("server: ") + e.what());
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
uint16_t Server::port() const { return impl_->port(); }
std::string Server::Address() const { return impl_->Address(); }
void Server::Stop() { impl_->Stop(); }

}  // namespace zelkaro::net
