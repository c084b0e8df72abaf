// Moving bytes between the transfer roots and memory or staged files: a file or a folder (as a
// ZIP archive) read for a download, a file written or a ZIP archive unpacked for an upload. Every
// path lies inside a configured root and is reached without passing a link or mount point;
// every write goes to a temporary file beside its target and then replaces the target in one
// rename.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/tree.h"

namespace zelkaro::transfer {

struct Policy {
  std::vector<std::string> Roots;
  int64_t MaxBytes = 0;  // per operation: file, archive, expanded archive, decoded data
};

// A path inside a root: the root's tree (null when the root does not exist yet), the elements
// below it and the cleaned target.
struct Resolved {
  std::shared_ptr<platform::fs::Tree> tree;
  std::string root;
  std::vector<std::string> rel;
  std::string target;
};

// The path's syntax, its root, and no link or mount point between the root and the target (the
// root included): "transfer path contains a reparse point".
base::Result<Resolved> resolve(const Policy& policy, std::string_view path);

struct Downloaded {
  std::string data_base64;
  std::string sha256;
};
// The file, or a ZIP of the folder, inline.
base::Result<Downloaded> Download(const Policy& policy, std::string_view path, bool archive);

// An open source for a channel download: positioned at its start, with its size and hash.
struct Source {
  std::unique_ptr<platform::fs::File> file;
  int64_t size = 0;
  std::string sha256;
  std::string temp_path;  // the temporary ZIP of an archive (the caller deletes it), else empty
  // A further handle on the same content, for readers working side by side.
  std::function<base::Result<std::unique_ptr<platform::fs::File>>()> reopen;
};
base::Result<Source> OpenDownload(const Policy& policy, std::string_view path);
base::Result<Source> OpenArchive(const Policy& policy, std::string_view path);

// Writes Base64 data (or unpacks it as a ZIP into the folder path) after checking its SHA-256.
base::Status Upload(const Policy& policy, std::string_view path, std::string_view data_base64,
                    bool archive, std::string_view sha256);
// The same from a staged local file.
base::Status UploadFile(const Policy& policy, std::string_view path, const std::string& staged,
                        bool archive, std::string_view sha256);

// Lower-case hexadecimal SHA-256 comparison, letter case ignored; an empty expectation never
// matches.
bool HashMatches(std::string_view computed, std::string_view expected);

namespace testing {
// Runs between the checks of a write and the creation of its temporary file (tests swap a folder
// for a link there); nullptr for none.
void SetBeforeWriteHook(std::function<void()> hook);
void RunBeforeWriteHook();
}  // namespace testing

}  // namespace zelkaro::transfer
