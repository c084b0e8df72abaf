#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/filehandle.h"

namespace zelkaro::platform::fs {

mode_t ModeOf(Access access, bool directory);  // fs_posix.cpp

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {
Error ClosedError(const std::string& path) {
  return Error(ErrorKind::kClosed, "file " + path + " is closed");
}
}  // namespace

Result<std::unique_ptr<AppendOnlyFile>> AppendOnlyFile::Open(const std::string& path,
                                                             Access access) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, ModeOf(access, false));
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(path, fd));
}

AppendOnlyFile::~AppendOnlyFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<int64_t> AppendOnlyFile::Size() const {
  if (handle_ < 0) return ClosedError(path_);
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return Error::FromErrno(errno, "stat", path_);
  }
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> AppendOnlyFile::Write(std::string_view data) {
  if (handle_ < 0) return ClosedError(path_);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path_);
    }
    off += static_cast<size_t>(n);
  }
  return off;
}

Status AppendOnlyFile::Sync() {
  if (handle_ < 0) return ClosedError(path_);
  if (::fsync(static_cast<int>(handle_)) != 0) return Error::FromErrno(errno, "sync", path_);
  return base::Ok();
}

Status AppendOnlyFile::Close() {
  if (handle_ < 0) return ClosedError(path_);
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // The descriptor is released even when close reports an error; it must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close", path_);
  return base::Ok();
}

Status CreateNewFile(const std::string& path, Access access) {
  const mode_t mode = ModeOf(access, false);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "create", path);
  (void)::fchmod(fd, mode);  // exact, whatever the umask
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close", path);
  return base::Ok();
}

}  // namespace zelkaro::platform::fs
