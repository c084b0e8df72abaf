#include <windows.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/tree.h"
#include "platform/win_util.h"

namespace zelkaro::platform::fs {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using win::Handle;
using win::LastError;
using win::Wide;

namespace {

// Every path below a root reaches the file system in the "\\?\" form: no element is reinterpreted
// (a trailing dot or blank dropped, a device name such as NUL or CON taken for the device), and
// paths longer than MAX_PATH work.
std::wstring ApiPath(const std::string& native) { return L"\\\\?\\" + Wide(native); }

constexpr DWORD kChunk = 1u << 30;

// Elements of a walk are held with traverse access and shared for reading and writing but not
// for deletion: an access that takes part in sharing, so while the handle is open no one can
// rename or delete the element (both need delete access) or replace it by a junction.
constexpr DWORD kHold = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The element itself: a link or junction is opened, not followed; directories open too.
constexpr DWORD kItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

Error Closed(const std::string& path) {
  return Error(ErrorKind::kClosed, "file already closed: " + path);
}

Error IsLink(std::string_view op, const std::string& path) {
  return Error(ErrorKind::kLink, std::string(op) + " " + path + ": is a symbolic link");
}

Error LinkOnTheWay(const std::string& path) {
  return Error(ErrorKind::kLink, "open " + path + ": symbolic link on the way");
}

// What POSIX reports as ENOTDIR: a file where a directory must be, of kind kNotExist.
Error NotADirectory(std::string_view op, const std::string& path) {
  return Error(ErrorKind::kNotExist, std::string(op) + " " + path + ": not a directory")
      .SetSysCode(ERROR_DIRECTORY);
}

Error NotRegular(const std::string& path) {
  return Error(ErrorKind::kNotRegular, "open " + path + ": not a regular file");
}

bool IsMissing(const Error& err) {
  return err.SysCode() == ERROR_FILE_NOT_FOUND || err.SysCode() == ERROR_PATH_NOT_FOUND;
}

bool IsLinkAttr(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool IsDirAttr(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// An element opened itself, with its attributes read on the open handle.
struct Element {
  Handle handle;
  DWORD attrs = 0;
};

// Opens the file or directory at api itself. Errors name path.
Result<Element> OpenElement(const std::wstring& api, DWORD access, const std::string& path) {
  Element e;
  e.handle =
      Handle(::CreateFileW(api.c_str(), access, kShare, nullptr, OPEN_EXISTING, kItself, nullptr));
  if (!e.handle.valid()) return LastError("open", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(e.handle.get(), &info)) return LastError("stat", path);
  e.attrs = info.dwFileAttributes;
  return e;
}

class WinFile : public File {
 public:
  WinFile(Handle h, std::string path, bool writable)
      : h_(std::move(h)), path_(std::move(path)), writable_(writable) {}

  // The position is kept here and every transfer states its offset, so that ReadAt, which never
  // touches it, can run on several threads at once.
  Result<size_t> Read(char* buf, size_t n) override {
    if (!h_.valid()) return Closed(path_);
    ZK_ASSIGN_OR_RETURN(size_t got, ReadAtOffset(buf, n, pos_));
    pos_ += static_cast<int64_t>(got);
    return got;
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    if (!h_.valid()) return Closed(path_);
    if (offset < 0) return win::Win32Error(ERROR_NEGATIVE_SEEK, "read", path_);
    return ReadAtOffset(buf, n, offset);
  }
  Status Write(std::string_view data) override {
    if (!h_.valid()) return Closed(path_);
    while (!data.empty()) {
      OVERLAPPED at = At(pos_);
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kChunk));
      if (!::WriteFile(h_.get(), data.data(), chunk, &written, &at)) {
        return LastError("write", path_);
      }
      if (written == 0) return win::Win32Error(ERROR_WRITE_FAULT, "write", path_);
      data.remove_prefix(written);
      pos_ += written;
    }
    return base::Ok();
  }
  Status Seek(int64_t offset) override {
    if (!h_.valid()) return Closed(path_);
    if (offset < 0) return win::Win32Error(ERROR_NEGATIVE_SEEK, "seek", path_);
    pos_ = offset;
    return base::Ok();
  }
  Result<int64_t> Size() override {
    if (!h_.valid()) return Closed(path_);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h_.get(), &size)) return LastError("stat", path_);
    return static_cast<int64_t>(size.QuadPart);
  }
  Status Sync() override {
    if (!h_.valid()) return Closed(path_);
    // A handle opened for reading has nothing to flush (and may not flush).
    if (writable_ && !::FlushFileBuffers(h_.get())) return LastError("sync", path_);
    return base::Ok();
  }
  Status Close() override {
    if (!h_.valid()) return Closed(path_);
    if (!::CloseHandle(h_.release())) return LastError("close", path_);
    return base::Ok();
  }
  const std::string& path() const override { return path_; }

 private:
  static OVERLAPPED At(int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return at;
  }

  // A read at offset on the synchronous handle: it completes before returning, and at or past
  // the end it reports ERROR_HANDLE_EOF, which is 0 bytes here.
  Result<size_t> ReadAtOffset(char* buf, size_t n, int64_t offset) {
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, kChunk));
    if (!::ReadFile(h_.get(), buf, chunk, &got, &at)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) return size_t{0};
      return win::Win32Error(err, "read", path_);
    }
    return static_cast<size_t>(got);
  }

  Handle h_;
  std::string path_;
  bool writable_;
  int64_t pos_ = 0;
};

// The handle of what was opened for reading, kept when it is a regular file on disk.
Result<std::unique_ptr<File>> CheckRegular(Handle h, const std::string& path) {
  DWORD type = ::GetFileType(h.get());
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return LastError("stat", path);
  if (type != FILE_TYPE_DISK) return NotRegular(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return LastError("stat", path);
  if (IsLinkAttr(info.dwFileAttributes)) return IsLink("open", path);
  if (IsDirAttr(info.dwFileAttributes)) return NotRegular(path);
  return std::unique_ptr<File>(new WinFile(std::move(h), path, /*writable=*/false));
}

std::string RandomName(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + base::HexEncode(base::RandomBytes(8)) + std::string(suffix);
}

// A new file at api (CREATE_NEW: an existing name, a link included, is never opened).
Result<Handle> CreateNew(const std::wstring& api, const std::string& path, bool* exists) {
  *exists = false;
  Handle h(::CreateFileW(api.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.valid()) return h;
  DWORD err = ::GetLastError();
  *exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
  return win::Win32Error(err, "create", path);
}

bool IsDriveAbsolute(std::string_view root) {
  return root.size() >= 3 && std::isalpha(static_cast<unsigned char>(root[0])) != 0 &&
         root[1] == ':' && base::winpath::IsSeparator(root[2]);
}

// The path is reached element by element: the root and each element below it are opened
// themselves and checked on the open handle (a reparse point anywhere is a link), and stay open
// without delete sharing until the operation ends, so that no element of the chain can be
// renamed, removed or replaced by a junction meanwhile. The final file is then created, opened,
// renamed or removed by its full path, which can only lead through the held directories.
class WinTree : public Tree {
 public:
  explicit WinTree(std::string path) : path_(std::move(path)) {}

  Status CheckNoLinks(const Rel& rel) override {
    ZK_RETURN_IF_ERROR(Validate(rel));
    const std::string target = NativePath(rel);
    std::vector<Handle> held;
    ZK_ASSIGN_OR_RETURN(Handle root, HoldRoot());
    held.push_back(std::move(root));
    for (size_t i = 0; i < rel.size(); ++i) {
      const bool last = i + 1 == rel.size();
      const std::string native = NativePath(Prefix(rel, i + 1));
      // The last element may be a file, which needs no more than its attributes.
      auto e = OpenElement(ApiPath(native), last ? FILE_READ_ATTRIBUTES : kHold, native);
      if (!e.ok()) {
        if (IsMissing(e.error())) return base::Ok();
        return e.error();
      }
      if (IsLinkAttr(e->attrs)) return last ? IsLink("check", native) : LinkOnTheWay(target);
      if (!last && !IsDirAttr(e->attrs)) return NotADirectory("open", target);
      held.push_back(std::move(e->handle));
    }
    return base::Ok();
  }

  Status MakeDirs(const Rel& rel) override {
    ZK_RETURN_IF_ERROR(Validate(rel));
    std::vector<Handle> held;
    ZK_ASSIGN_OR_RETURN(Handle root, HoldRoot());
    held.push_back(std::move(root));
    for (size_t i = 0; i < rel.size(); ++i) {
      const std::string native = NativePath(Prefix(rel, i + 1));
      const std::wstring api = ApiPath(native);
      auto e = OpenElement(api, kHold, native);
      if (!e.ok() && IsMissing(e.error())) {
        if (!::CreateDirectoryW(api.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
          return LastError("mkdir", native);
        }
        e = OpenElement(api, kHold, native);
      }
      if (!e.ok()) return e.error();
      if (IsLinkAttr(e->attrs)) return IsLink("mkdir", native);
      if (!IsDirAttr(e->attrs)) return NotADirectory("mkdir", native);
      held.push_back(std::move(e->handle));
    }
    return base::Ok();
  }

  Result<std::unique_ptr<File>> OpenFile(const Rel& rel) override {
    ZK_RETURN_IF_ERROR(Validate(rel));
    if (rel.empty()) return NotRegular(path_);
    const std::string native = NativePath(rel);
    ZK_ASSIGN_OR_RETURN(auto held, HoldDirs(Prefix(rel, rel.size() - 1), native));
    Handle h(::CreateFileW(ApiPath(native).c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                           kItself, nullptr));
    if (!h.valid()) return LastError("open", native);
    return CheckRegular(std::move(h), native);
  }

  Result<std::unique_ptr<File>> CreateTemp(const Rel& dir, std::string_view prefix,
                                           std::string_view suffix) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    ZK_ASSIGN_OR_RETURN(auto held, HoldDirs(dir, NativePath(dir)));
    for (int attempt = 0; attempt < 100; ++attempt) {
      Rel rel = dir;
      rel.push_back(RandomName(prefix, suffix));
      const std::string native = NativePath(rel);
      bool exists = false;
      auto h = CreateNew(ApiPath(native), native, &exists);
      if (h.ok()) {
        return std::unique_ptr<File>(new WinFile(std::move(h).value(), native, true));
      }
      if (!exists) return h.error();
    }
    return Error(ErrorKind::kExist, "create a unique file in " + NativePath(dir));
  }

  Status Rename(const Rel& dir, const std::string& from, const std::string& to) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    ZK_RETURN_IF_ERROR(Validate({from, to}));
    ZK_ASSIGN_OR_RETURN(auto held, HoldDirs(dir, NativePath(dir)));
    Rel source = dir, target = dir;
    source.push_back(from);
    target.push_back(to);
    // A move within one directory replaces a file or link named to without following it, and
    // is on disk when it returns.
    if (!::MoveFileExW(ApiPath(NativePath(source)).c_str(), ApiPath(NativePath(target)).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastError("rename", NativePath(target));
    }
    return base::Ok();
  }

  Status Remove(const Rel& dir, const std::string& name) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    ZK_RETURN_IF_ERROR(Validate({name}));
    ZK_ASSIGN_OR_RETURN(auto held, HoldDirs(dir, NativePath(dir)));
    Rel rel = dir;
    rel.push_back(name);
    if (!::DeleteFileW(ApiPath(NativePath(rel)).c_str())) {
      return LastError("remove", NativePath(rel));
    }
    return base::Ok();
  }

  Result<std::vector<Entry>> List(const Rel& dir) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    const std::string native = NativePath(dir);
    ZK_ASSIGN_OR_RETURN(auto held, HoldDirs(dir, native));
    std::wstring pattern = ApiPath(native);
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    std::vector<Entry> out;
    if (find == INVALID_HANDLE_VALUE) {
      // The root directory of a drive has no "." or "..": empty, it has no entries at all.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
      return LastError("read directory", native);
    }
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      Entry entry;
      entry.name = win::Utf8(name);
      // A mounted folder is a reparse point too: reported as a link, mount_point stays false.
      if (IsLinkAttr(data.dwFileAttributes)) {
        entry.type = Type::kLink;
      } else if (IsDirAttr(data.dwFileAttributes)) {
        entry.type = Type::kDirectory;
      } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
        entry.type = Type::kRegular;
        entry.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                          data.nFileSizeLow);
      }
      out.push_back(std::move(entry));
    } while (::FindNextFileW(find, &data));
    DWORD err = ::GetLastError();
    ::FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return win::Win32Error(err, "read directory", native);
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
  }

  std::string NativePath(const Rel& rel) const override {
    std::string out = path_;
    for (const std::string& e : rel) {
      if (out.back() != '\\') out += '\\';
      out += e;
    }
    return out;
  }

 private:
  // Besides the rules of every system, what Windows does not allow in a name: separators, the
  // stream separator ':', wildcards and the other reserved characters, control characters.
  static Status Validate(const Rel& rel) {
    for (const std::string& e : rel) {
      bool bad = e.empty() || e == "." || e == "..";
      for (char c : e) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
          bad = true;
        }
      }
      if (bad) return Error(ErrorKind::kInvalidInput, "invalid path element " + base::Quote(e));
    }
    return base::Ok();
  }

  static Rel Prefix(const Rel& rel, size_t n) {
    return Rel(rel.begin(), rel.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The root opened and checked as Open checked it: a directory, not a link.
  Result<Handle> HoldRoot() const {
    ZK_ASSIGN_OR_RETURN(Element e, OpenElement(ApiPath(path_), kHold, path_));
    if (IsLinkAttr(e.attrs)) return IsLink("open", path_);
    if (!IsDirAttr(e.attrs)) return NotADirectory("open", path_);
    return std::move(e.handle);
  }

  // The root and the directories of dirs, opened one at a time and held. Errors name target,
  // the path the operation was asked for.
  Result<std::vector<Handle>> HoldDirs(const Rel& dirs, const std::string& target) const {
    std::vector<Handle> held;
    ZK_ASSIGN_OR_RETURN(Handle root, HoldRoot());
    held.push_back(std::move(root));
    for (size_t i = 0; i < dirs.size(); ++i) {
      ZK_ASSIGN_OR_RETURN(Element e,
                          OpenElement(ApiPath(NativePath(Prefix(dirs, i + 1))), kHold, target));
      if (IsLinkAttr(e.attrs)) return LinkOnTheWay(target);
      if (!IsDirAttr(e.attrs)) return NotADirectory("open", target);
      held.push_back(std::move(e.handle));
    }
    return held;
  }

  std::string path_;  // cleaned: backslashes only, no trailing one but a drive's root "C:\"
};

}  // namespace

void testing::ResolveElementByElement(bool /*on*/) {}  // Windows always resolves so

Result<std::unique_ptr<File>> OpenRegular(const std::string& path) {
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kItself,
                         nullptr));
  if (!h.valid()) return LastError("open", path);
  return CheckRegular(std::move(h), path);
}

Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, Access /*access*/) {
  // Both access intents take the access list inherited from the directory (see fs.h).
  bool exists = false;
  ZK_ASSIGN_OR_RETURN(Handle h, CreateNew(Wide(path), path, &exists));
  return std::unique_ptr<File>(new WinFile(std::move(h), path, true));
}

Result<std::unique_ptr<File>> CreateUnique(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix, Access /*access*/) {
  // Both access intents take the access list inherited from dir (see fs.h).
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = Join(dir, RandomName(prefix, suffix));
    bool exists = false;
    auto h = CreateNew(Wide(path), path, &exists);
    if (h.ok()) return std::unique_ptr<File>(new WinFile(std::move(h).value(), path, true));
    if (!exists) return h.error();
  }
  return Error(ErrorKind::kExist, "create a unique file in " + dir);
}

Result<std::unique_ptr<Tree>> Tree::Open(const std::string& root, bool create) {
  if (!IsDriveAbsolute(root) || root.find(':', 2) != std::string::npos ||
      root.find('\0') != std::string::npos) {
    return Error(ErrorKind::kInvalidInput,
                 "tree root must be an absolute path on a drive: " + base::Quote(root));
  }
  std::string path = base::winpath::Clean(root);
  if (create) ZK_RETURN_IF_ERROR(MkdirAll(path, kPrivate));
  ZK_ASSIGN_OR_RETURN(Element e, OpenElement(ApiPath(path), FILE_READ_ATTRIBUTES, path));
  if (IsLinkAttr(e.attrs)) return IsLink("open", path);
  if (!IsDirAttr(e.attrs)) return NotADirectory("open", path);
  return std::unique_ptr<Tree>(new WinTree(std::move(path)));
}

}  // namespace zelkaro::platform::fs
