#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/fd_posix.h"
#include "platform/tree.h"

namespace zelkaro::platform::fs {

mode_t ModeOf(Access access, bool directory);  // fs_posix.cpp

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using detail::Fd;

namespace {

Error Closed(const std::string& path) {
  return Error(ErrorKind::kClosed, "file already closed: " + path);
}

class PosixFile : public File {
 public:
  PosixFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (!fd_.valid()) return Closed(path_);
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::FromErrno(errno, "read", path_);
    }
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    if (!fd_.valid()) return Closed(path_);
    for (;;) {
      ssize_t got = ::pread(fd_.get(), buf, n, offset);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::FromErrno(errno, "read", path_);
    }
  }
  Status Write(std::string_view data) override {
    if (!fd_.valid()) return Closed(path_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "write", path_);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  Status Seek(int64_t offset) override {
    if (!fd_.valid()) return Closed(path_);
    if (::lseek(fd_.get(), offset, SEEK_SET) < 0) return Error::FromErrno(errno, "seek", path_);
    return base::Ok();
  }
  Result<int64_t> Size() override {
    if (!fd_.valid()) return Closed(path_);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Error::FromErrno(errno, "stat", path_);
    return static_cast<int64_t>(st.st_size);
  }
  Status Sync() override {
    if (!fd_.valid()) return Closed(path_);
    if (::fsync(fd_.get()) != 0) return Error::FromErrno(errno, "sync", path_);
    return base::Ok();
  }
  Status Close() override {
    if (!fd_.valid()) return Closed(path_);
    int fd = fd_.get();
    (void)fd_.release();
    if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close", path_);
    return base::Ok();
  }
  const std::string& path() const override { return path_; }

 private:
  Fd fd_;
  std::string path_;
};

// A descriptor of what was opened for reading: a regular file, opened without blocking on a
// pipe, switched back to blocking reads.
Result<Fd> CheckRegular(Fd fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (S_ISLNK(st.st_mode)) return Error(ErrorKind::kLink, "open " + path + ": is a symbolic link");
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorKind::kNotRegular, "open " + path + ": not a regular file");
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::FromErrno(errno, "open", path);
  }
  return fd;
}

Error LinkError(int err, std::string_view op, const std::string& path) {
  if (err == ELOOP) {
    return Error(ErrorKind::kLink, std::string(op) + " " + path + ": symbolic link on the way");
  }
  if (err == EXDEV) {
    return Error(ErrorKind::kLink, std::string(op) + " " + path + ": mount point on the way");
  }
  return Error::FromErrno(err, op, path);
}

std::string RandomName(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + base::HexEncode(base::RandomBytes(8)) + std::string(suffix);
}

std::atomic<bool> element_by_element{false};

// Whether openat2 can be used here (a kernel before 5.6, or a sandbox that filters it, cannot).
bool HaveOpenat2() {
  if (element_by_element.load()) return false;
  static const bool have = [] {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0;
  }();
  return have;
}

class PosixTree : public Tree {
 public:
  PosixTree(Fd root, std::string path, dev_t dev)
      : root_(std::move(root)), path_(std::move(path)), dev_(dev) {}

  Status CheckNoLinks(const Rel& rel) override {
    ZK_RETURN_IF_ERROR(Validate(rel));
    // The longest prefix that exists decides; a missing element ends the check.
    for (size_t k = rel.size() + 1; k-- > 0;) {
      Rel prefix(rel.begin(), rel.begin() + static_cast<std::ptrdiff_t>(k));
      auto fd = Beneath(prefix, O_PATH | O_NOFOLLOW);
      if (fd.ok()) {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0)
          return Error::FromErrno(errno, "stat", NativePath(prefix));
        if (S_ISLNK(st.st_mode)) {
          return Error(ErrorKind::kLink, "check " + NativePath(prefix) + ": is a symbolic link");
        }
        return base::Ok();
      }
      if (!fd.error().Is(ErrorKind::kNotExist) || fd.error().SysCode() == ENOTDIR) {
        return fd.error();
      }
    }
    return base::Ok();
  }

  Status MakeDirs(const Rel& rel) override {
    ZK_RETURN_IF_ERROR(Validate(rel));
    Rel done;
    for (const std::string& elem : rel) {
      done.push_back(elem);
      auto fd = Beneath(done, O_PATH | O_NOFOLLOW);
      if (!fd.ok() && fd.error().Is(ErrorKind::kNotExist) && fd.error().SysCode() != ENOTDIR) {
        Rel parent(done.begin(), done.end() - 1);
        ZK_ASSIGN_OR_RETURN(Fd dir, Beneath(parent, O_PATH | O_DIRECTORY));
        if (::mkdirat(dir.get(), elem.c_str(), 0700) != 0 && errno != EEXIST) {
          return Error::FromErrno(errno, "mkdir", NativePath(done));
        }
        fd = Beneath(done, O_PATH | O_NOFOLLOW);
      }
      if (!fd.ok()) return fd.error();
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0) return Error::FromErrno(errno, "stat", NativePath(done));
      if (S_ISLNK(st.st_mode)) {
        return Error(ErrorKind::kLink, "mkdir " + NativePath(done) + ": is a symbolic link");
      }
      if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir", NativePath(done));
    }
    return base::Ok();
  }

  Result<std::unique_ptr<File>> OpenFile(const Rel& rel) override {
    ZK_RETURN_IF_ERROR(Validate(rel));
    if (rel.empty()) return Error(ErrorKind::kNotRegular, "open " + path_ + ": not a regular file");
    ZK_ASSIGN_OR_RETURN(Fd fd, Beneath(rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    ZK_ASSIGN_OR_RETURN(Fd checked, CheckRegular(std::move(fd), NativePath(rel)));
    return std::unique_ptr<File>(new PosixFile(std::move(checked), NativePath(rel)));
  }

  Result<std::unique_ptr<File>> CreateTemp(const Rel& dir, std::string_view prefix,
                                           std::string_view suffix) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    ZK_ASSIGN_OR_RETURN(Fd dirfd, Beneath(dir, O_PATH | O_DIRECTORY));
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = RandomName(prefix, suffix);
      Rel rel = dir;
      rel.push_back(name);
      int fd = ::openat(dirfd.get(), name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return Error::FromErrno(errno, "create", NativePath(rel));
      }
      Fd owned(fd);
      if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        (void)::unlinkat(dirfd.get(), name.c_str(), 0);
        return Error::FromErrno(err, "chmod", NativePath(rel));
      }
      return std::unique_ptr<File>(new PosixFile(std::move(owned), NativePath(rel)));
    }
    return Error(ErrorKind::kExist, "create a unique file in " + NativePath(dir));
  }

  Status Rename(const Rel& dir, const std::string& from, const std::string& to) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    ZK_RETURN_IF_ERROR(Validate({from, to}));
    ZK_ASSIGN_OR_RETURN(Fd dirfd, Beneath(dir, O_RDONLY | O_DIRECTORY));
    Rel target = dir;
    target.push_back(to);
    if (::renameat(dirfd.get(), from.c_str(), dirfd.get(), to.c_str()) != 0) {
      return Error::FromErrno(errno, "rename", NativePath(target));
    }
    if (::fsync(dirfd.get()) != 0) return Error::FromErrno(errno, "sync", NativePath(dir));
    return base::Ok();
  }

  Status Remove(const Rel& dir, const std::string& name) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    ZK_RETURN_IF_ERROR(Validate({name}));
    ZK_ASSIGN_OR_RETURN(Fd dirfd, Beneath(dir, O_PATH | O_DIRECTORY));
    if (::unlinkat(dirfd.get(), name.c_str(), 0) != 0) {
      Rel rel = dir;
      rel.push_back(name);
      return Error::FromErrno(errno, "remove", NativePath(rel));
    }
    return base::Ok();
  }

  Result<std::vector<Entry>> List(const Rel& dir) override {
    ZK_RETURN_IF_ERROR(Validate(dir));
    ZK_ASSIGN_OR_RETURN(Fd dirfd, Beneath(dir, O_RDONLY | O_DIRECTORY));
    struct stat self {};
    if (::fstat(dirfd.get(), &self) != 0) return Error::FromErrno(errno, "stat", NativePath(dir));
    int dup = ::fcntl(dirfd.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return Error::FromErrno(errno, "open", NativePath(dir));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      int err = errno;
      ::close(dup);
      return Error::FromErrno(err, "open", NativePath(dir));
    }
    std::vector<Entry> out;
    Status failed = base::Ok();
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) failed = Error::FromErrno(errno, "read directory", NativePath(dir));
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        Rel rel = dir;
        rel.push_back(name);
        failed = Error::FromErrno(errno, "stat", NativePath(rel));
        break;
      }
      Entry entry;
      entry.name = std::move(name);
      if (S_ISDIR(st.st_mode)) {
        entry.type = Type::kDirectory;
        entry.mount_point = st.st_dev != self.st_dev;
      } else if (S_ISREG(st.st_mode)) {
        entry.type = Type::kRegular;
        entry.size = static_cast<int64_t>(st.st_size);
      } else if (S_ISLNK(st.st_mode)) {
        entry.type = Type::kLink;
      }
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    if (!failed.ok()) return failed.error();
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
  }

  std::string NativePath(const Rel& rel) const override {
    std::string out = path_;
    for (const std::string& e : rel) {
      if (out.empty() || out.back() != '/') out += '/';
      out += e;
    }
    return out;
  }

 private:
  static Status Validate(const Rel& rel) {
    for (const std::string& e : rel) {
      if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos ||
          e.find('\0') != std::string::npos) {
        return Error(ErrorKind::kInvalidInput, "invalid path element " + base::Quote(e));
      }
    }
    return base::Ok();
  }

  // Opens rel below the root with flags (O_CLOEXEC added), refusing links and mount points on
  // the way. With O_PATH | O_NOFOLLOW a link as the last element is opened itself.
  Result<Fd> Beneath(const Rel& rel, int flags) const {
    const std::string native = NativePath(rel);
    if (rel.empty()) {
      int fd = ::openat(root_.get(), ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC);
      if (fd < 0) return Error::FromErrno(errno, "open", native);
      return Fd(fd);
    }
    if (HaveOpenat2()) {
      std::string joined;
      for (const std::string& e : rel) {
        if (!joined.empty()) joined += '/';
        joined += e;
      }
      struct open_how how {};
      how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
      for (;;) {
        long fd = ::syscall(SYS_openat2, root_.get(), joined.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;
        return LinkError(errno, "open", native);
      }
    }
    // One element at a time: no link is followed and no other file system entered.
    Fd cur(::openat(root_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return Error::FromErrno(errno, "open", path_);
    for (size_t i = 0; i + 1 < rel.size(); ++i) {
      Fd next(::openat(cur.get(), rel[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return Error::FromErrno(errno, "open", native);
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return Error::FromErrno(errno, "stat", native);
      if (S_ISLNK(st.st_mode)) return LinkError(ELOOP, "open", native);
      if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "open", native);
      if (st.st_dev != dev_) return LinkError(EXDEV, "open", native);
      cur = std::move(next);
    }
    Fd last(::openat(cur.get(), rel.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!last.valid()) {
      int err = errno;
      struct stat link {};
      if (err == ENOTDIR &&
          ::fstatat(cur.get(), rel.back().c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        err = ELOOP;
      }
      return LinkError(err, "open", native);
    }
    struct stat st {};
    if (::fstat(last.get(), &st) != 0) return Error::FromErrno(errno, "stat", native);
    if (!S_ISLNK(st.st_mode) && st.st_dev != dev_) return LinkError(EXDEV, "open", native);
    return last;
  }

  Fd root_;  // O_PATH descriptor of the root directory
  std::string path_;
  dev_t dev_;
};

}  // namespace

void testing::ResolveElementByElement(bool on) { element_by_element = on; }

Result<std::unique_ptr<File>> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LinkError(errno, "open", path);
  ZK_ASSIGN_OR_RETURN(Fd checked, CheckRegular(Fd(fd), path));
  return std::unique_ptr<File>(new PosixFile(std::move(checked), path));
}

Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, Access access) {
  const mode_t mode = ModeOf(access, false);
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Error::FromErrno(errno, "create", path);
  Fd owned(fd);
  // Exact, whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    (void)::unlink(path.c_str());
    return Error::FromErrno(err, "chmod", path);
  }
  return std::unique_ptr<File>(new PosixFile(std::move(owned), path));
}

Result<std::unique_ptr<File>> CreateUnique(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix, Access access) {
  const mode_t mode = ModeOf(access, false);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = Join(dir, RandomName(prefix, suffix));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error::FromErrno(errno, "create", path);
    }
    Fd owned(fd);
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      (void)::unlink(path.c_str());
      return Error::FromErrno(err, "chmod", path);
    }
    return std::unique_ptr<File>(new PosixFile(std::move(owned), path));
  }
  return Error(ErrorKind::kExist, "create a unique file in " + dir);
}

Result<std::unique_ptr<Tree>> Tree::Open(const std::string& root, bool create) {
  if (root.empty() || root[0] != '/') {
    return Error(ErrorKind::kInvalidInput, "tree root must be absolute: " + base::Quote(root));
  }
  if (create) ZK_RETURN_IF_ERROR(MkdirAll(root, kPrivate));
  Fd fd(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open", root);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat", root);
  if (S_ISLNK(st.st_mode)) return Error(ErrorKind::kLink, "open " + root + ": is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "open", root);
  return std::unique_ptr<Tree>(new PosixTree(std::move(fd), root, st.st_dev));
}

}  // namespace zelkaro::platform::fs
