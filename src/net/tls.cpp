// TLS contexts for clients and the server, peer certificates and transport error texts.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "net/detail.h"
#include "pki/ossl.h"
#include "pki/pem.h"

namespace zelkaro::net {

ClientIdentity::~ClientIdentity() { base::Wipe(private_key_pem); }

int CountPemCertificates(std::string_view pem) {
  int n = 0;
  for (const auto& block : pki::DecodePemBlocks(pem)) {
    if (block.type == "CERTIFICATE" && pki::ossl::CertificateFromDer(block.bytes)) ++n;
  }
  ERR_clear_error();
  return n;
}

namespace detail {
namespace {

using base::Error;
using base::ErrorKind;

Error TlsConfigError(std::string text) { return Error(ErrorKind::kInvalidInput, std::move(text)); }

// Adds every parsable certificate of pem to store; returns how many were added.
int AddAnchors(X509_STORE* store, std::string_view pem) {
  int n = 0;
  for (const auto& block : pki::DecodePemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    pki::ossl::X509Ptr cert = pki::ossl::CertificateFromDer(block.bytes);
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++n;
  }
  ERR_clear_error();
  return n;
}

// Loads a certificate chain (leaf first) and its private key into ctx.
base::Status UseCertificateAndKey(SSL_CTX* ctx, std::string_view chain_pem,
                                  std::string_view key_pem, std::string_view what) {
  bool leaf = true;
  for (const auto& block : pki::DecodePemBlocks(chain_pem)) {
    if (block.type != "CERTIFICATE") continue;
    pki::ossl::X509Ptr cert = pki::ossl::CertificateFromDer(block.bytes);
    if (!cert) {
      ERR_clear_error();
      return TlsConfigError(std::string(what) + ": invalid certificate in chain");
    }
    int rc = leaf ? SSL_CTX_use_certificate(ctx, cert.get())
                  : static_cast<int>(SSL_CTX_add1_chain_cert(ctx, cert.get()));
    if (rc != 1)
      return pki::ossl::Fail(std::string(what) + ": certificate", ErrorKind::kInvalidInput);
    leaf = false;
  }
  if (leaf) return TlsConfigError(std::string(what) + ": no certificate in chain");

  pki::ossl::BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return pki::ossl::Fail(std::string(what) + ": private key");
  // No pass phrase: without a callback OpenSSL would prompt on the terminal for one.
  auto no_passphrase = [](char*, int, int, void*) -> int { return 0; };
  pki::ossl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return TlsConfigError(std::string(what) + ": invalid private key");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return TlsConfigError(std::string(what) + ": private key does not match certificate");
  }
  return base::Ok();
}

void CommonSettings(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> NewClientContext(const TlsClientConfig& config) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    CommonSettings(native);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    if (AddAnchors(store, config.ca_pem) == 0) {
      return TlsConfigError("tls: no CA certificate to trust");
    }
    // Every configured certificate is an anchor, also an intermediate.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    if (config.client) {
      ZK_RETURN_IF_ERROR(UseCertificateAndKey(native, config.client->certificate_chain_pem,
                                              config.client->private_key_pem,
                                              "tls client identity"));
    }
    return ctx;
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Error(std::string("tls: ") + e.what());
  }
}

base::Status ConfigureClientSsl(SSL* ssl, const std::string& server_name) {
  std::string name = server_name;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return TlsConfigError("tls: no server name to verify");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return pki::ossl::Fail("tls: server address", ErrorKind::kInvalidInput);
    }
    return base::Ok();
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return pki::ossl::Fail("tls: server name", ErrorKind::kInvalidInput);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<ssl::context>> NewServerContext(std::string_view chain_pem,
                                                             std::string_view key_pem,
                                                             std::string_view client_ca_pem,
                                                             ClientCertPolicy policy) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    CommonSettings(native);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    static const unsigned char kSessionContext[] = "zelkaro";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof(kSessionContext) - 1);
    ZK_RETURN_IF_ERROR(UseCertificateAndKey(native, chain_pem, key_pem, "tls server identity"));
    if (policy != ClientCertPolicy::kNone) {
      X509_STORE* store = SSL_CTX_get_cert_store(native);
      if (AddAnchors(store, client_ca_pem) == 0) {
        return TlsConfigError("tls: no client CA certificate to trust");
      }
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (const auto& block : pki::DecodePemBlocks(client_ca_pem)) {
        if (block.type != "CERTIFICATE") continue;
        pki::ossl::X509Ptr cert = pki::ossl::CertificateFromDer(block.bytes);
        if (!cert) continue;
        X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert.get()));
        if (n != nullptr && sk_X509_NAME_push(names, n) <= 0) X509_NAME_free(n);
      }
      SSL_CTX_set_client_CA_list(native, names);
      int mode = SSL_VERIFY_PEER;
      if (policy == ClientCertPolicy::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(native, mode, nullptr);
    }
    ERR_clear_error();
    return ctx;
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Error(std::string("tls: ") + e.what());
  }
}

std::string VerifiedPeerCertificateDer(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return {};
  std::string der = pki::ossl::ToDer<X509>(peer, i2d_X509);
  ERR_clear_error();
  return der;
}

Error TransportError(std::string_view op, const error_code& ec, SSL* ssl) {
  std::string text(op);
  text += ": ";
  ErrorKind kind = ErrorKind::kSystem;
  int sys = 0;
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
    text += "unexpected EOF";
    kind = ErrorKind::kClosed;
  } else if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    text += reason != nullptr ? reason : LowerFirst(ec.message());
    if (ssl != nullptr) {
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        text += " (";
        text += X509_verify_cert_error_string(vr);
        text += ")";
      }
    }
    kind = ErrorKind::kGeneric;
  } else if (ec.category() == boost::system::system_category()) {
    text += LowerFirst(ec.message());
    kind = base::KindFromSystemCode(ec.value());
    sys = ec.value();
  } else {
    text += LowerFirst(ec.message());
  }
  ERR_clear_error();
  Error e(kind, std::move(text));
  if (sys != 0) e.SetSysCode(sys);
  return e;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

bool IsIpLiteral(const std::string& text) {
  error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

void CloseSocket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace detail
}  // namespace zelkaro::net
