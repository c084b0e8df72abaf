// ZIP archives made and read by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelkaro::transfer::testing {

struct ZipEntry {
  enum Type { kFile, kDirectory, kSymlink };
  std::string name;
  std::string content;  // a link's target for kSymlink
  Type type = kFile;
  int64_t declared = -1;  // a size written into the headers instead of the real one
};

// The bytes of a ZIP archive with the entries in order (Deflate).
std::string MakeZip(const std::vector<ZipEntry>& entries);
// The entry names of an archive, in order.
std::vector<std::string> ZipNames(const std::string& zip);

}  // namespace zelkaro::transfer::testing
