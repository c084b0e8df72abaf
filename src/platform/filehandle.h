// Open file handles: an append-only file that can report its size and flush to stable storage,
// and creation of a file that must not exist yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace zelkaro::platform::fs {

// A file opened write-only for appending. Not safe for concurrent use: callers serialise.
class AppendOnlyFile {
 public:
  // Opens the file for appending, creating it with access when missing.
  static base::Result<std::unique_ptr<AppendOnlyFile>> Open(const std::string& path, Access access);
  ~AppendOnlyFile();  // closes the file when still open, ignoring errors
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // Current size of the open file.
  base::Result<int64_t> Size() const;
  // Appends all of data; returns its length.
  base::Result<size_t> Write(std::string_view data);
  // Flushes the file's data to stable storage.
  base::Status Sync();
  // Closes the file; later calls return a kClosed error.
  base::Status Close();

  const std::string& path() const { return path_; }

 private:
  AppendOnlyFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_;  // file descriptor (POSIX) or HANDLE (Windows); -1 when closed
};

// Creates an empty file with access, failing with kExist when the path already exists. No handle
// to an existing file is opened, so locks other code holds on it are never disturbed.
base::Status CreateNewFile(const std::string& path, Access access);

}  // namespace zelkaro::platform::fs
