// Files and directories of the native file system. Errors carry errno kinds (kNotExist,
// kPermission, kBusy, ...) and the texts "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timeutil.h"

namespace zelkaro::platform::fs {

// Who may use what a call creates. Linux: permission bits, applied exactly (the umask does not
// narrow them): private files 0600 and directories 0700, public files 0644 and directories 0755.
// Windows: the access-control list inherited from the parent directory, whose own list (the state
// directory's, set at installation) is the barrier there.
enum class Access {
  kPrivate,            // the owner only
  kPublic,             // everyone may read
  kPrivateExecutable,  // the owner only, and a program the owner may run (Linux: 0700)
  kPublicExecutable,   // a program everyone may read and run (Linux: 0755)
};
inline constexpr Access kPrivate = Access::kPrivate;
inline constexpr Access kPublic = Access::kPublic;
inline constexpr Access kPrivateExecutable = Access::kPrivateExecutable;
inline constexpr Access kPublicExecutable = Access::kPublicExecutable;

base::Result<std::string> ReadFile(const std::string& path);
// Reads at most max bytes; sets *truncated when the file is longer.
base::Result<std::string> ReadFilePrefix(const std::string& path, size_t max, bool* truncated);
// Reads the last max bytes (the whole file when shorter) by seeking to them, so a large file is
// never read whole. A file that grows meanwhile gives at most max bytes from where the read began.
base::Result<std::string> ReadFileSuffix(const std::string& path, size_t max);
// Creates or truncates the file (with access, for a new file) and writes data in place.
base::Status WriteFile(const std::string& path, std::string_view data, Access access);
// Like WriteFile, then flushes the file to stable storage.
base::Status WriteFileSync(const std::string& path, std::string_view data, Access access);
// Replaces path with data whole or not at all: a uniquely named sibling file is written with
// access, flushed and renamed over path; it is removed on failure.
base::Status ReplaceFile(const std::string& path, std::string_view data, Access access);
// Appends one buffer at the end, creating the file with access.
base::Status AppendFile(const std::string& path, std::string_view data, Access access);

// Creates one directory (its parent must exist) with access; kExist when anything is there.
base::Status Mkdir(const std::string& path, Access access);
// Creates a new file exclusively (kExist when anything is there, a link included) with access
// and writes data; the file is removed again when writing or closing fails.
base::Status CreateFileExclusive(const std::string& path, std::string_view data, Access access);
// Creates the directory and its missing ancestors with access.
base::Status MkdirAll(const std::string& path, Access access);
// A directory for secrets: created (with missing ancestors) when absent. An existing one must
// be a real directory (not a link) of this process's user; wider permissions are narrowed to
// the owner's (0700). Refused otherwise (kPermission).
base::Status EnsurePrivateDir(const std::string& path);
base::Status Remove(const std::string& path);     // a file or an empty directory
base::Status RemoveAll(const std::string& path);  // a whole tree; missing is not an error
// Renames over an existing target (atomic on one file system) and flushes the directory.
base::Status Rename(const std::string& from, const std::string& to);
// Replaces target with replacement and keeps target's previous content under backup. The target
// name always names the old or the new content, never nothing. The target must exist; afterwards
// the replacement's name is gone and an earlier file named backup is replaced. Linux: the
// replacement is flushed, the target hard-linked to the backup name (copied when the file system
// has no links), the replacement renamed over the target and the directory flushed. Windows:
// ReplaceFileW with write-through.
base::Status ReplaceWithBackup(const std::string& target, const std::string& replacement,
                               const std::string& backup);
// Flushes a directory's entries (new, renamed or linked names) to stable storage.
base::Status SyncDir(const std::string& dir);

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  int64_t size = 0;
  int mode = 0;         // POSIX permission bits (Windows: 0666, or 0444 for a read-only file)
  base::Time modified;  // time of the last change of the content
};
// Which file-system object a path names: device and inode on Linux, volume serial number and
// file index on Windows. Two names of one object have equal identities.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the object at path itself: a final link is not followed (Windows: a reparse
// point is opened as itself).
base::Result<FileIdentity> LstatIdentity(const std::string& path);

base::Result<FileInfo> Stat(const std::string& path);   // follows links
base::Result<FileInfo> Lstat(const std::string& path);  // does not follow links
bool Exists(const std::string& path);
base::Result<std::vector<std::string>> ListDir(const std::string& path);

// Lower-case hexadecimal SHA-256 of the whole file, read in pieces.
base::Result<std::string> HashFile(const std::string& path);

// Native path helpers.
// The cleaned absolute form of path, a relative one taken from the working directory: repeated
// separators collapse, "." goes and ".." removes the element before it, without looking at the
// file system (Linux). Windows: GetFullPathNameW, then backslashes only and no trailing one but a
// drive's root. Errors: an empty path or one holding NUL (kInvalidInput), an unreadable working
// directory.
base::Result<std::string> Abs(const std::string& path);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

// The system's directory for temporary files.
std::string TempDir();
// A new private directory under the system's temporary directory.
base::Result<std::string> MakeTempDir(const std::string& prefix);

}  // namespace zelkaro::platform::fs
