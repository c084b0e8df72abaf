// Windows path rules as pure string code: volume names (drive letters, UNC shares, device
// paths), absolute paths, cleaning, joining and relative paths. Letter case is ignored where
// Windows ignores it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelkaro::base::winpath {

bool IsSeparator(char c);  // '\' or '/'

// "C:" for "C:\x", "\\host\share" for "\\host\share\x", "\\?\C:" and "\\.\C:" for device
// paths, "\\?\UNC\host\share" for extended UNC paths; empty when there is none.
std::string VolumeName(std::string_view path);

// A volume followed by a separator, or a UNC share ("\\host\share" is absolute). "C:x" and
// "\x" are not absolute.
bool IsAbs(std::string_view path);

// The shortest equivalent path: separators become '\', repeated separators collapse, "." is
// removed, ".." removes the element before it (never above the root). An empty path gives ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with '\' and cleans the result; empty when all are empty.
std::string Join(const std::vector<std::string>& elems);

// The path of target relative to base, both cleaned first; elements compare without regard to
// case. Fails when the volumes differ or when one path is absolute and the other is not.
Result<std::string> Rel(std::string_view base, std::string_view target);

// Splits a cleaned path after its volume into its elements.
std::vector<std::string> Elements(std::string_view path);

// True when path equals root or lies below it (both cleaned, case ignored).
bool IsWithin(std::string_view root, std::string_view path);

}  // namespace zelkaro::base::winpath
