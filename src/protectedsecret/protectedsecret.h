// Secret material at rest, bound to this machine. A protected file holds exactly the blob the
// platform's protection produced for the plaintext; an empty plaintext is an empty file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::protectedsecret {

// The protected blob of plain (empty for an empty plaintext).
base::Result<std::string> Protect(std::string_view plain);
// Protects plain and replaces the file at path with the blob whole or not at all (a flushed
// sibling file of mode 0600 renamed over it), so a crash never leaves a cut key file. The
// parent directory is made private (platform::fs::EnsurePrivateDir).
base::Status Write(const std::string& path, std::string_view plain);
// Reads and unprotects the file. File errors come back unchanged (a missing file is a
// not-exist error); a file that does not unprotect gives the protection's error, with its kind
// (kInvalidInput for a damaged or foreign blob), after the file's path.
base::Result<std::string> Read(const std::string& path);

}  // namespace zelkaro::protectedsecret
