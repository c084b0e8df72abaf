// An append-only log file rotated by size into numbered backups and flushed to disk after every
// write. One Writer may be shared by every thread of a program.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace zelkaro::platform::fs {
class AppendOnlyFile;
}

namespace zelkaro::logrotate {

// The agent's settings: agent.log plus agent.log.1 .. agent.log.5 of 10 MiB each.
inline constexpr int64_t kDefaultMaxBytes = 10 * 1024 * 1024;
inline constexpr int kDefaultBackups = 5;

class Writer {
 public:
  // Opens path for appending, creating it with mode when missing. maxBytes is the size limit of
  // the live file and backups the number of numbered backups (path.1 newest .. path.N oldest);
  // either below 1 fails with "invalid log retention settings" before any file is touched.
  static base::Result<std::unique_ptr<Writer>> Open(const std::string& path, int64_t maxBytes,
                                                    int backups, platform::fs::Access access);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Rotates when the live file would grow past maxBytes, appends data in one write and flushes
  // the file to stable storage. Returns data.size(); a failed flush is returned as the error
  // (the data was appended).
  base::Result<size_t> Write(std::string_view data);
  // Closes the live file; a second call returns no error. Writes after Close fail.
  base::Status Close();

  const std::string& path() const { return path_; }

 private:
  Writer(std::string path, int64_t maxBytes, int backups, platform::fs::Access access,
         std::unique_ptr<platform::fs::AppendOnlyFile> file);
  base::Status RotateIfNeededLocked(size_t n);
  std::string BackupPath(int n) const;

  std::mutex mu_;
  const std::string path_;
  const int64_t maxBytes_;
  const int backups_;
  const platform::fs::Access access_;
  std::unique_ptr<platform::fs::AppendOnlyFile> file_;  // null after Close or a failed reopen
  bool closed_ = false;                                 // Close was called
};

}  // namespace zelkaro::logrotate
