// ZIP archives of the transfer roots (internal to the module): a folder written to a temporary
// ZIP, and an archive unpacked below a root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/tree.h"

namespace zelkaro::transfer::archive {

// How a folder archive counts its limit and names its refusals.
enum class Mode {
  kInline,   // a ZIP for an inline download: "archive exceeds limit"
  kChannel,  // a ZIP for a channel download: "archive exceeds configured size",
             // "unsupported archive entry type"
};

// Writes every regular file below folder (walked in name order, links never followed) into a new
// ZIP file in the system's temporary directory, Deflate, names relative to folder with "/". The
// bytes read into the archive count against limit. The temporary file is removed on failure;
// on success its path is returned.
base::Result<std::string> WriteFolder(platform::fs::Tree& tree,
                                      const std::vector<std::string>& folder, int64_t limit,
                                      Mode mode);

// The rules for an entry name, the same on every system: "/" and "\" both separate, the name is
// cleaned, and it must stay below the folder. Returns the elements, or "invalid archive path"
// (empty, absolute with a drive, a volume or colon, a name Windows would rename) or "archive
// path traversal" ("..").
base::Result<std::vector<std::string>> EntryElements(std::string_view raw_name);

// Unpacks an archive (its bytes in memory, or a file) below folder of tree, entries in archive
// order: at most limit bytes in all, each entry to a temporary file beside its target and then
// renamed over it. Entries written before an error stay in place.
base::Status ExtractBytes(platform::fs::Tree& tree, const std::vector<std::string>& folder,
                          const std::string& data, int64_t limit);
base::Status ExtractFile(platform::fs::Tree& tree, const std::vector<std::string>& folder,
                         const std::string& zip_path, int64_t limit);

}  // namespace zelkaro::transfer::archive
