#include "admin_client.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "material.h"
#include "platform/fs.h"

namespace zelkaro::devbroker {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;

namespace {
constexpr size_t kMaxAdminResponse = 256 << 20;
}  // namespace

base::Result<AdminClient> AdminClient::Open(const std::string& dir) {
  AdminClient c;
  const std::string serve_file = fs::Join(dir, kServeFile);
  auto text = fs::ReadFile(serve_file);
  if (!text.ok()) {
    if (text.error().Is(base::ErrorKind::kNotExist)) {
      return Error("no running broker for " + dir + " (" + serve_file + " is missing)");
    }
    return text.error();
  }
  auto info = json::Parse(*text);
  if (!info.ok() || !info->is_object() || !(*info)["admin"].is_string()) {
    return Error(serve_file + ": no admin address");
  }
  c.address_ = (*info)["admin"].get<std::string>();
  ZK_ASSIGN_OR_RETURN(c.tls_.ca_pem, fs::ReadFile(fs::Join(dir, kCaCertFile)));
  c.tls_.server_name = "localhost";
  ZK_ASSIGN_OR_RETURN(c.token_, ReadAdminToken(dir));
  return c;
}

AdminClient::~AdminClient() { base::Wipe(token_); }

base::Result<net::HttpResponse> AdminClient::Call(const std::string& method,
                                                  const std::string& path, const json::Json& body,
                                                  std::chrono::seconds timeout,
                                                  std::vector<int> expected) const {
  net::HttpRequest req;
  req.method = method;
  req.url = "https://" + address_ + path;
  req.headers = {{"Authorization", "Bearer " + token_}};
  if (!body.is_null()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::Dump(body);
  }
  req.timeout = timeout;
  req.max_response_bytes = kMaxAdminResponse;
  auto res = net::HttpsDo(base::Context::Background(), tls_, req);
  base::Wipe(req.headers[0].second);
  if (!res.ok()) return res.error();
  for (int status : expected) {
    if (res->status == status) return res;
  }
  std::string detail = base::TrimSpace(res->body);
  if (auto parsed = json::Parse(res->body);
      parsed.ok() && parsed->is_object() && (*parsed)["error"].is_string()) {
    detail = (*parsed)["error"].get<std::string>();
  }
  return Error(method + " " + path + ": HTTP " + std::to_string(res->status) +
               (detail.empty() ? "" : ": " + detail));
}

base::Result<std::unique_ptr<net::WsConnection>> AdminClient::Dial(const base::Context& ctx,
                                                                   const std::string& path) const {
  net::WsDialOptions o;
  o.tls = tls_;
  o.headers = {{"Authorization", "Bearer " + token_}};
  auto conn = net::WsConnection::Dial(ctx, "wss://" + address_ + path, o);
  base::Wipe(o.headers[0].second);
  return conn;
}

}  // namespace zelkaro::devbroker
