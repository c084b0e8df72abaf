#include <windows.h>
// Our functions of the same names, not the API macros.
#undef ReplaceFile

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/win_util.h"

namespace zelkaro::platform::fs {

using base::Error;
using base::Result;
using base::Status;
using win::Handle;
using win::LastError;
using win::Utf8;
using win::Wide;

// On Windows every access intent leaves the new file or directory with the access-control list
// it inherits from its parent: the state directory's list, set at installation, is the barrier.
// The executable intents are the same as their plain counterparts (running is a matter of the
// file name there, not of a permission bit).

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &written, nullptr)) {
      return LastError("write", path);
    }
    off += written;
  }
  return base::Ok();
}

Status WriteWith(const std::string& path, std::string_view data, DWORD disposition, bool sync,
                 bool append) {
  DWORD access = append ? FILE_APPEND_DATA : GENERIC_WRITE;
  Handle h(::CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastError("open", path);
  ZK_RETURN_IF_ERROR(WriteAll(h.get(), data, path));
  if (sync && !::FlushFileBuffers(h.get())) return LastError("sync", path);
  if (!::CloseHandle(h.release())) return LastError("close", path);
  return base::Ok();
}

Result<WIN32_FILE_ATTRIBUTE_DATA> Attributes(const std::string& path, const char* op) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return LastError(op, path);
  }
  return data;
}

FileInfo FromAttributes(const WIN32_FILE_ATTRIBUTE_DATA& d) {
  FileInfo fi;
  fi.is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.is_symlink = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  fi.is_regular = !fi.is_dir && !fi.is_symlink;
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  fi.mode = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  // 100-nanosecond intervals since 1601-01-01 UTC.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                           d.ftLastWriteTime.dwLowDateTime);
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  const int64_t since_unix = ticks - kUnixEpochTicks;
  int64_t sec = since_unix / 10000000;
  int64_t rem = since_unix % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  fi.modified = base::Time::FromUnix(sec, static_cast<int32_t>(rem * 100));
  return fi;
}

}  // namespace

Result<std::string> ReadFilePrefix(const std::string& path, size_t max, bool* truncated) {
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastError("open", path);
  std::string out;
  char buf[65536];
  if (truncated != nullptr) *truncated = false;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return LastError("read", path);
    if (n == 0) break;
    size_t room = max - out.size();
    if (n > room) {
      out.append(buf, room);
      if (truncated != nullptr) *truncated = true;
      break;
    }
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFileSuffix(const std::string& path, size_t max) {
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastError("open", path);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return LastError("seek", path);
  LARGE_INTEGER start{};
  start.QuadPart =
      static_cast<uint64_t>(size.QuadPart) > max ? size.QuadPart - static_cast<LONGLONG>(max) : 0;
  if (!::SetFilePointerEx(h.get(), start, nullptr, FILE_BEGIN)) return LastError("seek", path);
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max - out.size()));
    if (!::ReadFile(h.get(), buf, want, &n, nullptr)) return LastError("read", path);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFilePrefix(path, static_cast<size_t>(-1) / 2, nullptr);
}

Status WriteFile(const std::string& path, std::string_view data, Access /*access*/) {
  return WriteWith(path, data, CREATE_ALWAYS, false, false);
}

Status WriteFileSync(const std::string& path, std::string_view data, Access /*access*/) {
  return WriteWith(path, data, CREATE_ALWAYS, true, false);
}

Status ReplaceFile(const std::string& path, std::string_view data, Access access) {
  const std::string tmp = path + ".tmp-" + base::HexEncode(base::RandomBytes(8));
  auto st = [&]() -> Status {
    ZK_RETURN_IF_ERROR(WriteFileSync(tmp, data, access));
    return Rename(tmp, path);
  }();
  if (!st.ok()) (void)Remove(tmp);
  return st;
}

Status AppendFile(const std::string& path, std::string_view data, Access /*access*/) {
  return WriteWith(path, data, OPEN_ALWAYS, false, true);
}

Status Mkdir(const std::string& path, Access /*access*/) {
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr)) return LastError("mkdir", path);
  return base::Ok();
}

Status CreateFileExclusive(const std::string& path, std::string_view data, Access /*access*/) {
  // CREATE_NEW fails on any existing name, a link included, without following it.
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastError("create", path);
  auto st = [&]() -> Status {
    ZK_RETURN_IF_ERROR(WriteAll(h.get(), data, path));
    if (!::CloseHandle(h.release())) return LastError("close", path);
    return base::Ok();
  }();
  if (!st.ok()) {
    h.Reset();
    (void)::DeleteFileW(Wide(path).c_str());
  }
  return st;
}

Status MkdirAll(const std::string& path, Access access) {
  if (path.empty()) return base::Ok();
  DWORD attrs = ::GetFileAttributesW(Wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    return win::Win32Error(ERROR_ALREADY_EXISTS, "mkdir", path);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != ".") ZK_RETURN_IF_ERROR(MkdirAll(parent, access));
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastError("mkdir", path);
  }
  return base::Ok();
}

Status EnsurePrivateDir(const std::string& path) {
  ZK_RETURN_IF_ERROR(MkdirAll(path, kPrivate));
  DWORD attrs = ::GetFileAttributesW(Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastError("stat", path);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error(base::ErrorKind::kPermission, "private directory " + path + " is not a directory");
  }
  return base::Ok();
}

Status Remove(const std::string& path) {
  std::wstring w = Wide(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::RemoveDirectoryW(w.c_str())) return base::Ok();
    return LastError("remove", path);
  }
  if (::DeleteFileW(w.c_str())) return base::Ok();
  return LastError("remove", path);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(Wide(path)), ec);
  if (ec) return win::Win32Error(static_cast<DWORD>(ec.value()), "remove", path);
  return base::Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename " + from, to);
  }
  return base::Ok();
}

Status ReplaceWithBackup(const std::string& target, const std::string& replacement,
                         const std::string& backup) {
  if (!::ReplaceFileW(Wide(target).c_str(), Wide(replacement).c_str(), Wide(backup).c_str(),
                      REPLACEFILE_WRITE_THROUGH, nullptr, nullptr)) {
    return LastError("replace", target);
  }
  return base::Ok();
}

Result<FileIdentity> LstatIdentity(const std::string& path) {
  Handle h(::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!h.valid()) return LastError("lstat", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return LastError("lstat", path);
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Status SyncDir(const std::string& /*dir*/) {
  return base::Ok();  // a write-through move is on disk when it returns
}

Result<FileInfo> Stat(const std::string& path) {
  auto a = Attributes(path, "stat");
  if (!a.ok()) return a.error();
  FileInfo fi = FromAttributes(*a);
  fi.is_symlink = false;  // followed
  if (!fi.is_dir) fi.is_regular = true;
  return fi;
}

Result<FileInfo> Lstat(const std::string& path) {
  auto a = Attributes(path, "lstat");
  if (!a.ok()) return a.error();
  return FromAttributes(*a);
}

bool Exists(const std::string& path) {
  return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileW(Wide(Join(path, "*")).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  std::vector<std::string> out;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") out.push_back(Utf8(name));
  } while (::FindNextFileW(h, &data));
  DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return win::Win32Error(err, "read", path);
  return out;
}

Result<std::string> HashFile(const std::string& path) {
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastError("open", path);
  base::Sha256Hasher hasher;
  std::string buf(1 << 16, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return LastError("read", path);
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), n));
  }
  return hasher.FinalHex();
}

Result<std::string> Abs(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Error(base::ErrorKind::kInvalidInput, "abs: invalid path");
  }
  const std::wstring wide = Wide(path);
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return LastError("abs", path);
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  return base::winpath::Clean(Utf8(buf));
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (IsSeparator(b.front()) || (b.size() >= 2 && b[1] == ':')) return std::string(b);
  std::string out(a);
  if (!IsSeparator(out.back())) out += '\\';
  out += b;
  return out;
}

std::string Dir(std::string_view path) {
  auto pos = path.find_last_of("\\/");
  if (pos == std::string_view::npos) {
    return path.size() >= 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : ".";
  }
  // "C:\x" -> "C:\", "\x" -> "\"
  if (pos == 0 || (pos == 2 && path[1] == ':')) return std::string(path.substr(0, pos + 1));
  return std::string(path.substr(0, pos));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  auto pos = path.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::string dir = Utf8(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string base = TempDir();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string dir = Join(base, prefix + base::HexEncode(base::RandomBytes(6)));
    if (::CreateDirectoryW(Wide(dir).c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return LastError("mkdir", dir);
  }
  return Error("mkdir: no free temporary directory name");
}

}  // namespace zelkaro::platform::fs
