// Test helpers: a private CA that issues server and client certificates for TLS over loopback.
// Linked by test binaries only (target zelkaro::net_testing).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "pki/key.h"
#include "pki/x509.h"

namespace zelkaro::net::testing {

struct IssuedCert {
  std::string cert_pem;  // the leaf alone
  std::string key_pem;   // PKCS#8 "PRIVATE KEY"
  std::string der;       // the leaf's DER
};

class TestCa {
 public:
  // A new P-256 CA valid from an hour ago for a day.
  static base::Result<TestCa> Create(const std::string& cn = "Zelkaro Test CA");

  const std::string& ca_pem() const { return ca_pem_; }
  const pki::PrivateKey& key() const { return key_; }

  // A new key and a certificate for it with these options (validity defaults to an hour ago
  // until a day ahead when left zero).
  base::Result<IssuedCert> Issue(pki::IssueOptions options) const;
  // serverAuth, DNS "localhost", IPs 127.0.0.1 and ::1 unless other names are given.
  base::Result<IssuedCert> IssueServer(std::vector<std::string> dns = {"localhost"},
                                       std::vector<std::string> ips = {"127.0.0.1", "::1"}) const;
  // clientAuth with the common name and optional URI names.
  base::Result<IssuedCert> IssueClient(const std::string& cn,
                                       std::vector<std::string> uris = {}) const;

 private:
  std::string ca_pem_;
  pki::PrivateKey key_;
};

}  // namespace zelkaro::net::testing
