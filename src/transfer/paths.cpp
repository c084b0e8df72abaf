#include "transfer/paths.h"

#include "base/strings.h"
#include "base/winpath.h"

namespace zelkaro::transfer {

using base::Error;
namespace winpath = base::winpath;

namespace {

constexpr const char* kNotCanonical = "transfer path must be a canonical local absolute path";
constexpr const char* kNotLocal = "UNC, device, and alternate-data-stream paths are denied";

bool IsWindows(std::string_view os) { return os == "windows"; }

// POSIX cleaning: repeated slashes collapse, "." goes, ".." removes the element before it (never
// above the root).
std::string CleanPosix(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (const std::string& elem : base::Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string joined = base::Join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::vector<std::string> ElementsOf(std::string_view cleaned, std::string_view os) {
  if (IsWindows(os)) return winpath::Elements(cleaned);
  std::vector<std::string> out;
  for (const std::string& e : base::Split(cleaned, '/')) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

}  // namespace

bool IsWindowsReservedElement(std::string_view element) {
  if (element == "." || element == "..") return false;
  if (!element.empty() && (element.back() == '.' || element.back() == ' ')) return true;
  // The device name is what precedes the first dot, blanks before it ignored ("nul .txt").
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base::EqualFold(stem, name)) return true;
  }
  if (stem.size() == 4 &&
      (base::EqualFold(stem.substr(0, 3), "COM") || base::EqualFold(stem.substr(0, 3), "LPT"))) {
    return stem[3] >= '0' && stem[3] <= '9';
  }
  return false;
}

base::Status validatePathSyntax(std::string_view path, std::string_view os) {
  if (path.find('\0') != std::string_view::npos || base::TrimSpace(path) != path) {
    return Error(kNotCanonical);
  }
  if (!IsWindows(os)) {
    if (path.empty() || path[0] != '/') return Error(kNotCanonical);
    return base::Ok();
  }
  if (!winpath::IsAbs(path) || base::StartsWith(path, "\\\\")) return Error(kNotCanonical);
  const std::string volume = winpath::VolumeName(path);
  if (volume.size() != 2 || volume[1] != ':' ||
      path.substr(2).find(':') != std::string_view::npos) {
    return Error(kNotLocal);
  }
  for (const std::string& elem : base::Split(path.substr(2), '\\')) {
    for (const std::string& part : base::Split(elem, '/')) {
      if (IsWindowsReservedElement(part)) return Error(kNotCanonical);
    }
  }
  return base::Ok();
}

std::string CleanPath(std::string_view path, std::string_view os) {
  return IsWindows(os) ? winpath::Clean(path) : CleanPosix(path);
}

std::optional<std::vector<std::string>> ElementsBelow(std::string_view root,
                                                      std::string_view target,
                                                      std::string_view os) {
  std::string r = CleanPath(root, os);
  std::string t = CleanPath(target, os);
  if (IsWindows(os)) {
    if (!winpath::IsAbs(r) || !winpath::IsAbs(t) || !winpath::IsWithin(r, t)) return std::nullopt;
    std::vector<std::string> re = ElementsOf(r, os);
    std::vector<std::string> te = ElementsOf(t, os);
    return std::vector<std::string>(te.begin() + static_cast<std::ptrdiff_t>(re.size()), te.end());
  }
  if (r.empty() || r[0] != '/' || t.empty() || t[0] != '/') return std::nullopt;
  std::vector<std::string> re = ElementsOf(r, os);
  std::vector<std::string> te = ElementsOf(t, os);
  if (te.size() < re.size()) return std::nullopt;
  for (size_t i = 0; i < re.size(); ++i) {
    if (re[i] != te[i]) return std::nullopt;
  }
  return std::vector<std::string>(te.begin() + static_cast<std::ptrdiff_t>(re.size()), te.end());
}

base::Result<Located> Locate(const std::vector<std::string>& roots, std::string_view path,
                             std::string_view os) {
  ZK_RETURN_IF_ERROR(validatePathSyntax(path, os));
  std::string target = CleanPath(path, os);
  for (const std::string& root : roots) {
    auto rel = ElementsBelow(root, target, os);
    if (!rel) continue;
    return Located{CleanPath(root, os), std::move(*rel), target};
  }
  return Error("path is outside configured transfer roots");
}

}  // namespace zelkaro::transfer
