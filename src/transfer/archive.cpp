#include "transfer/archive.h"

#include <zip.h>

#include <set>

#include "base/strings.h"
#include "base/winpath.h"
#include "fsretry/fsretry.h"
#include "platform/fs.h"
#include "transfer/install.h"
#include "transfer/paths.h"
#include "transfer/transfer.h"
#include "transfer/zipreader.h"

namespace zelkaro::transfer::archive {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using platform::fs::Tree;
namespace fs = platform::fs;
namespace winpath = base::winpath;

namespace {

constexpr const char* kReparse = "transfer path contains a reparse point";
constexpr const char* kUnsupported = "unsupported archive entry type";

// An archive with no entries: only the end-of-central-directory record.
constexpr std::string_view kEmptyZip("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

std::string ZipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

std::string ArchiveError(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// The limit's refusals by mode.
const char* OverLimit(Mode mode) {
  return mode == Mode::kInline ? "archive exceeds limit" : "archive exceeds configured size";
}

// ---- Writing ----

struct WriteState {
  Tree* tree = nullptr;
  int64_t limit = 0;
  Mode mode = Mode::kChannel;
  int64_t read_total = 0;        // bytes read into the archive so far
  std::optional<Error> failure;  // the first error of a source, reported instead of libzip's
};

// One archive entry: the file is opened below the root when libzip reads it, never by path.
struct EntrySource {
  WriteState* state;
  Tree::Rel rel;
  std::unique_ptr<fs::File> file;
  zip_error_t error;
};

zip_int64_t EntryCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<EntrySource*>(user);
  WriteState& st = *src->state;
  auto fail = [&](Error err) -> zip_int64_t {
    if (!st.failure) st.failure = std::move(err);
    zip_error_set(&src->error, ZIP_ER_READ, 0);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      auto file = st.tree->OpenFile(src->rel);
      if (!file.ok()) {
        if (file.error().Is(ErrorKind::kLink)) return fail(Error(kReparse));
        if (file.error().Is(ErrorKind::kNotRegular)) return fail(Error(kUnsupported));
        return fail(file.error());
      }
      src->file = std::move(file).value();
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // At most one byte past the limit is read: enough to know it was passed.
      int64_t room = st.limit + 1 - st.read_total;
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), room));
      if (want == 0) return fail(Error(OverLimit(st.mode)));
      auto n = src->file->Read(static_cast<char*>(data), want);
      if (!n.ok()) return fail(n.error());
      st.read_total += static_cast<int64_t>(*n);
      if (st.read_total > st.limit) return fail(Error(OverLimit(st.mode)));
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      src->file.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* zs = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (zs == nullptr) return -1;
      zip_stat_init(zs);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds the regular files below dir (elements below the folder: prefix) in name order.
Status AddFolder(zip_t* za, WriteState& st, const Tree::Rel& dir, const std::string& prefix,
                 int64_t& listed, int& entries) {
  ZK_ASSIGN_OR_RETURN(auto list, st.tree->List(dir));
  for (const Tree::Entry& e : list) {
    Tree::Rel rel = dir;
    rel.push_back(e.name);
    const std::string name = prefix.empty() ? e.name : prefix + "/" + e.name;
    switch (e.type) {
      case Tree::Type::kDirectory:
        if (e.mount_point) return Error(kReparse);
        ZK_RETURN_IF_ERROR(AddFolder(za, st, rel, name, listed, entries));
        continue;
      case Tree::Type::kLink:
        return Error(kReparse);
      case Tree::Type::kOther:
        return Error(kUnsupported);
      case Tree::Type::kRegular:
        break;
    }
    listed += e.size;
    if (listed > st.limit) return Error(OverLimit(st.mode));
    auto* src = new EntrySource{&st, rel, nullptr, {}};
    zip_error_init(&src->error);
    zip_error_t create_error;
    zip_error_init(&create_error);
    zip_source_t* zs = zip_source_function_create(EntryCallback, src, &create_error);
    if (zs == nullptr) {
      zip_error_fini(&src->error);
      delete src;
      Error err("zip: " + ZipErrorText(&create_error));
      zip_error_fini(&create_error);
      return err;
    }
    zip_error_fini(&create_error);
    zip_int64_t index = zip_file_add(za, name.c_str(), zs, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(zs);
      return Error("zip: " + ArchiveError(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      return Error("zip: " + ArchiveError(za));
    }
    ++entries;
  }
  return base::Ok();
}

// ---- Reading ----

Status ExtractArchive(const ZipReader& zip, Tree& tree, const Tree::Rel& folder, int64_t limit) {
  const int64_t count = zip.Count();
  std::set<std::string> seen;
  int64_t declared_total = 0;
  for (int64_t i = 0; i < count; ++i) {
    ZK_ASSIGN_OR_RETURN(ZipReader::Entry entry, zip.At(i));
    const std::string& raw_name = entry.name;
    // Names, duplicates (letter case ignored), type, size, containment: in that order.
    std::string cleaned = raw_name;
    for (char& c : cleaned) {
      if (c == '/') c = '\\';
    }
    cleaned = winpath::Clean(cleaned);
    if (cleaned == "." || winpath::IsAbs(cleaned)) return Error("invalid archive path");
    const std::string key = base::ToLower(cleaned);
    if (!seen.insert(key).second) return Error("duplicate archive entry");
    if (!entry.directory && !entry.regular) return Error(kUnsupported);
    const int64_t before = declared_total;
    declared_total += entry.declared_size;
    if (declared_total > limit) return Error("expanded archive exceeds limit");
    ZK_ASSIGN_OR_RETURN(Tree::Rel elems, EntryElements(raw_name));
    Tree::Rel target = folder;
    target.insert(target.end(), elems.begin(), elems.end());

    if (entry.directory) {
      auto made = tree.MakeDirs(target);
      if (!made.ok()) return made.error().Is(ErrorKind::kLink) ? Error(kReparse) : made.error();
      auto checked = tree.CheckNoLinks(target);
      if (!checked.ok()) {
        return checked.error().Is(ErrorKind::kLink) ? Error(kReparse) : checked.error();
      }
      continue;
    }
    Tree::Rel parent(target.begin(), target.end() - 1);
    const std::string name = target.back();
    if (auto made = tree.MakeDirs(parent); !made.ok()) {
      return made.error().Is(ErrorKind::kLink) ? Error(kReparse) : made.error();
    }
    if (auto checked = tree.CheckNoLinks(target); !checked.ok()) {
      return checked.error().Is(ErrorKind::kLink) ? Error(kReparse) : checked.error();
    }
    testing::RunBeforeWriteHook();
    auto temp = tree.CreateTemp(parent, ".zelkaro-extract-", "");
    if (!temp.ok()) return temp.error().Is(ErrorKind::kLink) ? Error(kReparse) : temp.error();
    std::unique_ptr<fs::File> out = std::move(temp).value();
    const std::string temp_name = fs::Base(out->path());
    // What this entry may add: what the earlier entries' declared sizes left of the limit.
    auto read =
        zip.Read(i, limit - before, [&](std::string_view piece) { return out->Write(piece); });
    Status copied = base::Ok();
    if (!read.ok()) {
      copied = read.error().Is(ErrorKind::kTooLarge) ? Error("expanded archive exceeds limit")
                                                     : read.error();
    }
    if (copied.ok()) copied = out->Sync();
    Status closed = out->Close();
    if (copied.ok()) copied = closed;
    if (!copied.ok()) {
      (void)tree.Remove(parent, temp_name);
      return copied;
    }
    if (auto st = installFile(tree, parent, temp_name, name); !st.ok()) {
      (void)tree.Remove(parent, temp_name);
      return st;
    }
  }
  return base::Ok();
}

}  // namespace

Result<std::vector<std::string>> EntryElements(std::string_view raw_name) {
  std::string name(raw_name);
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  name = winpath::Clean(name);
  if (name == "." || winpath::IsAbs(name) || !winpath::VolumeName(name).empty()) {
    return Error("invalid archive path");
  }
  if (name == ".." || base::StartsWith(name, "..\\")) return Error("archive path traversal");
  std::vector<std::string> out;
  for (const std::string& e : base::Split(name, '\\')) {
    if (e.empty()) continue;  // the rooted form "\x" lands below the folder
    if (e.find(':') != std::string::npos || e.find('\0') != std::string::npos ||
        IsWindowsReservedElement(e)) {
      return Error("invalid archive path");
    }
    out.push_back(e);
  }
  if (out.empty()) return Error("invalid archive path");
  return out;
}

Result<std::string> WriteFolder(Tree& tree, const std::vector<std::string>& folder, int64_t limit,
                                Mode mode) {
  ZK_ASSIGN_OR_RETURN(auto created,
                      fs::CreateUnique(fs::TempDir(), "zelkaro-archive-", ".zip", fs::kPrivate));
  const std::string path = created->path();
  (void)created->Close();
  auto fail = [&](Error err) -> Result<std::string> {
    (void)fs::Remove(path);
    return err;
  };
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err("zip: " + ZipErrorText(&e));
    zip_error_fini(&e);
    return fail(err);
  }
  WriteState st;
  st.tree = &tree;
  st.limit = limit;
  st.mode = mode;
  int64_t listed = 0;
  int entries = 0;
  Status added = AddFolder(za, st, folder, "", listed, entries);
  if (!added.ok()) {
    zip_discard(za);
    return fail(added.error());
  }
  if (zip_close(za) != 0) {
    Error err = st.failure ? *st.failure : Error("zip: " + ArchiveError(za));
    zip_discard(za);
    return fail(err);
  }
  if (entries == 0) {
    // libzip writes no file for an archive without entries.
    if (auto w = fs::WriteFileSync(path, kEmptyZip, fs::kPrivate); !w.ok()) return fail(w.error());
  }
  return path;
}

Status ExtractBytes(Tree& tree, const std::vector<std::string>& folder, const std::string& data,
                    int64_t limit) {
  ZK_ASSIGN_OR_RETURN(auto zip, ZipReader::OpenBytes(data));
  return ExtractArchive(*zip, tree, folder, limit);
}

Status ExtractFile(Tree& tree, const std::vector<std::string>& folder, const std::string& zip_path,
                   int64_t limit) {
  ZK_ASSIGN_OR_RETURN(auto zip, ZipReader::OpenFile(zip_path));
  return ExtractArchive(*zip, tree, folder, limit);
}

}  // namespace zelkaro::transfer::archive
