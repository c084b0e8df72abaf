#include <windows.h>
// wincrypt.h needs windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include "base/encoding.h"
#include "platform/protect.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {
constexpr DWORD kLocalMachine = 0x4;  // CRYPTPROTECT_LOCAL_MACHINE

DATA_BLOB Blob(std::string_view data) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(data.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return b;
}

// Copies the system's output into a string owned by the caller and releases the system's buffer.
std::string Take(DATA_BLOB& out) {
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return copy;
}
}  // namespace

const char* ProtectionScheme() { return "windows_dpapi"; }

Result<std::string> ProtectData(std::string_view plain) {
  DATA_BLOB in = Blob(plain), out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kLocalMachine, &out)) {
    return win::LastError("CryptProtectData");
  }
  return Take(out);
}

Result<std::string> UnprotectData(std::string_view blob) {
  DATA_BLOB in = Blob(blob), out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    // A blob of another machine or a damaged one: kInvalidInput, with the system's error kept.
    Error cause = win::LastError("CryptUnprotectData");
    return Error::WithCause("protected data does not open with this machine's key: " + cause.Text(),
                            cause, ErrorKind::kInvalidInput);
  }
  return Take(out);
}

}  // namespace zelkaro::platform
