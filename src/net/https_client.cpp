#include "net/https_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "net/detail.h"

namespace zelkaro::net {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

std::string StatusText(int status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

namespace {

namespace http = boost::beast::http;
using base::Error;
using base::ErrorKind;
using detail::Clock;
using detail::error_code;

constexpr size_t kChunk = 1024 * 1024;
constexpr size_t kHeaderLimit = 64 * 1024;

base::Result<HttpResponse> Exchange(const base::Context& ctx, const TlsClientConfig& tls,
                                    const HttpRequest& request, const base::Url& url) {
  const std::string host = url.Hostname();
  const std::string port = url.Port().empty() ? "443" : url.Port();
  ZK_ASSIGN_OR_RETURN(auto ssl_ctx, detail::NewClientContext(tls));

  detail::asio::io_context ioc;
  detail::TlsStream stream(ioc, *ssl_ctx);
  detail::tcp::resolver resolver(ioc);
  detail::Driver driver(ioc);
  driver.SetAbortAction([&] {
    resolver.cancel();
    detail::CloseSocket(stream.next_layer());
  });
  std::optional<Clock::time_point> overall;
  if (request.timeout.count() > 0) overall = Clock::now() + request.timeout;
  // Before each step: the overall deadline, or the end of the idle time when that comes first.
  auto arm = [&] {
    if (request.idle_timeout.count() > 0) {
      const Clock::time_point idle_end = Clock::now() + request.idle_timeout;
      if (!overall || idle_end < *overall) {
        driver.SetDeadline(idle_end,
                           Error(ErrorKind::kDeadlineExceeded,
                                 "no progress for " +
                                     base::FormatDuration(
                                         std::chrono::nanoseconds(request.idle_timeout).count())));
        return;
      }
    }
    if (overall) driver.SetDeadline(overall, Error::DeadlineExceeded());
  };
  arm();
  driver.WatchContext(ctx);

  auto fail = [&](std::string_view op, const error_code& ec) -> Error {
    return detail::StepError(driver, stream, op, ec);
  };
  auto connected = detail::ConnectTls(driver, resolver, stream, host, port,
                                      tls.server_name.empty() ? host : tls.server_name);
  if (!connected.ok()) return connected.error();
  error_code ec;

  http::request<http::span_body<const char>> req;
  http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    req.method_string(request.method);
  } else {
    req.method(verb);
  }
  req.target(url.RequestTarget());
  req.version(11);
  req.set(http::field::host, url.host);
  req.set(http::field::user_agent, "zelkaro");
  for (const auto& [name, value] : request.headers) {
    if (base::EqualFold(name, "host")) {
      req.set(http::field::host, value);
    } else if (!base::EqualFold(name, "content-length")) {
      req.insert(name, value);
    }
  }
  const std::string& body = request.body_ref != nullptr ? *request.body_ref : request.body;
  req.body() = {body.data(), body.size()};
  req.keep_alive(false);
  req.prepare_payload();
  arm();
  ec = driver.Run([&](detail::Done done) { http::async_write(stream, req, done); });
  if (ec) return fail("write request", ec);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(kHeaderLimit);
  if (verb == http::verb::head) parser.skip(true);
  detail::DirectReader reader(driver, stream);
  arm();
  http::read_header(reader, buffer, parser, ec);
  if (ec) return fail("read response", ec);

  HttpResponse response;
  response.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  if (request.on_response) {
    if (base::Status st = request.on_response(response.status); !st.ok()) {
      detail::CloseSocket(stream.next_layer());
      return std::move(st).error();
    }
  }
  std::vector<char> chunk(kChunk);
  size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    arm();
    http::read(reader, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == detail::ssl::error::stream_truncated && parser.need_eof()) {
      // The server closed without a TLS close_notify; the body ends at the close.
      error_code ignored;
      parser.put_eof(ignored);
      ec = {};
    }
    if (ec) return fail("read response body", ec);
    size_t n = chunk.size() - parser.get().body().size;
    if (n == 0) continue;
    size_t take = std::min(n, request.max_response_bytes - total);
    if (take > 0) {
      std::string_view piece(chunk.data(), take);
      if (request.body_sink) {
        base::Status st = request.body_sink(piece);
        if (!st.ok()) {
          detail::CloseSocket(stream.next_layer());
          return std::move(st).error();
        }
      } else {
        response.body.append(piece);
      }
      total += take;
    }
    if (take < n) {
      response.truncated = true;
      break;
    }
  }
  detail::CloseSocket(stream.next_layer());
  return response;
}

}  // namespace

base::Result<HttpResponse> HttpsDo(const base::Context& ctx, const TlsClientConfig& tls,
                                   const HttpRequest& request) {
  auto parsed = base::ParseUrl(request.url);
  if (!parsed.ok()) return parsed.error();
  const base::Url& url = *parsed;
  // The label leaves out the query, which may carry tokens.
  const std::string label =
      request.method + " " + url.scheme + "://" + url.host + url.EscapedPath();
  if (url.scheme != "https") {
    return Error(ErrorKind::kInvalidInput,
                 label + ": unsupported protocol scheme " + base::Quote(url.scheme));
  }
  if (url.Hostname().empty()) return Error(ErrorKind::kInvalidInput, label + ": no host in URL");
  if (auto err = ctx.Err()) return Error::Wrap(label, *err);
  try {
    auto result = Exchange(ctx, tls, request, url);
    if (!result.ok()) return Error::Wrap(label, result.error());
    return result;
  } catch (const std::exception& e) {
    return Error(label + ": " + e.what());
  }
}

}  // namespace zelkaro::net
