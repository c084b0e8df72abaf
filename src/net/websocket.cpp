#include "net/websocket.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#if !defined(_WIN32)
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <future>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "net/tcp.h"
#include "net/ws_detail.h"

namespace zelkaro::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;
using detail::Clock;
using detail::error_code;

Error ClosedError() { return Error(ErrorKind::kClosed, "websocket: connection closed"); }
Error ReadDeadlineError() {
  return Error(ErrorKind::kDeadlineExceeded, "websocket: read deadline exceeded");
}
Error WriteDeadlineError() {
  return Error(ErrorKind::kDeadlineExceeded, "websocket: write deadline exceeded");
}
Error OwnThreadError() {
  return Error(ErrorKind::kGeneric, "websocket: blocking call from the connection's own thread");
}

// The value of a future, or fallback() when its promise was dropped.
template <class T, class F>
T Await(std::future<T>& f, F fallback) {
  try {
    return f.get();
  } catch (const std::future_error&) {
    return fallback();
  }
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

void ApplyStreamOptions(detail::WsStream& ws, size_t read_limit) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // A frame header that declares more than the limit is refused as soon as it arrives, before
  // any of its payload; ReadMore also counts the bytes of messages that come in many frames.
  ws.read_message_max(read_limit);
  // Messages of up to 64 KiB (tunnel data comes in 32 KiB pieces) go out as one frame through
  // one TLS write instead of 4 KiB pieces; the buffer exists only on the client side, which
  // masks what it sends.
  ws.write_buffer_bytes(65536);
}

}  // namespace

class WsConnection::Impl {
 public:
  friend struct WsAccess;
  Impl(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<detail::WsStream> ws,
       std::string remote, size_t read_limit)
      : ioc_(std::move(ioc)),
        io_(ioc_->get_executor()),
        ws_(std::move(ws)),
        read_timer_(io_),
        write_timer_(io_),
        remote_(std::move(remote)),
        read_limit_(read_limit) {
    ApplyStreamOptions(*ws_, read_limit_);
    // A write returns once all of it is in TLS records rather than after each record, so the
    // small last record of a frame (a 32 KiB payload and its header take three) goes out in the
    // same send as the record before it.
    SSL_clear_mode(ws_->next_layer().native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(pong_mu_);
        handler = pong_handler_;
      }
      if (handler) handler();
    });
  }

  ~Impl() {
    if (!thread_.joinable()) return;
    Close();
    work_.reset();
    thread_.join();
  }

  void Start() {
    // The io_context may have stopped when it last ran out of work.
    ioc_->restart();
    work_.emplace(asio::make_work_guard(*ioc_));
    thread_ = std::thread([this] {
      for (;;) {
        try {
          ioc_->run();
          return;
        } catch (...) {
          // A handler threw; keep serving the connection's remaining work.
        }
      }
    });
  }

  const std::string& remote() const { return remote_; }

  // ---- Reading ----

  base::Result<WsMessage> Read() {
    if (io_.running_in_this_thread()) return OwnThreadError();
    auto promise = std::make_shared<std::promise<base::Result<WsMessage>>>();
    auto future = promise->get_future();
    asio::post(io_, [this, promise] {
      Reader reader;
      reader.promise = promise;
      StartRead(std::move(reader));
    });
    return Await(future, [] { return base::Result<WsMessage>(ClosedError()); });
  }

  void ReadEach(std::function<void(WsMessage)> on_message,
                std::function<void(base::Error)> on_end) {
    Reader reader;
    reader.on_message = std::move(on_message);
    reader.on_end = std::move(on_end);
    asio::post(io_, [this, reader = std::move(reader)]() mutable { StartRead(std::move(reader)); });
  }

  void PauseReading() {
    OnIoThread([this] { paused_ = true; });
  }

  void ResumeReading() {
    asio::post(io_, [this] {
      paused_ = false;
      if (!parked_) return;
      parked_ = false;
      if (!closed_) ReadMore();
    });
  }

  void SetReadDeadline(Clock::time_point deadline) {
    read_deadline_.store(deadline.time_since_epoch().count());
    asio::post(io_, [this] {
      if (reading_) ArmReadTimer();
    });
  }

  void SetReadLimit(size_t bytes) {
    asio::post(io_, [this, bytes] {
      read_limit_ = bytes;
      ws_->read_message_max(bytes);
    });
  }

  void SetPongHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(pong_mu_);
    pong_handler_ = std::move(handler);
  }

#if !defined(_WIN32)
  void FeedFrom(TcpConnection& tcp, size_t chunk, size_t window,
                std::function<base::Status(size_t)> on_read,
                std::function<void(base::Status)> on_end) {
    auto fd = TcpAccess::DuplicateDescriptor(tcp);
    auto feed = std::make_shared<Feed>();
    feed->remote = tcp.RemoteAddress();
    feed->buf.resize(std::max<size_t>(chunk, 1));
    feed->window = std::max<size_t>(window, 1);
    feed->on_read = std::move(on_read);
    feed->on_end = std::move(on_end);
    asio::post(io_, [this, feed, fd = std::move(fd)]() mutable {
      if (!fd.ok() || closed_ || (feed_ && !feed_->done)) {
        if (fd.ok()) ::close(*fd);
        feed->done = true;
        feed->on_end(!fd.ok()  ? base::Status(fd.error())
                     : closed_ ? base::Status(ClosedError())
                               : base::Status(Error("websocket: already feeding")));
        return;
      }
      error_code ec;
      feed->socket.emplace(io_);
      feed->socket->assign(*fd, ec);
      if (ec) {
        ::close(*fd);
        feed->done = true;
        feed->on_end(detail::TransportError("websocket: feed", ec));
        return;
      }
      feed_ = feed;
      FeedRead(feed);
    });
  }
#endif

  // ---- Writing ----

  base::Status Write(std::string data, bool binary, std::chrono::milliseconds timeout) {
    return Start(DataOp(std::move(data), binary, DeadlineAfter(timeout))).Wait();
  }

  PendingWrite Queue(std::string data, bool binary) {
    return Start(DataOp(std::move(data), binary, Clock::time_point::max()), /*waits=*/false);
  }

  // Several binary messages handed to the I/O thread at once; the outcome is the last one's.
  PendingWrite QueueMany(std::vector<std::string> messages) {
    if (messages.empty()) return PendingWrite(base::Ok());
    std::vector<OpPtr> ops;
    for (auto& m : messages) ops.push_back(DataOp(std::move(m), true, Clock::time_point::max()));
    PendingWrite pending = ops.back()->done.Pending();
    OnIoThread([this, ops = std::move(ops)] {
      for (const OpPtr& op : ops) Enqueue(op);
    });
    return pending;
  }

  base::Status Ping(std::chrono::milliseconds timeout, std::string_view payload) {
    auto op = std::make_shared<WriteOp>();
    op->kind = OpKind::kPing;
    op->data.assign(payload.substr(0, websocket::ping_data::static_capacity));
    op->deadline = DeadlineAfter(timeout);
    return Submit(op);
  }

  base::Status CloseGracefully(std::chrono::milliseconds timeout) {
    auto op = std::make_shared<WriteOp>();
    op->kind = OpKind::kClose;
    op->deadline = DeadlineAfter(timeout);
    base::Status st = Submit(op);
    Close();
    return st;
  }

  void Close() {
    if (io_.running_in_this_thread()) {
      MarkClosed(ClosedError());
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(io_, [this, done] {
      MarkClosed(ClosedError());
      done->set_value();
    });
    try {
      future.get();
    } catch (const std::future_error&) {
    }
  }

 private:
  enum class OpKind { kData, kPing, kClose };

  // FeedFrom's state.
  struct Feed {
#if !defined(_WIN32)
    std::optional<asio::posix::stream_descriptor> socket;  // the duplicate descriptor
#endif
    std::string remote;
    std::vector<char> buf;
    size_t window = 1;
    size_t unwritten = 0;  // messages queued and not yet written
    bool reading = false;
    bool at_end = false;  // the stream ended; done once the rest is written
    bool done = false;
    std::function<base::Status(size_t)> on_read;
    std::function<void(base::Status)> on_end;
  };
  using FeedPtr = std::shared_ptr<Feed>;

  struct WriteOp {
    OpKind kind = OpKind::kData;
    bool binary = false;
    std::string data;
    Clock::time_point deadline = Clock::time_point::max();
    bool timed_out = false;
    WriteDone done{&ClosedError};
    FeedPtr feed;  // a message of FeedFrom
  };
  using OpPtr = std::shared_ptr<WriteOp>;

  // Who takes what the outstanding read brings: a blocking Read's promise, or ReadEach's
  // handlers.
  struct Reader {
    std::shared_ptr<std::promise<base::Result<WsMessage>>> promise;
    std::function<void(WsMessage)> on_message;
    std::function<void(base::Error)> on_end;

    void Fail(Error err) {
      if (promise) {
        promise->set_value(std::move(err));
      } else if (on_end) {
        on_end(std::move(err));
      }
    }
  };

  Clock::time_point ReadDeadline() const {
    return Clock::time_point(Clock::duration(read_deadline_.load()));
  }

  // All of the following run on the I/O thread.

  void StartRead(Reader reader) {
    if (closed_) {
      // When the deadline's timer closed the connection just as the last read brought a message,
      // this read is the first to learn why; later ones find it closed.
      const bool tell_deadline = read_timed_out_ && !deadline_told_;
      deadline_told_ = deadline_told_ || tell_deadline;
      reader.Fail(tell_deadline ? ReadDeadlineError() : ClosedError());
      return;
    }
    if (reading_) {
      reader.Fail(Error(ErrorKind::kGeneric, "websocket: concurrent Read"));
      return;
    }
    if (Clock::now() >= ReadDeadline()) {
      reader.Fail(ReadDeadlineError());
      return;
    }
    reading_ = true;
    reader_ = std::move(reader);
    read_buffer_.clear();
    ReadMore();
    ArmReadTimer();
  }

  // Reads the next part of the current message, at most one byte more than the limit allows.
  void ReadMore() {
    size_t room = 0;  // no limit: Beast picks a size
    if (read_limit_ > 0) room = read_limit_ - std::min(read_limit_, read_buffer_.size()) + 1;
    ws_->async_read_some(read_buffer_, room, [this](error_code ec, size_t) {
      if (!ec && read_limit_ > 0 && read_buffer_.size() > read_limit_) {
        ec = websocket::error::message_too_big;
      } else if (!ec && !ws_->is_message_done()) {
        ReadMore();
        return;
      }
      OnRead(ec);
    });
  }

  void ArmReadTimer() {
    Clock::time_point deadline = ReadDeadline();
    if (deadline == Clock::time_point::max()) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(deadline);
    read_timer_.async_wait([this](error_code ec) {
      if (ec == asio::error::operation_aborted || !reading_) return;
      if (Clock::now() < ReadDeadline()) {
        ArmReadTimer();  // moved later meanwhile
        return;
      }
      read_timed_out_ = true;
      MarkClosed(ReadDeadlineError());
    });
  }

  void OnRead(error_code ec) {
    if (!ec) {
      WsMessage msg;
      msg.binary = ws_->got_binary();
      msg.data = beast::buffers_to_string(read_buffer_.data());
      read_buffer_.clear();
      if (reader_.on_message) {
        OnEachMessage(std::move(msg));
        return;
      }
      reading_ = false;
      read_timer_.cancel();
      Reader reader = std::move(reader_);
      reader_ = Reader{};
      reader.promise->set_value(std::move(msg));
      return;
    }
    Error err = ClosedError();
    if (read_timed_out_) {
      err = ReadDeadlineError();
      deadline_told_ = true;
    } else if (ec == websocket::error::message_too_big) {
      err = Error(ErrorKind::kTooLarge, "websocket: read limit exceeded");
    } else if (ec == websocket::error::closed) {
      const auto& reason = ws_->reason();
      std::string text = "websocket: close " + std::to_string(reason.code);
      // The peer's text, quoted: it reaches logs.
      if (!reason.reason.empty()) text += " " + base::Quote(std::string(reason.reason.c_str()));
      err = Error(ErrorKind::kClosed, std::move(text));
    } else if (!closed_) {
      err = detail::TransportError("websocket read", ec);
    }
    EndRead(std::move(err));
  }

  // ReadEach: the message goes to the handler here, and the next read starts at once (unless the
  // reading is paused); the read deadline's timer stays armed.
  void OnEachMessage(WsMessage msg) {
    std::optional<Error> failed;
    try {
      reader_.on_message(std::move(msg));
    } catch (const std::exception& e) {
      failed = Error(std::string("websocket: message handler failed: ") + e.what());
    }
    if (failed || closed_) {
      EndRead(failed.value_or(ClosedReason()));
    } else if (paused_) {
      parked_ = true;  // ResumeReading reads on
    } else {
      ReadMore();
    }
  }

  // Why ReadEach's reading ends when the connection closed during a handler's turn: the read
  // deadline when its timer closed it (it may fire just as a message arrives).
  Error ClosedReason() const { return read_timed_out_ ? ReadDeadlineError() : ClosedError(); }

  // The read failed: the connection closes and the reader learns why.
  void EndRead(Error err) {
    reading_ = false;
    read_timer_.cancel();
    Reader reader = std::move(reader_);
    reader_ = Reader{};
    MarkClosed(err);
    reader.Fail(std::move(err));
  }

  static OpPtr DataOp(std::string data, bool binary, Clock::time_point deadline) {
    auto op = std::make_shared<WriteOp>();
    op->kind = OpKind::kData;
    op->binary = binary;
    op->data = std::move(data);
    op->deadline = deadline;
    return op;
  }

  // Runs fn on the I/O thread: at once when called there, else later.
  template <class F>
  void OnIoThread(F fn) {
    if (io_.running_in_this_thread()) {
      fn();
    } else {
      asio::post(io_, std::move(fn));
    }
  }

  // Hands the operation to the I/O thread. A caller that waits on the result cannot do so from the
  // I/O thread (it would wait for itself); one that does not is served there at once.
  PendingWrite Start(const OpPtr& op, bool waits = true) {
    PendingWrite pending = op->done.Pending();
    if (waits && io_.running_in_this_thread()) {
      op->done.Set(OwnThreadError());
    } else {
      OnIoThread([this, op] { Enqueue(op); });
    }
    return pending;
  }

  base::Status Submit(const OpPtr& op) { return Start(op).Wait(); }

  void Enqueue(const OpPtr& op) {
    if (closed_) {
      op->done.Set(ClosedError());
      return;
    }
    (op->kind == OpKind::kData ? data_queue_ : control_queue_).push_back(op);
    Pump();
    ArmWriteTimer();
  }

  void Pump() {
    if (closed_) return;
    if (!data_active_ && !data_queue_.empty()) {
      data_active_ = data_queue_.front();
      data_queue_.pop_front();
      ws_->binary(data_active_->binary);
      ws_->async_write(asio::buffer(data_active_->data),
                       [this, op = data_active_](error_code ec, size_t) { OnWritten(op, ec); });
    }
    if (!control_active_ && !control_queue_.empty()) {
      control_active_ = control_queue_.front();
      control_queue_.pop_front();
      auto handler = [this, op = control_active_](error_code ec) { OnWritten(op, ec); };
      if (control_active_->kind == OpKind::kPing) {
        ws_->async_ping(
            websocket::ping_data(control_active_->data.data(), control_active_->data.size()),
            std::move(handler));
      } else {
        ws_->async_close(websocket::close_code::normal, std::move(handler));
      }
    }
  }

  void OnWritten(const OpPtr& op, error_code ec) {
    (op->kind == OpKind::kData ? data_active_ : control_active_).reset();
    if (!ec) {
      if (op->kind == OpKind::kClose) MarkClosed(ClosedError());
      op->done.Set(base::Ok());
    } else {
      Error err = op->timed_out                    ? WriteDeadlineError()
                  : closed_                        ? ClosedError()
                  : ec == websocket::error::closed ? ClosedError()
                                                   : detail::TransportError("websocket write", ec);
      // A failed write leaves the stream unusable.
      MarkClosed(err);
      op->done.Set(std::move(err));
    }
    if (op->feed && !ec) FeedWritten(op->feed);
    Pump();
    ArmWriteTimer();
  }

  void FeedRead(const FeedPtr& f) {
#if !defined(_WIN32)
    if (f->done || f->reading || f->at_end || f->unwritten >= f->window) return;
    f->reading = true;
    f->socket->async_read_some(asio::buffer(f->buf), [this, f](error_code ec, size_t n) {
      f->reading = false;
      if (f->done) return;
      if (ec == asio::error::eof) {
        f->at_end = true;
        if (f->unwritten == 0) EndFeed(base::Ok());
        return;
      }
      if (ec) {
        EndFeed(closed_ ? ClosedError() : detail::TransportError("read tcp " + f->remote, ec));
        return;
      }
      if (auto st = f->on_read(n); !st.ok()) {
        EndFeed(std::move(st));
        return;
      }
      auto op = DataOp(std::string(f->buf.data(), n), true, Clock::time_point::max());
      op->feed = f;
      ++f->unwritten;
      Enqueue(op);
      FeedRead(f);
    });
#else
    (void)f;
#endif
  }

  void FeedWritten(const FeedPtr& f) {
    --f->unwritten;
    if (f->done) return;
    if (f->at_end && f->unwritten == 0) {
      EndFeed(base::Ok());
    } else {
      FeedRead(f);
    }
  }

  void EndFeed(base::Status st) {
    if (!feed_ || feed_->done) return;
    feed_->done = true;
#if !defined(_WIN32)
    error_code ignored;
    feed_->socket->close(ignored);
#endif
    // on_read stays until the feed goes: this may run inside it (a Close from the handler).
    auto on_end = std::move(feed_->on_end);
    feed_->on_end = nullptr;
    on_end(std::move(st));
  }

  void ArmWriteTimer() {
    Clock::time_point earliest = Clock::time_point::max();
    auto consider = [&](const OpPtr& op) {
      if (op && op->deadline < earliest) earliest = op->deadline;
    };
    consider(data_active_);
    consider(control_active_);
    for (const auto& op : data_queue_) consider(op);
    for (const auto& op : control_queue_) consider(op);
    if (closed_ || earliest == Clock::time_point::max()) {
      write_timer_.cancel();
      return;
    }
    write_timer_.expires_at(earliest);
    write_timer_.async_wait([this](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      OnWriteTimer();
    });
  }

  void OnWriteTimer() {
    const Clock::time_point now = Clock::now();
    for (auto* queue : {&data_queue_, &control_queue_}) {
      for (auto it = queue->begin(); it != queue->end();) {
        if ((*it)->deadline <= now) {
          (*it)->done.Set(WriteDeadlineError());
          it = queue->erase(it);
        } else {
          ++it;
        }
      }
    }
    bool cut = false;
    for (const OpPtr& op : {data_active_, control_active_}) {
      if (op && op->deadline <= now) {
        op->timed_out = true;
        cut = true;
      }
    }
    if (cut) MarkClosed(WriteDeadlineError());
    ArmWriteTimer();
  }

  void MarkClosed(const Error& why) {
    if (closed_) return;
    closed_ = true;
    EndFeed(why);
    detail::CloseSocket(ws_->next_layer().next_layer());
    read_timer_.cancel();
    write_timer_.cancel();
    for (auto* queue : {&data_queue_, &control_queue_}) {
      for (const auto& op : *queue) op->done.Set(ClosedError());
      queue->clear();
    }
    if (parked_) {  // a paused ReadEach has no read to fail: it ends here
      parked_ = false;
      EndRead(ClosedReason());
    }
  }

  // Declared first so it is destroyed last.
  std::unique_ptr<asio::io_context> ioc_;
  detail::IoExecutor io_;
  std::unique_ptr<detail::WsStream> ws_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  const std::string remote_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Any thread.
  std::atomic<Clock::rep> read_deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::mutex pong_mu_;
  std::function<void()> pong_handler_;

  // I/O thread only.
  bool closed_ = false;
  bool reading_ = false;
  bool read_timed_out_ = false;
  bool deadline_told_ = false;  // a read failed with the deadline
  bool paused_ = false;         // ReadEach reads no further message
  bool parked_ = false;         // ReadEach stopped reading while paused
  size_t read_limit_;           // 0: none
  beast::flat_buffer read_buffer_;
  Reader reader_;
  std::deque<OpPtr> data_queue_, control_queue_;
  OpPtr data_active_, control_active_;
  FeedPtr feed_;
};

// ---- WsAccess ----

std::unique_ptr<WsConnection> WsAccess::Adopt(std::unique_ptr<asio::io_context> ioc,
                                              std::unique_ptr<detail::WsStream> ws,
                                              std::string remote, size_t read_limit) {
  auto impl = std::make_shared<WsConnection::Impl>(std::move(ioc), std::move(ws), std::move(remote),
                                                   read_limit);
  impl->Start();
  return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

base::Status WsAccess::WriteRawBytes(WsConnection& conn, std::string bytes) {
  auto impl = conn.impl_;
  auto done = std::make_shared<std::promise<base::Status>>();
  auto future = done->get_future();
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::post(impl->io_, [impl, done, data] {
    asio::async_write(
        impl->ws_->next_layer(), asio::buffer(*data), [done, data](error_code ec, size_t) {
          done->set_value(ec ? base::Status(detail::TransportError("write", ec)) : base::Ok());
        });
  });
  return future.get();
}

std::function<void()> WsAccess::Closer(WsConnection& conn) {
  return [weak = std::weak_ptr<WsConnection::Impl>(conn.impl_)] {
    if (auto impl = weak.lock()) impl->Close();
  };
}

// ---- WsConnection ----

namespace {

base::Result<std::unique_ptr<WsConnection>> DialTls(const base::Context& ctx, const base::Url& url,
                                                    const WsDialOptions& options) {
  const std::string host = url.Hostname();
  const std::string port = url.Port().empty() ? "443" : url.Port();
  ZK_ASSIGN_OR_RETURN(auto ssl_ctx, detail::NewClientContext(options.tls));

  auto ioc = std::make_unique<asio::io_context>();
  auto ws = std::make_unique<detail::WsStream>(*ioc, *ssl_ctx);
  auto& socket = ws->next_layer().next_layer();
  std::string remote;
  {
    detail::tcp::resolver resolver(*ioc);
    detail::Driver driver(*ioc);
    driver.SetAbortAction([&] {
      resolver.cancel();
      detail::CloseSocket(socket);
    });
    if (options.handshake_timeout.count() > 0) {
      driver.SetDeadline(Clock::now() + options.handshake_timeout, Error::DeadlineExceeded());
    }
    driver.WatchContext(ctx);
    auto fail = [&](std::string_view op, const error_code& ec) -> Error {
      return detail::StepError(driver, ws->next_layer(), op, ec);
    };
    auto peer =
        detail::ConnectTls(driver, resolver, ws->next_layer(), host, port,
                           options.tls.server_name.empty() ? host : options.tls.server_name);
    if (!peer.ok()) return peer.error();
    remote = detail::EndpointText(*peer);
    error_code ec;

    ApplyStreamOptions(*ws, options.read_limit);
    ws->set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& req) {
          req.set(http::field::user_agent, "zelkaro");
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    websocket::response_type response;
    ec = driver.Run([&](detail::Done done) {
      ws->async_handshake(response, url.host, url.RequestTarget(), done);
    });
    if (ec == websocket::error::upgrade_declined && !driver.Aborted()) {
      detail::CloseSocket(socket);
      int status = static_cast<int>(response.result_int());
      Error e(ErrorKind::kHttpStatus,
              "websocket: bad handshake (HTTP " + std::to_string(status) + ")");
      e.SetField("status", std::to_string(status));
      return e;
    }
    if (ec) return fail("websocket handshake", ec);
  }
  return WsAccess::Adopt(std::move(ioc), std::move(ws), std::move(remote), options.read_limit);
}

}  // namespace

base::Result<std::unique_ptr<WsConnection>> WsConnection::Dial(const base::Context& ctx,
                                                               const std::string& wss_url,
                                                               const WsDialOptions& options) {
  auto parsed = base::ParseUrl(wss_url);
  if (!parsed.ok()) return parsed.error();
  const base::Url& url = *parsed;
  // The label leaves out the query, which may carry tokens.
  const std::string label = "websocket dial " + url.scheme + "://" + url.host + url.EscapedPath();
  if (url.scheme != "wss") {
    return Error(ErrorKind::kInvalidInput,
                 label + ": unsupported URL scheme " + base::Quote(url.scheme));
  }
  if (url.Hostname().empty()) return Error(ErrorKind::kInvalidInput, label + ": no host in URL");
  if (auto err = ctx.Err()) return Error::Wrap(label, *err);
  try {
    auto conn = DialTls(ctx, url, options);
    if (!conn.ok()) return Error::Wrap(label, conn.error());
    return conn;
  } catch (const std::exception& e) {
    return Error(label + ": " + e.what());
  }
}

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

base::Result<WsMessage> WsConnection::Read() { return impl_->Read(); }
void WsConnection::SetReadDeadline(Clock::time_point deadline) { impl_->SetReadDeadline(deadline); }
void WsConnection::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }
void WsConnection::SetPongHandler(std::function<void()> handler) {
  impl_->SetPongHandler(std::move(handler));
}
base::Status WsConnection::WriteText(std::string data, std::chrono::milliseconds timeout) {
  return impl_->Write(std::move(data), false, timeout);
}
base::Status WsConnection::WriteBinary(std::string data, std::chrono::milliseconds timeout) {
  return impl_->Write(std::move(data), true, timeout);
}
PendingWrite WsConnection::QueueBinary(std::string data) {
  return impl_->Queue(std::move(data), true);
}
PendingWrite WsConnection::QueueText(std::string data) {
  return impl_->Queue(std::move(data), false);
}
PendingWrite WsConnection::QueueBinaryBatch(std::vector<std::string> messages) {
  return impl_->QueueMany(std::move(messages));
}
#if !defined(_WIN32)
void WsConnection::FeedFrom(TcpConnection& tcp, size_t chunk, size_t window,
                            std::function<base::Status(size_t)> on_read,
                            std::function<void(base::Status)> on_end) {
  impl_->FeedFrom(tcp, chunk, window, std::move(on_read), std::move(on_end));
}
#endif
void WsConnection::PauseReading() { impl_->PauseReading(); }
void WsConnection::ResumeReading() { impl_->ResumeReading(); }
void WsConnection::ReadEach(std::function<void(WsMessage)> on_message,
                            std::function<void(base::Error)> on_end) {
  impl_->ReadEach(std::move(on_message), std::move(on_end));
}
base::Status WsConnection::Ping(std::chrono::milliseconds write_timeout, std::string_view payload) {
  return impl_->Ping(write_timeout, payload);
}
void WsConnection::Close() { impl_->Close(); }
base::Status WsConnection::CloseGracefully(std::chrono::milliseconds timeout) {
  return impl_->CloseGracefully(timeout);
}
const std::string& WsConnection::RemoteAddress() const { return impl_->remote(); }

}  // namespace zelkaro::net
