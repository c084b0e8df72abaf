// ZIP archives unpacked below a root: whatever the archive holds, nothing is written outside the
// root and the limit holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/tree.h"
#include "transfer/archive.h"

namespace {
const std::string& Base() {
  static const std::string dir = *zelkaro::platform::fs::MakeTempDir("zk-archive-fuzz-");
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = zelkaro::platform::fs;
  namespace stdfs = std::filesystem;
  const std::string base = Base();
  const std::string root = base + "/root";
  stdfs::remove_all(base + "/root");
  stdfs::create_directories(root + "/into");
  auto tree = fs::Tree::Open(root, false);
  if (!tree.ok()) __builtin_trap();
  constexpr int64_t kLimit = 1 << 16;
  (void)zelkaro::transfer::archive::ExtractBytes(
      **tree, {"into"}, std::string(reinterpret_cast<const char*>(data), size), kLimit);
  // Only the base's root exists, and below it only "into"; the bytes written stay in the limit.
  uintmax_t total = 0;
  for (const auto& e : stdfs::directory_iterator(base)) {
    if (e.path().filename() != "root") __builtin_trap();
  }
  for (const auto& e : stdfs::directory_iterator(root)) {
    if (e.path().filename() != "into") __builtin_trap();
  }
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) __builtin_trap();
    if (e.is_regular_file()) total += e.file_size();
  }
  if (total > static_cast<uintmax_t>(kLimit)) __builtin_trap();
  return 0;
}
