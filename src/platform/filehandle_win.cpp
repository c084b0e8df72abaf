#include <windows.h>

#include <algorithm>

#include "platform/filehandle.h"
#include "platform/win_util.h"

namespace zelkaro::platform::fs {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using win::LastError;
using win::Wide;

namespace {
Error ClosedError(const std::string& path) {
  return Error(ErrorKind::kClosed, "file " + path + " is closed");
}
HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

Result<std::unique_ptr<AppendOnlyFile>> AppendOnlyFile::Open(const std::string& path,
                                                             Access /*access*/) {
  // Shared for reading, writing and deletion, so readers and log rotation are not locked out.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(path, reinterpret_cast<intptr_t>(h)));
}

AppendOnlyFile::~AppendOnlyFile() {
  if (handle_ != -1) ::CloseHandle(H(handle_));
}

Result<int64_t> AppendOnlyFile::Size() const {
  if (handle_ == -1) return ClosedError(path_);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(H(handle_), &size)) return LastError("stat", path_);
  return static_cast<int64_t>(size.QuadPart);
}

Result<size_t> AppendOnlyFile::Write(std::string_view data) {
  if (handle_ == -1) return ClosedError(path_);
  size_t off = 0;
  while (off < data.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    if (!::WriteFile(H(handle_), data.data() + off, chunk, &written, nullptr)) {
      return LastError("write", path_);
    }
    off += written;
  }
  return off;
}

Status AppendOnlyFile::Sync() {
  if (handle_ == -1) return ClosedError(path_);
  if (!::FlushFileBuffers(H(handle_))) return LastError("sync", path_);
  return base::Ok();
}

Status AppendOnlyFile::Close() {
  if (handle_ == -1) return ClosedError(path_);
  HANDLE h = H(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return LastError("close", path_);
  return base::Ok();
}

Status CreateNewFile(const std::string& path, Access /*access*/) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("create", path);
  ::CloseHandle(h);
  return base::Ok();
}

}  // namespace zelkaro::platform::fs
