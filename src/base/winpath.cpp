#include "base/winpath.h"

#include "base/strings.h"

namespace zelkaro::base::winpath {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

namespace {
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume name at the start of path.
size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() < 2 || !IsSeparator(p[0]) || !IsSeparator(p[1])) return 0;
  // Device paths: \\?\ and \\.\ prefixes.
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsSeparator(p[3])) {
    std::string_view rest = p.substr(4);
    if (rest.size() >= 3 && EqualFold(rest.substr(0, 3), "UNC") &&
        (rest.size() == 3 || IsSeparator(rest[3]))) {
      // \\?\UNC\host\share
      size_t i = 4 + 3;
      if (i >= p.size()) return p.size();
      ++i;  // separator after UNC
      size_t host_end = i;
      while (host_end < p.size() && !IsSeparator(p[host_end])) ++host_end;
      if (host_end >= p.size()) return p.size();
      size_t share_end = host_end + 1;
      while (share_end < p.size() && !IsSeparator(p[share_end])) ++share_end;
      return share_end;
    }
    // \\?\C: or \\.\pipe etc: the next element.
    size_t end = 4;
    while (end < p.size() && !IsSeparator(p[end])) ++end;
    return end;
  }
  // UNC: \\host\share
  if (p.size() == 2 || IsSeparator(p[2])) return 0;  // "\\\x" is not a UNC path
  size_t host_end = 2;
  while (host_end < p.size() && !IsSeparator(p[host_end])) ++host_end;
  if (host_end >= p.size() || host_end + 1 >= p.size() || IsSeparator(p[host_end + 1])) {
    return 0;  // no share name
  }
  size_t share_end = host_end + 1;
  while (share_end < p.size() && !IsSeparator(p[share_end])) ++share_end;
  return share_end;
}

std::string NormalizeSeparators(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}
}  // namespace

std::string VolumeName(std::string_view path) {
  return NormalizeSeparators(path.substr(0, VolumeLen(path)));
}

bool IsAbs(std::string_view path) {
  size_t v = VolumeLen(path);
  if (v == 0) return false;
  if (v > 2 || !(IsLetter(path[0]) && path[1] == ':')) return true;  // UNC or device path
  return path.size() > 2 && IsSeparator(path[2]);
}

std::string Clean(std::string_view original) {
  size_t vlen = VolumeLen(original);
  std::string vol = NormalizeSeparators(original.substr(0, vlen));
  std::string_view path = original.substr(vlen);
  if (path.empty()) {
    if (vlen > 1 && !(vlen == 2 && original[1] == ':')) return vol + "\\";  // UNC root
    return vol + ".";
  }
  bool rooted = IsSeparator(path[0]);
  std::vector<std::string> out;
  size_t dotdot_floor = 0;  // elements below this index cannot be removed by ".."
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot_floor) {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
        dotdot_floor = out.size();
      }
      continue;
    }
    out.emplace_back(elem);
  }
  std::string result = vol;
  if (rooted) result += '\\';
  result += base::Join(out, "\\");
  if (result == vol) result += ".";
  // A relative first element with a colon would read as a volume: guard it with ".\".
  if (vol.empty() && !rooted && !out.empty() && VolumeLen(out[0]) == 2 && out[0].size() >= 2) {
    result = ".\\" + result;
  }
  return result;
}

std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!any) {
      joined = e;
      any = true;
      continue;
    }
    if (!joined.empty() && IsSeparator(joined.back())) {
      joined += e;
    } else if (joined.size() == 2 && joined[1] == ':' && IsLetter(joined[0])) {
      joined += e;  // "C:" + "x" stays relative to the drive: "C:x"
    } else {
      joined += '\\';
      joined += e;
    }
  }
  if (!any) return "";
  return Clean(joined);
}

std::vector<std::string> Elements(std::string_view path) {
  std::string cleaned = Clean(path);
  std::string_view rest = std::string_view(cleaned).substr(VolumeLen(cleaned));
  std::vector<std::string> out;
  for (auto& e : Split(rest, '\\')) {
    if (!e.empty() && e != ".") out.push_back(e);
  }
  return out;
}

Result<std::string> Rel(std::string_view base, std::string_view target) {
  std::string b = Clean(base);
  std::string t = Clean(target);
  auto err = [&] {
    return Error(ErrorKind::kInvalidInput,
                 "Rel: can't make " + std::string(target) + " relative to " + std::string(base));
  };
  if (!EqualFold(VolumeName(b), VolumeName(t))) return err();
  std::string_view bp = std::string_view(b).substr(VolumeLen(b));
  std::string_view tp = std::string_view(t).substr(VolumeLen(t));
  bool babs = !bp.empty() && bp[0] == '\\';
  bool tabs = !tp.empty() && tp[0] == '\\';
  if (babs != tabs) return err();
  auto be = Elements(b);
  auto te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && EqualFold(be[common], te[common])) ++common;
  for (size_t k = common; k < be.size(); ++k) {
    if (be[k] == "..") return err();
  }
  std::vector<std::string> parts;
  for (size_t k = common; k < be.size(); ++k) parts.emplace_back("..");
  for (size_t k = common; k < te.size(); ++k) parts.push_back(te[k]);
  if (parts.empty()) return std::string(".");
  return base::Join(parts, "\\");
}

bool IsWithin(std::string_view root, std::string_view path) {
  auto rel = Rel(root, path);
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  if (r == ".") return true;
  return !(r == ".." || StartsWith(r, "..\\"));
}

}  // namespace zelkaro::base::winpath
