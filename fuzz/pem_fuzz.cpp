// PEM text from the broker and from files: blocks, certificates, requests and private keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pki/key.h"
#include "pki/pem.h"
#include "pki/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro::pki;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const PemBlock& block : DecodePemBlocks(text)) {
    // A block writes back to PEM that decodes to the same block.
    auto again = DecodePemBlock(EncodePem(block.type, block.bytes));
    if (!again || again->type != block.type || again->bytes != block.bytes) __builtin_trap();
    (void)ParseCertificateDer(block.bytes);
  }
  (void)ParseCertificatesPem(text);
  (void)ParseCsrPem(text);
  (void)PrivateKey::FromPem(text, false);
  return 0;
}
