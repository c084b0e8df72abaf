#include "transfer/transfer.h"

#include <cerrno>

#include "base/encoding.h"
#include "base/strings.h"
#include "fsretry/fsretry.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "transfer/archive.h"
#include "transfer/install.h"
#include "transfer/paths.h"

namespace zelkaro::transfer {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using platform::fs::File;
using platform::fs::Tree;
namespace fs = platform::fs;

namespace {

constexpr const char* kReparse = "transfer path contains a reparse point";
constexpr size_t kCopyBuffer = 256 * 1024;

// A link or mount point met by a tree operation becomes the path policy's refusal.
Error Refusal(const Error& err) { return err.Is(ErrorKind::kLink) ? Error(kReparse) : err; }

Status CheckNoLinks(Tree& tree, const Tree::Rel& rel) {
  auto st = tree.CheckNoLinks(rel);
  return st.ok() ? st : Status(Refusal(st.error()));
}

// The tree of the resolved root, created (with the missing folders of dir) for a write.
Result<std::shared_ptr<Tree>> TreeForWrite(Resolved& r, const Tree::Rel& dir) {
  if (!r.tree) {
    auto opened = Tree::Open(r.root, /*create=*/true);
    if (!opened.ok()) return Refusal(opened.error());
    r.tree = std::shared_ptr<Tree>(std::move(opened).value());
  }
  if (auto made = r.tree->MakeDirs(dir); !made.ok()) return Refusal(made.error());
  return r.tree;
}

// Reads up to limit + 1 bytes of file while hashing; returns the byte count.
Result<int64_t> HashInto(File& file, int64_t limit, base::Sha256Hasher& hash, File* copy = nullptr,
                         std::string* keep = nullptr) {
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    const int64_t room = limit + 1 - total;
    if (room <= 0) break;
    const size_t want = static_cast<size_t>(std::min<int64_t>(room, kCopyBuffer));
    ZK_ASSIGN_OR_RETURN(size_t n, file.Read(buf.data(), want));
    if (n == 0) break;
    std::string_view piece(buf.data(), n);
    hash.Update(piece);
    if (copy != nullptr) ZK_RETURN_IF_ERROR(copy->Write(piece));
    if (keep != nullptr) keep->append(piece);
    total += static_cast<int64_t>(n);
  }
  return total;
}

// Writes data (or the staged file's content) through a temporary file beside the target.
// check(count, hash) decides on what was copied before the rename.
Status WriteThroughTemp(Resolved& r, const std::function<Status(File&)>& fill) {
  if (r.rel.empty()) return Error::FromErrno(EISDIR, "write", r.target);
  Tree::Rel parent(r.rel.begin(), r.rel.end() - 1);
  ZK_ASSIGN_OR_RETURN(auto tree, TreeForWrite(r, parent));
  ZK_RETURN_IF_ERROR(CheckNoLinks(*tree, r.rel));
  testing::RunBeforeWriteHook();
  auto created = tree->CreateTemp(parent, ".zelkaro-upload-", "");
  if (!created.ok()) return Refusal(created.error());
  std::unique_ptr<File> temp = std::move(created).value();
  const std::string temp_name = fs::Base(temp->path());
  Status st = fill(*temp);
  if (st.ok()) st = temp->Sync();
  Status closed = temp->Close();
  if (st.ok()) st = closed;
  if (st.ok()) st = installFile(*tree, parent, temp_name, r.rel.back());
  if (!st.ok()) (void)tree->Remove(parent, temp_name);
  return st;
}

}  // namespace

namespace testing {
namespace {
std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace
void SetBeforeWriteHook(std::function<void()> hook) { Hook() = std::move(hook); }
void RunBeforeWriteHook() {
  if (Hook()) Hook()();
}
}  // namespace testing

bool HashMatches(std::string_view computed, std::string_view expected) {
  return !expected.empty() && base::EqualFold(computed, expected);
}

Status installFile(Tree& tree, const std::vector<std::string>& dir, const std::string& from,
                   const std::string& to) {
  return fsretry::Do("install transferred file", [&] { return tree.Rename(dir, from, to); });
}

Result<Resolved> resolve(const Policy& policy, std::string_view path) {
  ZK_ASSIGN_OR_RETURN(Located loc, Locate(policy.Roots, path, platform::kOsName));
  Resolved out;
  out.root = loc.root;
  out.rel = std::move(loc.rel);
  out.target = std::move(loc.target);
  auto tree = Tree::Open(out.root, /*create=*/false);
  if (!tree.ok()) {
    if (tree.error().Is(ErrorKind::kNotExist)) return out;  // nothing below it exists yet
    return Refusal(tree.error());
  }
  out.tree = std::shared_ptr<Tree>(std::move(tree).value());
  ZK_RETURN_IF_ERROR(CheckNoLinks(*out.tree, out.rel));
  return out;
}

Result<Downloaded> Download(const Policy& policy, std::string_view path, bool archive) {
  ZK_ASSIGN_OR_RETURN(Resolved r, resolve(policy, path));
  if (!r.tree) return Error::FromErrno(ENOENT, "open", r.target);
  std::string data;
  if (archive) {
    ZK_ASSIGN_OR_RETURN(std::string zip, archive::WriteFolder(*r.tree, r.rel, policy.MaxBytes,
                                                              archive::Mode::kInline));
    bool truncated = false;
    auto read = fs::ReadFilePrefix(zip, static_cast<size_t>(policy.MaxBytes) + 1, &truncated);
    (void)fs::Remove(zip);
    if (!read.ok()) return read.error();
    data = std::move(read).value();
  } else {
    auto file = r.tree->OpenFile(r.rel);
    if (!file.ok()) return Refusal(file.error());
    base::Sha256Hasher ignored;
    if (auto read = HashInto(**file, policy.MaxBytes, ignored, nullptr, &data); !read.ok()) {
      return read.error();
    }
  }
  if (static_cast<int64_t>(data.size()) > policy.MaxBytes) {
    return Error("transfer exceeds configured size");
  }
  return Downloaded{base::Base64Encode(data), base::Sha256Hex(data)};
}

Result<Source> OpenDownload(const Policy& policy, std::string_view path) {
  ZK_ASSIGN_OR_RETURN(Resolved r, resolve(policy, path));
  if (!r.tree) return Error::FromErrno(ENOENT, "open", r.target);
  auto opened = r.tree->OpenFile(r.rel);
  if (!opened.ok()) {
    if (opened.error().Is(ErrorKind::kNotRegular)) {
      return Error("transfer is not a regular file or exceeds configured size");
    }
    return Refusal(opened.error());
  }
  Source src;
  src.file = std::move(opened).value();
  ZK_ASSIGN_OR_RETURN(src.size, src.file->Size());
  if (src.size > policy.MaxBytes) {
    return Error("transfer is not a regular file or exceeds configured size");
  }
  base::Sha256Hasher hash;
  auto count = HashInto(*src.file, policy.MaxBytes, hash);
  if (!count.ok()) return count.error();
  if (*count != src.size) return Error("source file changed while hashing");
  src.sha256 = hash.FinalHex();
  ZK_RETURN_IF_ERROR(src.file->Seek(0));
  src.reopen = [tree = r.tree, rel = r.rel]() -> Result<std::unique_ptr<File>> {
    auto f = tree->OpenFile(rel);
    if (!f.ok()) return Refusal(f.error());
    return f;
  };
  return src;
}

Result<Source> OpenArchive(const Policy& policy, std::string_view path) {
  ZK_ASSIGN_OR_RETURN(Resolved r, resolve(policy, path));
  if (!r.tree) return Error("archive source is not a directory");
  if (auto list = r.tree->List(r.rel); !list.ok()) {
    if (list.error().Is(ErrorKind::kNotExist)) return Error("archive source is not a directory");
    return Refusal(list.error());
  }
  ZK_ASSIGN_OR_RETURN(std::string zip, archive::WriteFolder(*r.tree, r.rel, policy.MaxBytes,
                                                            archive::Mode::kChannel));
  Source src;
  auto fail = [&](Error err) -> Result<Source> {
    src.file.reset();  // closed first: Windows removes no open file
    (void)fs::Remove(zip);
    return err;
  };
  auto opened = fs::OpenRegular(zip);
  if (!opened.ok()) return fail(opened.error());
  src.file = std::move(opened).value();
  src.temp_path = zip;
  auto size = src.file->Size();
  if (!size.ok()) return fail(size.error());
  src.size = *size;
  if (src.size > policy.MaxBytes) return fail(Error("compressed archive exceeds configured size"));
  base::Sha256Hasher hash;
  auto count = HashInto(*src.file, src.size, hash);
  if (!count.ok()) return fail(count.error());
  if (*count != src.size) return fail(Error("source file changed while hashing"));
  src.sha256 = hash.FinalHex();
  if (auto st = src.file->Seek(0); !st.ok()) return fail(st.error());
  src.reopen = [zip]() { return fs::OpenRegular(zip); };
  return src;
}

Status Upload(const Policy& policy, std::string_view path, std::string_view data_base64,
              bool archive, std::string_view sha256) {
  ZK_ASSIGN_OR_RETURN(Resolved r, resolve(policy, path));
  auto data = base::Base64Decode(data_base64);
  if (!data.ok() || static_cast<int64_t>(data->size()) > policy.MaxBytes) {
    return Error("invalid or oversized transfer data");
  }
  if (!HashMatches(base::Sha256Hex(*data), sha256)) return Error("transfer hash mismatch");
  if (archive) {
    ZK_ASSIGN_OR_RETURN(auto tree, TreeForWrite(r, r.rel));
    ZK_RETURN_IF_ERROR(CheckNoLinks(*tree, r.rel));
    return archive::ExtractBytes(*tree, r.rel, *data, policy.MaxBytes);
  }
  return WriteThroughTemp(r, [&](File& f) { return f.Write(*data); });
}

Status UploadFile(const Policy& policy, std::string_view path, const std::string& staged,
                  bool archive, std::string_view sha256) {
  ZK_ASSIGN_OR_RETURN(Resolved r, resolve(policy, path));
  ZK_ASSIGN_OR_RETURN(auto source, fs::OpenRegular(staged));
  if (archive) {
    base::Sha256Hasher hash;
    ZK_ASSIGN_OR_RETURN(int64_t count, HashInto(*source, policy.MaxBytes, hash));
    if (count > policy.MaxBytes || !HashMatches(hash.FinalHex(), sha256)) {
      return Error("transfer hash mismatch or size exceeded");
    }
    (void)source->Close();
    ZK_ASSIGN_OR_RETURN(auto tree, TreeForWrite(r, r.rel));
    ZK_RETURN_IF_ERROR(CheckNoLinks(*tree, r.rel));
    return archive::ExtractFile(*tree, r.rel, staged, policy.MaxBytes);
  }
  ZK_ASSIGN_OR_RETURN(int64_t size, source->Size());
  if (size > policy.MaxBytes) return Error("transfer exceeds configured size");
  return WriteThroughTemp(r, [&](File& temp) -> Status {
    base::Sha256Hasher hash;
    ZK_ASSIGN_OR_RETURN(int64_t count, HashInto(*source, policy.MaxBytes, hash, &temp));
    if (count != size) return Error("staged transfer size changed");
    if (!HashMatches(hash.FinalHex(), sha256)) return Error("transfer hash mismatch");
    return base::Ok();
  });
}

}  // namespace zelkaro::transfer
