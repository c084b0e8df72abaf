// Secret material at rest, bound to this machine. A protected file holds exactly the blob the
// platform's protection produced for the plaintext; an empty plaintext is an empty file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::protectedsecret {

// The protected blob of plain (empty for an empty plaintext).
base::Result<std::string> Protect(std::string_view plain);
// Protects plain and writes the blob to path in place (mode 0600) and flushes it, creating
// missing parent directories with mode 0700. Not atomic: callers that need all-or-nothing
// replacement call Protect and replace the file themselves.
base::Status Write(const std::string& path, std::string_view plain);
// Reads and unprotects the file. File errors come back unchanged (a missing file is a
// not-exist error); a file that does not unprotect gives the protection's error.
base::Result<std::string> Read(const std::string& path);

}  // namespace zelkaro::protectedsecret
