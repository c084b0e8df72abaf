// Internals of the net module (Boost.Asio): driving an io_context from the calling thread with
// an abort path for deadlines and cancellation, TLS contexts, and transport error texts.
// Included only by the module's .cpp files.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/tls.h"

namespace zelkaro::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using IoExecutor = asio::io_context::executor_type;
using TlsStream = ssl::stream<tcp::socket>;

// Completion handler that records the error code of an operation (extra results ignored).
struct Done {
  std::optional<error_code>* out;
  template <class... Rest>
  void operator()(error_code ec, Rest&&...) const {
    *out = ec;
  }
};

// Runs asynchronous operations one after another on an io_context driven by the calling
// thread, with a deadline and a context that abort the operation in progress. Aborting runs
// the abort action (typically: close the socket) on the io_context and remembers the reason,
// which callers report instead of the transport error. Nothing else may run the io_context
// while a Driver lives.
class Driver {
 public:
  explicit Driver(asio::io_context& ioc);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void SetAbortAction(std::function<void()> action);
  // Aborts with reason when at passes; replaces any earlier deadline. nullopt clears it.
  void SetDeadline(std::optional<Clock::time_point> at, base::Error reason);
  // Aborts with the context's error when it ends.
  void WatchContext(const base::Context& ctx);
  // A function that aborts from any thread with the given reason; a no-op once the Driver is
  // gone.
  std::function<void(base::Error)> RemoteAborter();

  // Starts one operation through init(Done) and runs the io_context until it completes.
  template <class Init>
  error_code Run(Init&& init) {
    if (Aborted()) return asio::error::operation_aborted;
    // The io_context stops whenever it runs out of work, e.g. after the previous operation.
    if (ioc_.stopped()) ioc_.restart();
    std::optional<error_code> result;
    init(Done{&result});
    while (!result) {
      if (ioc_.run_one() == 0) break;
    }
    return result ? *result : asio::error::shut_down;
  }

  bool Aborted() const;
  std::optional<base::Error> AbortReason() const;
  // Runs whatever is ready (timers, cancellation) without waiting.
  void Poll();

 private:
  struct State;
  asio::io_context& ioc_;
  std::shared_ptr<State> st_;
  asio::steady_timer timer_;
  std::optional<base::Context> ctx_;
  base::Context::CallbackId callback_ = 0;
};

// A synchronous read stream over a TLS stream for Beast's blocking parsers: it reads without the
// reactor while the socket has bytes, and waits through the driver (its deadline and context)
// only when it has none. Every asynchronous read would complete through the scheduler, one
// reactor poll per hand-off and several hand-offs per 16 KiB record, which for a bulk body cost
// more than the decryption. The driver's timers and cancellation still run: the io_context is
// polled every few reads. Sets the socket to non-blocking mode.
class DirectReader {
 public:
  DirectReader(Driver& driver, TlsStream& stream);

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (;;) {
      if (!Ready(ec)) return 0;
      size_t n = stream_.read_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      ec = Wait();
      if (ec) return 0;
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool Ready(error_code& ec);  // false (ec set) once the driver aborted
  error_code Wait();           // until the socket is readable, under the driver

  Driver& driver_;
  TlsStream& stream_;
  unsigned reads_ = 0;
};

// ---- TLS ----

// A client context: TLS 1.2+, the CA certificates as the only trust anchors, peer
// verification on, and the client identity when configured.
base::Result<std::shared_ptr<ssl::context>> NewClientContext(const TlsClientConfig& config);

// Per connection: SNI (unless an IP literal) and the name or address the server certificate
// must match.
base::Status ConfigureClientSsl(SSL* ssl, const std::string& server_name);

enum class ClientCertPolicy { kNone, kRequest, kRequire };

base::Result<std::shared_ptr<ssl::context>> NewServerContext(std::string_view chain_pem,
                                                             std::string_view key_pem,
                                                             std::string_view client_ca_pem,
                                                             ClientCertPolicy policy);

// DER of the verified peer certificate, or empty.
std::string VerifiedPeerCertificateDer(SSL* ssl);

// ---- Errors ----

// "<op>: <reason>" for a transport error code; for TLS failures the reason names the
// verification problem when there is one ("tls handshake: certificate verify failed (Hostname
// mismatch)"). Clears the OpenSSL error queue.
base::Error TransportError(std::string_view op, const error_code& ec, SSL* ssl = nullptr);

// "host:port" with brackets around IPv6 addresses.
std::string JoinHostPort(const std::string& host, const std::string& port);
std::string EndpointText(const tcp::endpoint& ep);

// True when text is an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(const std::string& text);

// Closes a socket, ignoring errors.
void CloseSocket(tcp::socket& socket);

// The error of a failed step under driver: the driver's reason when it aborted (deadline,
// cancellation), else the transport error. Closes the socket.
base::Error StepError(Driver& driver, TlsStream& stream, std::string_view op, const error_code& ec);

// Resolves host, connects to the first address that answers and runs the client TLS handshake
// expecting server_name, each step under driver. Returns the peer's address.
base::Result<tcp::endpoint> ConnectTls(Driver& driver, tcp::resolver& resolver, TlsStream& stream,
                                       const std::string& host, const std::string& port,
                                       const std::string& server_name);

}  // namespace zelkaro::net::detail

namespace zelkaro::net {

class TcpConnection;

struct TcpAccess {
#if !defined(_WIN32)
  // A duplicate of the connection's descriptor (close-on-exec), for reading it on another I/O
  // thread; the caller owns it. kClosed after Close.
  static base::Result<int> DuplicateDescriptor(TcpConnection& conn);
#endif
};

}  // namespace zelkaro::net
