// Sealed credential envelopes in their transport form, opened with a fixed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credentialcrypto/credentialcrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro::credentialcrypto;
  static const PrivateKey* key = [] {
    auto k = PrivateKey::FromRaw(std::string(32, '\x2a'));
    return new PrivateKey(std::move(*k));
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Envelope env;
  (void)Decode(text, &env);
  (void)DecryptWithKey(key, env);
  return 0;
}
