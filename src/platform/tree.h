// Files below a root directory, reached without ever leaving it: every operation resolves its
// path from a handle of the root opened once, refuses symbolic links, junctions and mount points
// on the way, and creates, writes and renames relative to handles it holds, so that a swap of a
// folder for a link between a check and a write cannot redirect the write. Also open files with
// positioned reads for streaming.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace zelkaro::platform::fs {

// An open file. Not safe for concurrent use except ReadAt, which keeps no position.
class File {
 public:
  virtual ~File() = default;  // closes, ignoring errors
  // Reads up to n bytes at the current position; 0 at the end of the file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads up to n bytes at offset, leaving the position alone; 0 at the end of the file.
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
  virtual base::Status Write(std::string_view data) = 0;  // all of it
  virtual base::Status Seek(int64_t offset) = 0;          // from the start
  virtual base::Result<int64_t> Size() = 0;
  virtual base::Status Sync() = 0;   // data to stable storage
  virtual base::Status Close() = 0;  // later calls fail with kClosed
  // The path the file was opened or created with.
  virtual const std::string& path() const = 0;
};

// Opens an existing file for reading. A link as the last element is not followed (kLink); what is
// not a regular file (kNotRegular) is refused without waiting on it (a pipe with no writer).
base::Result<std::unique_ptr<File>> OpenRegular(const std::string& path);
// Creates a new file at path with access, open for reading and writing; kExist when anything is
// there already (a link included, which is never followed).
base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, Access access);
// Creates a new file named prefix + random + suffix in dir, with access, open for reading and
// writing; never opens an existing file or follows a link.
base::Result<std::unique_ptr<File>> CreateUnique(const std::string& dir, std::string_view prefix,
                                                 std::string_view suffix, Access access);

// A directory tree below a root. Paths are given as their elements below the root (none empty,
// ".", ".." or holding a separator or NUL; such an element is refused with kInvalidInput).
class Tree {
 public:
  using Rel = std::vector<std::string>;
  enum class Type { kDirectory, kRegular, kLink, kOther };
  struct Entry {
    std::string name;
    Type type = Type::kOther;
    int64_t size = 0;          // regular files
    bool mount_point = false;  // a directory on which another file system is mounted
  };

  // Opens the root, an absolute path. The root itself may be a mount point (a data disk) but not
  // a link (kLink). A missing root is kNotExist unless create is set, which creates it and its
  // missing ancestors as private directories.
  static base::Result<std::unique_ptr<Tree>> Open(const std::string& root, bool create);
  virtual ~Tree() = default;

  // Checks rel from the root down: every element that exists must be reachable without passing
  // a link or mount point, and the last one must not be a link or mount point itself (kLink).
  // Checking stops without error at the first element that does not exist.
  virtual base::Status CheckNoLinks(const Rel& rel) = 0;
  // Creates the missing directories of rel one level at a time as private directories, never
  // following a link or entering a mount point (kLink); an existing non-directory is an error.
  virtual base::Status MakeDirs(const Rel& rel) = 0;
  // Opens an existing regular file for reading (kNotRegular for anything else, without waiting
  // on a pipe).
  virtual base::Result<std::unique_ptr<File>> OpenFile(const Rel& rel) = 0;
  // A new private file prefix + random + suffix in the directory dir.
  virtual base::Result<std::unique_ptr<File>> CreateTemp(const Rel& dir, std::string_view prefix,
                                                         std::string_view suffix) = 0;
  // Renames from over to (replacing a file or link named to, never following it), both in the
  // directory dir, and flushes the directory.
  virtual base::Status Rename(const Rel& dir, const std::string& from, const std::string& to) = 0;
  // Removes the file name in the directory dir.
  virtual base::Status Remove(const Rel& dir, const std::string& name) = 0;
  // The entries of the directory dir, sorted by name, links not followed.
  virtual base::Result<std::vector<Entry>> List(const Rel& dir) = 0;

  // The native path of rel below the root, for messages.
  virtual std::string NativePath(const Rel& rel) const = 0;
};

namespace testing {
// POSIX: resolve one element at a time as on kernels without openat2 (tests of that path).
void ResolveElementByElement(bool on);
}  // namespace testing

}  // namespace zelkaro::platform::fs
