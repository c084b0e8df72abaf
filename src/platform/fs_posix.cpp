#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "platform/fs.h"

namespace zelkaro::platform::fs {

using base::Error;
using base::Result;
using base::Status;

mode_t ModeOf(Access access, bool directory) {
  switch (access) {
    case Access::kPublic:
      return directory ? 0755 : 0644;
    case Access::kPrivateExecutable:
      return 0700;
    case Access::kPublicExecutable:
      return 0755;
    case Access::kPrivate:
      break;
  }
  return directory ? 0700 : 0600;
}

namespace {
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

Status SyncDirOf(const std::string& path) {
  std::string dir = Dir(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", dir);
  Fd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return Error::FromErrno(errno, "sync", dir);
  return base::Ok();
}

// Opens (creating with the access's mode, made exact whatever the umask) for writing.
int OpenForWrite(const std::string& path, int flags, Access access) {
  const mode_t mode = ModeOf(access, false);
  int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return fd;
  struct stat st {};
  // A file this call created (it has no other content yet and is ours) gets the exact mode.
  if (::fstat(fd, &st) == 0 && st.st_size == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 0777) != mode) {
    (void)::fchmod(fd, mode);
  }
  return fd;
}

// Copies the bytes and permission bits of from to a new file to (which must not exist), flushed.
// The new file is removed again on failure.
Status CopyNewFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Error::FromErrno(errno, "open", from);
  Fd in_guard(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return Error::FromErrno(errno, "stat", from);
  const mode_t mode = st.st_mode & 07777;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700);
  if (out < 0) return Error::FromErrno(errno, "create", to);
  Fd out_guard(out);
  auto st_copy = [&]() -> Status {
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "read", from);
      }
      if (n == 0) break;
      ZK_RETURN_IF_ERROR(WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to));
    }
    if (::fchmod(out, mode) != 0) return Error::FromErrno(errno, "chmod", to);
    if (::fsync(out) != 0) return Error::FromErrno(errno, "sync", to);
    if (::close(out_guard.release()) != 0) return Error::FromErrno(errno, "close", to);
    return base::Ok();
  }();
  if (!st_copy.ok()) (void)::unlink(to.c_str());
  return st_copy;
}

FileInfo FromStat(const struct stat& st) {
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = static_cast<int>(st.st_mode & 07777);
  fi.modified = base::Time::FromUnix(static_cast<int64_t>(st.st_mtim.tv_sec),
                                     static_cast<int32_t>(st.st_mtim.tv_nsec));
  return fi;
}
}  // namespace

Result<std::string> ReadFilePrefix(const std::string& path, size_t max, bool* truncated) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Fd guard(fd);
  std::string out;
  char buf[65536];
  if (truncated != nullptr) *truncated = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    size_t room = max - out.size();
    if (static_cast<size_t>(n) > room) {
      out.append(buf, room);
      if (truncated != nullptr) *truncated = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFileSuffix(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Fd guard(fd);
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return Error::FromErrno(errno, "seek", path);
  off_t start = static_cast<uint64_t>(end) > max ? end - static_cast<off_t>(max) : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) return Error::FromErrno(errno, "seek", path);
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFilePrefix(path, static_cast<size_t>(-1) / 2, nullptr);
}

Status WriteFile(const std::string& path, std::string_view data, Access access) {
  int fd = OpenForWrite(path, O_WRONLY | O_TRUNC, access);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Fd guard(fd);
  ZK_RETURN_IF_ERROR(WriteAll(fd, data, path));
  if (::close(guard.release()) != 0) return Error::FromErrno(errno, "close", path);
  return base::Ok();
}

Status WriteFileSync(const std::string& path, std::string_view data, Access access) {
  int fd = OpenForWrite(path, O_WRONLY | O_TRUNC, access);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Fd guard(fd);
  ZK_RETURN_IF_ERROR(WriteAll(fd, data, path));
  if (::fsync(fd) != 0) return Error::FromErrno(errno, "sync", path);
  if (::close(guard.release()) != 0) return Error::FromErrno(errno, "close", path);
  return base::Ok();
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

Status AppendFile(const std::string& path, std::string_view data, Access access) {
  int fd = OpenForWrite(path, O_WRONLY | O_APPEND, access);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Fd guard(fd);
  return WriteAll(fd, data, path);
}

Status Mkdir(const std::string& path, Access access) {
  const mode_t mode = ModeOf(access, true);
  if (::mkdir(path.c_str(), mode) != 0) return Error::FromErrno(errno, "mkdir", path);
  // Exact, whatever the umask; through a descriptor of the new directory itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Fd guard(fd);
  if (::fchmod(fd, mode) != 0) return Error::FromErrno(errno, "chmod", path);
  return base::Ok();
}

Status CreateFileExclusive(const std::string& path, std::string_view data, Access access) {
  const mode_t mode = ModeOf(access, false);
  // O_EXCL also refuses a link, dangling or not, without following it.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Error::FromErrno(errno, "create", path);
  Fd guard(fd);
  auto st = [&]() -> Status {
    if (::fchmod(fd, mode) != 0) return Error::FromErrno(errno, "chmod", path);
    ZK_RETURN_IF_ERROR(WriteAll(fd, data, path));
    if (::close(guard.release()) != 0) return Error::FromErrno(errno, "close", path);
    return base::Ok();
  }();
  if (!st.ok()) (void)::unlink(path.c_str());
  return st;
}

Status MkdirAll(const std::string& path, Access access) {
  const mode_t mode = ModeOf(access, true);
  if (path.empty()) return base::Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    ZK_RETURN_IF_ERROR(MkdirAll(parent, access));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return base::Ok();
    return Error::FromErrno(errno, "mkdir", path);
  }
  // Exact, whatever the umask.
  if (::chmod(path.c_str(), mode) != 0) return Error::FromErrno(errno, "chmod", path);
  return base::Ok();
}

Status EnsurePrivateDir(const std::string& path) {
  ZK_RETURN_IF_ERROR(MkdirAll(path, kPrivate));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    return Error(base::ErrorKind::kPermission, "private directory " + path + " is not a directory");
  }
  if (st.st_uid != ::geteuid()) {
    return Error(base::ErrorKind::kPermission, "private directory " + path +
                                                   " belongs to another user (uid " +
                                                   std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return Error::FromErrno(errno, "chmod", path);
  }
  return base::Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return base::Ok();
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return base::Ok();
    if (errno != ENOTDIR) e = errno;
  }
  return Error::FromErrno(e, "remove", path);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::FromErrno(ec.value(), "remove", path);
  return base::Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + from, to);
  }
  return SyncDirOf(to);
}

Status ReplaceWithBackup(const std::string& target, const std::string& replacement,
                         const std::string& backup) {
  {
    int fd = ::open(replacement.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "open", replacement);
    Fd guard(fd);
    if (::fsync(fd) != 0) return Error::FromErrno(errno, "sync", replacement);
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return Error::FromErrno(errno, "replace", target);
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "remove", backup);
  }
  if (::link(target.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    // A file system without (more) hard links, or one that refuses this file's: a copy instead.
    if (err != EXDEV && err != EPERM && err != ENOTSUP && err != EMLINK) {
      return Error::FromErrno(err, "link " + target, backup);
    }
    ZK_RETURN_IF_ERROR(CopyNewFile(target, backup));
  }
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + replacement, target);
  }
  ZK_RETURN_IF_ERROR(SyncDirOf(target));
  if (Dir(backup) != Dir(target)) ZK_RETURN_IF_ERROR(SyncDirOf(backup));
  return base::Ok();
}

Status SyncDir(const std::string& dir) { return SyncDirOf(Join(dir, ".")); }

Result<FileIdentity> LstatIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat", path);
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  return FromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat", path);
  return FromStat(st);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Error::FromErrno(errno, "open", path);
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

Result<std::string> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Fd guard(fd);
  base::Sha256Hasher hasher;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return hasher.FinalHex();
}

Result<std::string> Abs(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Error(base::ErrorKind::kInvalidInput, "abs: invalid path");
  }
  std::string full = path;
  if (path.front() != '/') {
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) return Error::FromErrno(errno, "getcwd");
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    full = Join(cwd, path);
  }
  std::vector<std::string_view> elems;
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();  // never above the root
      continue;
    }
    elems.push_back(elem);
  }
  std::string out;
  for (std::string_view elem : elems) {
    out += '/';
    out += elem;
  }
  return out.empty() ? std::string("/") : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string Dir(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string TempDir() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec ? "/tmp" : dir;
}

Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = TempDir() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::FromErrno(errno, "mkdtemp", tmpl);
  return tmpl;
}

}  // namespace zelkaro::platform::fs
