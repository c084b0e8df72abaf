// Machine-bound protection of secret bytes at rest. Windows: the data-protection API in machine
// scope. Linux: AES-256-GCM under a machine key kept in a file only root can read (0600 in a
// 0700 directory outside the state directory). The key file's location is a setting: the
// environment variable ZELKARO_MACHINE_KEY_FILE, else the build's default
// (/etc/brackwell/zelkaro/machine-key/machine.key). The key is created on first use.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::platform {

// The name of the scheme, as the start-up log reports it.
const char* ProtectionScheme();

// An opaque blob; two protections of one plaintext differ.
base::Result<std::string> ProtectData(std::string_view plain);
// The plaintext of a blob made on this machine. Foreign or damaged blobs, and any blob once the
// machine key is gone, fail with kInvalidInput; other failures (the key unreadable for now) with
// another kind, never a not-exist error.
base::Result<std::string> UnprotectData(std::string_view blob);

}  // namespace zelkaro::platform
