// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::base {

// Returns ciphertext followed by the tag.
Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12,
                               std::string_view plaintext, std::string_view aad = {});
// Opens ciphertext||tag; an authentication failure is kind kPermission with the text
// "message authentication failed".
Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12,
                               std::string_view sealed, std::string_view aad = {});

}  // namespace zelkaro::base
