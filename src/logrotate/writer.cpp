#include "logrotate/writer.h"

#include <fmt/core.h>

#include "platform/filehandle.h"
#include "platform/fs.h"

namespace zelkaro::logrotate {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using platform::fs::AppendOnlyFile;

base::Result<std::unique_ptr<Writer>> Writer::Open(const std::string& path, int64_t maxBytes,
                                                   int backups, platform::fs::Access access) {
  if (maxBytes < 1 || backups < 1) {
    return Error(ErrorKind::kInvalidInput, "invalid log retention settings");
  }
  ZK_ASSIGN_OR_RETURN(auto file, AppendOnlyFile::Open(path, access));
  return std::unique_ptr<Writer>(new Writer(path, maxBytes, backups, access, std::move(file)));
}

Writer::Writer(std::string path, int64_t maxBytes, int backups, platform::fs::Access access,
               std::unique_ptr<AppendOnlyFile> file)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      backups_(backups),
      access_(access),
      file_(std::move(file)) {}

Writer::~Writer() { (void)Close(); }

std::string Writer::BackupPath(int n) const { return fmt::format("{}.{}", path_, n); }

Status Writer::RotateIfNeededLocked(size_t n) {
  ZK_ASSIGN_OR_RETURN(int64_t size, file_->Size());
  if (size + static_cast<int64_t>(n) <= maxBytes_) return base::Ok();

  Status closed = file_->Close();
  file_.reset();
  if (!closed.ok()) return closed;

  // Shift the backups up by one; a missing backup is simply skipped.
  (void)platform::fs::Remove(BackupPath(backups_));
  for (int i = backups_ - 1; i >= 1; --i) {
    (void)platform::fs::Rename(BackupPath(i), BackupPath(i + 1));
  }
  Status renamed = platform::fs::Rename(path_, BackupPath(1));
  if (!renamed.ok() && !renamed.error().Is(ErrorKind::kNotExist)) {
    // Keep logging into the same file; only the current line is lost.
    auto reopened = AppendOnlyFile::Open(path_, access_);
    if (reopened.ok()) file_ = std::move(reopened).value();
    return renamed;
  }
  ZK_ASSIGN_OR_RETURN(file_, AppendOnlyFile::Open(path_, access_));
  return base::Ok();
}

Result<size_t> Writer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Error(ErrorKind::kClosed, "log file " + path_ + " is closed");
  if (file_ == nullptr) {
    // An earlier rotation could not reopen the live file; try again rather than stay silent.
    ZK_ASSIGN_OR_RETURN(file_, AppendOnlyFile::Open(path_, access_));
  }
  ZK_RETURN_IF_ERROR(RotateIfNeededLocked(data.size()));
  ZK_ASSIGN_OR_RETURN(size_t written, file_->Write(data));
  ZK_RETURN_IF_ERROR(file_->Sync());
  return written;
}

Status Writer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (file_ == nullptr) return base::Ok();
  Status st = file_->Close();
  file_.reset();
  return st;
}

}  // namespace zelkaro::logrotate
