#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include "net/detail.h"

namespace zelkaro::net::detail {

struct Driver::State {
  std::mutex mu;
  bool active = true;                 // false once the Driver is gone
  std::optional<base::Error> reason;  // set on the io_context's thread
  std::function<void()> action;
  uint64_t deadline_generation = 0;

  // On the io_context's thread.
  void Abort(base::Error why) {
    std::function<void()> run;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!active) return;
      if (!reason) reason = std::move(why);
      run = action;
    }
    if (run) run();
  }
};

Driver::Driver(asio::io_context& ioc) : ioc_(ioc), st_(std::make_shared<State>()), timer_(ioc) {}

Driver::~Driver() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->active = false;
    st_->action = nullptr;
  }
  if (ctx_) ctx_->RemoveCallback(callback_);
  timer_.cancel();
}

void Driver::SetAbortAction(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->action = std::move(action);
}

void Driver::SetDeadline(std::optional<Clock::time_point> at, base::Error reason) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    gen = ++st_->deadline_generation;
  }
  timer_.cancel();
  if (!at) return;
  timer_.expires_at(*at);
  timer_.async_wait([st = st_, gen, reason = std::move(reason)](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (gen != st->deadline_generation) return;  // replaced by a later deadline
    }
    st->Abort(reason);
  });
}

void Driver::WatchContext(const base::Context& ctx) {
  if (ctx_) ctx_->RemoveCallback(callback_);
  ctx_ = ctx;
  auto abort = RemoteAborter();
  callback_ = ctx.OnDone([abort, ctx] { abort(ctx.Err().value_or(base::Error::Canceled())); });
}

std::function<void(base::Error)> Driver::RemoteAborter() {
  return [st = st_, ioc = &ioc_](base::Error reason) {
    std::lock_guard<std::mutex> lock(st->mu);
    // While the Driver lives its io_context does too, so posting is safe under the lock.
    if (!st->active) return;
    asio::post(*ioc, [st, reason = std::move(reason)]() mutable { st->Abort(std::move(reason)); });
  };
}

bool Driver::Aborted() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->reason.has_value();
}

std::optional<base::Error> Driver::AbortReason() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->reason;
}

void Driver::Poll() {
  if (ioc_.stopped()) ioc_.restart();
  ioc_.poll();
}

DirectReader::DirectReader(Driver& driver, TlsStream& stream) : driver_(driver), stream_(stream) {
  error_code ignored;
  stream_.next_layer().non_blocking(true, ignored);
}

bool DirectReader::Ready(error_code& ec) {
  // A deadline or a cancellation is noticed within 16 reads (at most 256 KiB of records).
  if (++reads_ % 16 == 0) driver_.Poll();
  if (driver_.Aborted()) {
    ec = asio::error::operation_aborted;
    return false;
  }
  return true;
}

error_code DirectReader::Wait() {
  return driver_.Run(
      [&](Done done) { stream_.next_layer().async_wait(tcp::socket::wait_read, done); });
}

base::Error StepError(Driver& driver, TlsStream& stream, std::string_view op,
                      const error_code& ec) {
  CloseSocket(stream.next_layer());
  if (auto reason = driver.AbortReason()) return *reason;
  return TransportError(op, ec, stream.native_handle());
}

base::Result<tcp::endpoint> ConnectTls(Driver& driver, tcp::resolver& resolver, TlsStream& stream,
                                       const std::string& host, const std::string& port,
                                       const std::string& server_name) {
  tcp::resolver::results_type endpoints;
  error_code ec = driver.Run([&](Done done) {
    resolver.async_resolve(host, port, [&, done](error_code e, auto results) {
      endpoints = std::move(results);
      done(e);
    });
  });
  if (ec) return StepError(driver, stream, "lookup " + host, ec);

  tcp::endpoint peer;
  ec = driver.Run([&](Done done) {
    asio::async_connect(stream.next_layer(), endpoints, [&, done](error_code e, tcp::endpoint ep) {
      peer = ep;
      done(e);
    });
  });
  if (ec) return StepError(driver, stream, "dial tcp " + JoinHostPort(host, port), ec);
  // Small messages (a keystroke through a tunnel, a job's answer) go out at once, not after the
  // peer's delayed acknowledgement of the previous one.
  error_code ignored;
  stream.next_layer().set_option(tcp::no_delay(true), ignored);

  ZK_RETURN_IF_ERROR(ConfigureClientSsl(stream.native_handle(), server_name));
  ec = driver.Run([&](Done done) { stream.async_handshake(ssl::stream_base::client, done); });
  if (ec) return StepError(driver, stream, "tls handshake", ec);
  return peer;
}

}  // namespace zelkaro::net::detail
