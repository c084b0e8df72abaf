#include "net/testing.h"

#include <chrono>

#include "pki/pem.h"

namespace zelkaro::net::testing {

base::Result<TestCa> TestCa::Create(const std::string& cn) {
  TestCa ca;
  ZK_ASSIGN_OR_RETURN(ca.key_, pki::PrivateKey::GenerateP256());
  base::Time now = base::Time::Now();
  ZK_ASSIGN_OR_RETURN(ca.ca_pem_,
                      pki::CreateCaCertificatePem(ca.key_, cn, now.Add(-std::chrono::hours(1)),
                                                  now.Add(std::chrono::hours(24))));
  return ca;
}

base::Result<IssuedCert> TestCa::Issue(pki::IssueOptions options) const {
  base::Time now = base::Time::Now();
  if (options.not_before.IsZero()) options.not_before = now.Add(-std::chrono::hours(1));
  if (options.not_after.IsZero()) options.not_after = now.Add(std::chrono::hours(24));
  ZK_ASSIGN_OR_RETURN(auto key, pki::PrivateKey::GenerateP256());
  IssuedCert out;
  ZK_ASSIGN_OR_RETURN(out.cert_pem,
                      pki::IssueCertificatePem(ca_pem_, key_, key.PublicKeyDer(), options));
  ZK_ASSIGN_OR_RETURN(out.key_pem, key.ToPkcs8Pem());
  out.der = pki::DecodePemBlock(out.cert_pem)->bytes;
  return out;
}

base::Result<IssuedCert> TestCa::IssueServer(std::vector<std::string> dns,
                                             std::vector<std::string> ips) const {
  pki::IssueOptions options;
  options.common_name = dns.empty() ? "server" : dns[0];
  options.dns_names = std::move(dns);
  options.ip_addresses = std::move(ips);
  options.server_auth = true;
  return Issue(std::move(options));
}

base::Result<IssuedCert> TestCa::IssueClient(const std::string& cn,
                                             std::vector<std::string> uris) const {
  pki::IssueOptions options;
  options.common_name = cn;
  options.uris = std::move(uris);
  options.client_auth = true;
  return Issue(std::move(options));
}

}  // namespace zelkaro::net::testing
