// A synchronous HTTPS client: one request per connection, no proxy, private trust anchors.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/tls.h"

namespace zelkaro::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "https://host[:port]/path?query"; IPv6 literals in brackets; port 443
  Headers headers;  // sent as given (Host and Content-Length are set by the client)
  std::string body;
  // When set, sent instead of body without being copied (a large upload); it must outlive the
  // call.
  const std::string* body_ref = nullptr;
  // One time-out for resolve, connect, TLS handshake, writing the request and reading the
  // answer; zero means none (the context still applies).
  std::chrono::milliseconds timeout{20000};
  // When above zero, each step (connecting, the handshake, writing the request, each read of the
  // answer) must make progress within this time, else the exchange fails with kDeadlineExceeded
  // "no progress for <time>". For transfers without an overall time-out.
  std::chrono::milliseconds idle_timeout{0};
  // At most this many body bytes are read; more sets HttpResponse::truncated (not an error).
  size_t max_response_bytes = 131072;
  // When set, body bytes are handed to the sink as they arrive instead of being collected in
  // HttpResponse::body; an error from the sink ends the exchange with that error.
  std::function<base::Status(std::string_view)> body_sink;
  // When set, runs once the answer's status and headers are read, before any body byte is
  // handed on; an error from it ends the exchange with that error.
  std::function<base::Status(int status)> on_response;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body was longer than max_response_bytes

  // The first value of a header (name compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

// An HTTP status with its reason phrase ("502 Bad Gateway"); the number alone when unknown.
std::string StatusText(int status);

// Sends one request over a new TLS connection and reads the answer. The TLS name checked is
// tls.server_name (which may differ from the URL's host). Errors carry the method and the URL
// without its query ("POST https://host:8443/v1/renew: tls handshake: certificate verify
// failed (Hostname mismatch)"). Kinds: kDeadlineExceeded when the time-out or the context's
// deadline passed, kCanceled when the context was cancelled, kInvalidInput for a bad URL or
// TLS settings, kClosed for a connection cut short, otherwise the system error's kind or
// kGeneric for TLS failures. Any HTTP status is a response, not an error.
base::Result<HttpResponse> HttpsDo(const base::Context& ctx, const TlsClientConfig& tls,
                                   const HttpRequest& request);

}  // namespace zelkaro::net
