#include "net/tcp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include "net/detail.h"

namespace zelkaro::net {
namespace {

namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;
using detail::Clock;
using detail::error_code;
using detail::tcp;

Error ClosedError() { return Error(ErrorKind::kClosed, "tcp: connection closed"); }
Error ListenerClosedError() { return Error(ErrorKind::kClosed, "tcp: listener closed"); }

// The value of a future, or the closed error when its promise was dropped (the I/O thread went
// away with the work).
template <class T>
T Await(std::future<T>& f, const Error& closed) {
  try {
    return f.get();
  } catch (const std::future_error&) {
    return T(closed);
  }
}

// Runs an io_context on its own thread until the work guard is released.
class IoThread {
 public:
  explicit IoThread(asio::io_context& ioc) : ioc_(ioc) {
    ioc_.restart();  // it may have stopped when it last ran out of work
    work_.emplace(asio::make_work_guard(ioc_));
    thread_ = std::thread([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // A handler threw; keep serving the remaining work.
        }
      }
    });
  }
  ~IoThread() { Join(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  void Join() {
    if (!thread_.joinable()) return;
    work_.reset();
    thread_.join();
  }
  bool InThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the I/O thread and waits for it.
  template <class F>
  void RunAndWait(F fn) {
    if (InThisThread()) {
      fn();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(ioc_, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    try {
      future.get();
    } catch (const std::future_error&) {
    }
  }

 private:
  asio::io_context& ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

void SetNoDelay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

// ---- TcpConnection ----

class TcpConnection::Impl {
 public:
  Impl(std::unique_ptr<asio::io_context> ioc, tcp::socket socket)
      : ioc_(std::move(ioc)), socket_(std::move(socket)) {
    error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string() : detail::EndpointText(peer);
    SetNoDelay(socket_);
    io_.emplace(*ioc_);
  }

  ~Impl() {
    Close();
    io_.reset();  // joins the I/O thread
  }

  const std::string& remote() const { return remote_; }

  base::Result<size_t> ReadSome(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    if (io_->InThisThread()) return Error("tcp: blocking call from the connection's own thread");
#if !defined(_WIN32)
    // Bytes that are there already are read on the calling thread: a stream read in small pieces
    // would otherwise pay a hand-off to the I/O thread and back for each. The lock keeps Close
    // from closing the descriptor (and the number being reused) during the call.
    {
      std::lock_guard<std::mutex> lock(direct_mu_);
      if (closed_) return ClosedError();
      const ssize_t got = ::recv(socket_.native_handle(), buf, n, MSG_DONTWAIT);
      if (got >= 0) return static_cast<size_t>(got);  // 0: the end of the stream
      // Nothing there yet, or an error the I/O thread's read reports in its own words.
    }
#endif
    auto promise = std::make_shared<std::promise<base::Result<size_t>>>();
    auto future = promise->get_future();
    asio::post(*ioc_, [this, promise, buf, n] {
      if (closed_) {
        promise->set_value(ClosedError());
        return;
      }
      socket_.async_read_some(asio::buffer(buf, n), [this, promise](error_code ec, size_t got) {
        if (!ec) {
          promise->set_value(got);
        } else if (ec == asio::error::eof) {
          promise->set_value(size_t{0});
        } else if (closed_) {
          promise->set_value(ClosedError());
        } else {
          promise->set_value(detail::TransportError("read tcp " + remote_, ec));
        }
      });
    });
    return Await(future, ClosedError());
  }

  // Through the queue, so that it never interleaves with queued writes.
  base::Status WriteAll(std::string_view data) { return QueueWrite(std::string(data)).Wait(); }

  PendingWrite QueueWrite(std::string data) {
    if (io_->InThisThread()) {
      return PendingWrite(Error("tcp: blocking call from the connection's own thread"));
    }
    {
      std::lock_guard<std::mutex> lock(direct_mu_);
#if !defined(_WIN32)
      // With nothing queued before it, what the socket takes at once is written on the calling
      // thread, and only a rest goes through the I/O thread: a stream written in pieces would
      // otherwise pay a hand-off to the I/O thread for each. An error is left to the I/O thread's
      // write, which reports it in its own words.
      if (!closed_ && queued_ == 0) {
        const ssize_t sent =
            ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(data.size())) return PendingWrite(base::Ok());
        if (sent > 0) data.erase(0, static_cast<size_t>(sent));
      }
#endif
      ++queued_;
    }
    WriteDone done(&ClosedError);
    PendingWrite pending = done.Pending();
    asio::post(*ioc_, [this, done = std::move(done), data = std::move(data)]() mutable {
      queue_.push_back({std::move(data), std::move(done)});
      if (queue_.size() == 1) WriteFront();
    });
    return pending;
  }

  void CloseWrite() {
    io_->RunAndWait([this] {
      if (closed_) return;
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

#if !defined(_WIN32)
  base::Result<int> DuplicateDescriptor() {
    // Under the lock, so that Close cannot close the descriptor (and the number be reused) first.
    std::lock_guard<std::mutex> lock(direct_mu_);
    if (closed_) return ClosedError();
    const int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::FromErrno(errno, "tcp: duplicate descriptor");
    return fd;
  }
#endif

  void Close() {
    io_->RunAndWait([this] {
      std::lock_guard<std::mutex> lock(direct_mu_);
      if (closed_) return;
      closed_ = true;
      detail::CloseSocket(socket_);
    });
  }

 private:
  struct Queued {
    std::string data;
    WriteDone done;
  };

  // On the I/O thread: writes the first queued piece, then the next.
  void WriteFront() {
    if (closed_) {
      for (auto& q : queue_) Finish(q, ClosedError());
      queue_.clear();
      return;
    }
    const std::string& data = queue_.front().data;
    asio::async_write(
        socket_, asio::buffer(data.data(), data.size()), [this](error_code ec, size_t) {
          Queued front = std::move(queue_.front());
          queue_.pop_front();
          Finish(front, !ec ? base::Status(base::Ok())
                        : closed_
                            ? base::Status(ClosedError())
                            : base::Status(detail::TransportError("write tcp " + remote_, ec)));
          if (!queue_.empty()) WriteFront();
        });
  }

  void Finish(Queued& q, base::Status st) {
    {
      std::lock_guard<std::mutex> lock(direct_mu_);
      --queued_;
    }
    q.done.Set(std::move(st));
  }

  // Declared first so it is destroyed last.
  std::unique_ptr<asio::io_context> ioc_;
  tcp::socket socket_;
  std::deque<Queued> queue_;  // I/O thread only
  std::string remote_;
  std::optional<IoThread> io_;
  // Set on the I/O thread with direct_mu_ held; read there, or elsewhere with direct_mu_ held.
  bool closed_ = false;
  size_t queued_ = 0;  // writes handed to the I/O thread and not finished; under direct_mu_
  std::mutex direct_mu_;
};

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::~TcpConnection() = default;

base::Result<std::unique_ptr<TcpConnection>> TcpConnection::Dial(
    const base::Context& ctx, const std::string& host, uint16_t port,
    std::chrono::milliseconds timeout) {
  const std::string port_text = std::to_string(port);
  const std::string label = "dial tcp " + detail::JoinHostPort(host, port_text);
  if (auto err = ctx.Err()) return Error::Wrap(label, *err);
  try {
    auto ioc = std::make_unique<asio::io_context>();
    tcp::socket socket(*ioc);
    {
      tcp::resolver resolver(*ioc);
      detail::Driver driver(*ioc);
      driver.SetAbortAction([&] {
        resolver.cancel();
        detail::CloseSocket(socket);
      });
      if (timeout.count() > 0) {
        driver.SetDeadline(Clock::now() + timeout, Error(ErrorKind::kTimeout, "i/o timeout"));
      }
      driver.WatchContext(ctx);

      tcp::resolver::results_type endpoints;
      error_code ec = driver.Run([&](detail::Done done) {
        resolver.async_resolve(host, port_text, [&, done](error_code e, auto results) {
          endpoints = std::move(results);
          done(e);
        });
      });
      if (auto reason = driver.AbortReason()) return Error::Wrap(label, *reason);
      if (ec) return detail::TransportError("dial tcp: lookup " + host, ec);

      ec = driver.Run([&](detail::Done done) { asio::async_connect(socket, endpoints, done); });
      if (auto reason = driver.AbortReason()) {
        detail::CloseSocket(socket);
        return Error::Wrap(label, *reason);
      }
      if (ec) {
        detail::CloseSocket(socket);
        return detail::TransportError(label + ": connect", ec);
      }
    }
    auto impl = std::make_shared<Impl>(std::move(ioc), std::move(socket));
    return std::unique_ptr<TcpConnection>(new TcpConnection(std::move(impl)));
  } catch (const std::exception& e) {
    return Error(label + ": " + e.what());
  }
}

base::Result<size_t> TcpConnection::ReadSome(char* buf, size_t n) {
  return impl_->ReadSome(buf, n);
}
base::Status TcpConnection::WriteAll(std::string_view data) { return impl_->WriteAll(data); }
PendingWrite TcpConnection::QueueWrite(std::string data) {
  return impl_->QueueWrite(std::move(data));
}
void TcpConnection::CloseWrite() { impl_->CloseWrite(); }
void TcpConnection::Close() { impl_->Close(); }
const std::string& TcpConnection::RemoteAddress() const { return impl_->remote(); }

#if !defined(_WIN32)
base::Result<int> TcpAccess::DuplicateDescriptor(TcpConnection& conn) {
  return conn.impl_->DuplicateDescriptor();
}
#endif

// ---- TcpListener ----

class TcpListener::Impl {
 public:
  explicit Impl(std::string host) : host_(std::move(host)), acceptor_(ioc_) {}

  ~Impl() {
    if (io_) {
      Close();
      io_.reset();
    }
  }

  base::Status Listen(uint16_t port) {
    const std::string label = "listen tcp " + detail::JoinHostPort(host_, std::to_string(port));
    error_code ec;
    auto address = asio::ip::make_address(host_, ec);
    if (ec) return Error(ErrorKind::kInvalidInput, label + ": invalid IP address");
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return detail::TransportError(label + ": socket", ec);
#if !defined(_WIN32)
    // On Windows this option would let a second listener take the same port.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (ec) return detail::TransportError(label + ": bind", ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return detail::TransportError(label + ": listen", ec);
    port_ = acceptor_.local_endpoint(ec).port();
    io_.emplace(ioc_);
    return base::Ok();
  }

  uint16_t port() const { return port_; }
  std::string Address() const { return detail::JoinHostPort(host_, std::to_string(port_)); }

  base::Result<std::unique_ptr<TcpConnection>> Accept() {
    if (io_->InThisThread()) return Error("tcp: blocking call from the listener's own thread");
    // The connection gets its own io_context; the socket is accepted straight into it.
    struct Pending {
      std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
      tcp::socket socket{*ioc};
    };
    auto pending = std::make_shared<Pending>();
    auto promise = std::make_shared<std::promise<base::Status>>();
    auto future = promise->get_future();
    asio::post(ioc_, [this, pending, promise] {
      if (closed_) {
        promise->set_value(ListenerClosedError());
        return;
      }
      acceptor_.async_accept(pending->socket, [this, promise](error_code ec) {
        if (!ec) {
          promise->set_value(base::Ok());
        } else if (closed_) {
          promise->set_value(ListenerClosedError());
        } else {
          promise->set_value(detail::TransportError("accept tcp " + Address(), ec));
        }
      });
    });
    base::Status st = Await(future, ListenerClosedError());
    if (!st.ok()) return st.error();
    try {
      auto impl = std::make_shared<TcpConnection::Impl>(std::move(pending->ioc),
                                                        std::move(pending->socket));
      return std::unique_ptr<TcpConnection>(new TcpConnection(std::move(impl)));
    } catch (const std::exception& e) {
      return Error(std::string("accept tcp: ") + e.what());
    }
  }

  void Close() {
    io_->RunAndWait([this] {
      if (closed_) return;
      closed_ = true;
      error_code ignored;
      acceptor_.close(ignored);
    });
  }

 private:
  const std::string host_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::optional<IoThread> io_;  // once listening
  bool closed_ = false;         // I/O thread only
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() = default;

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host,
                                                               uint16_t port) {
  try {
    auto impl = std::make_unique<Impl>(host);
    ZK_RETURN_IF_ERROR(impl->Listen(port));
    return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
  } catch (const std::exception& e) {
    return Error(std::string("listen tcp: ") + e.what());
  }
}

uint16_t TcpListener::port() const { return impl_->port(); }
std::string TcpListener::Address() const { return impl_->Address(); }
base::Result<std::unique_ptr<TcpConnection>> TcpListener::Accept() { return impl_->Accept(); }
void TcpListener::Close() { impl_->Close(); }

}  // namespace zelkaro::net
