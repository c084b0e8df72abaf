// Which local paths a file job may name: the spelling rules of each operating system (chosen by
// its name, so that both rule sets are tested on every build) and containment in a root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelkaro::transfer {

// Refuses what is not a plain local absolute path under the rules of os ("windows", or POSIX
// for any other name):
//   "transfer path must be a canonical local absolute path": blanks around the path, a relative
//     path, a NUL; on Windows also "\\" (UNC), "\\?\" and "\\.\" prefixes, and elements Windows
//     would silently rename (reserved device names such as "CON" or "nul.txt", trailing dots or
//     spaces);
//   "UNC, device, and alternate-data-stream paths are denied" (Windows): a volume that is not a
//     drive letter ("//host/share"), or a colon after the drive (a data stream).
// "." and ".." elements are allowed; they are cleaned away before containment is checked.
base::Status validatePathSyntax(std::string_view path, std::string_view os);

// The cleaned form of an absolute path under the rules of os.
std::string CleanPath(std::string_view path, std::string_view os);

// The elements of target below root (both cleaned; Windows compares them without regard to
// case): empty when target is root, nullopt when it lies outside (another volume, "..").
std::optional<std::vector<std::string>> ElementsBelow(std::string_view root,
                                                      std::string_view target, std::string_view os);

// Whether one path element is refused on Windows: a reserved device name (with or without an
// extension) or a name ending in a dot or a space ("." and ".." excepted).
bool IsWindowsReservedElement(std::string_view element);

// A path found inside the configured roots.
struct Located {
  std::string root;              // the containing root, cleaned
  std::vector<std::string> rel;  // elements below it
  std::string target;            // the cleaned target
};

// validatePathSyntax, cleaning, then the first root (in configured order) that contains the
// target; roots that are not absolute are skipped. "path is outside configured transfer roots"
// when none does.
base::Result<Located> Locate(const std::vector<std::string>& roots, std::string_view path,
                             std::string_view os);

}  // namespace zelkaro::transfer
