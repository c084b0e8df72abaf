// Reading ZIP archives with bounded cost: entry names, types and declared sizes, and entry
// contents counted by the bytes actually read (never trusting a declared size).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::transfer {

class ZipReader {
 public:
  struct Entry {
    std::string name;           // as stored (no encoding conversion)
    bool directory = false;     // a directory entry (by its type or a name ending in a separator)
    bool regular = false;       // a regular file; false for directories, links, devices, pipes
    int64_t declared_size = 0;  // the uncompressed size the archive declares
  };

  // Opens an archive held in memory; data must outlive the reader. Errors: "zip: <reason>".
  static base::Result<std::unique_ptr<ZipReader>> OpenBytes(std::string_view data);
  // Opens an archive file. Errors: "zip: <reason>".
  static base::Result<std::unique_ptr<ZipReader>> OpenFile(const std::string& path);

  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  int64_t Count() const;
  base::Result<Entry> At(int64_t index) const;

  // Hands the content of entry index to sink in pieces and returns the number of bytes read.
  // More than limit bytes end the read with a kTooLarge error (callers word it); a content whose
  // length differs from the declared size gives "archive entry size differs from its declared
  // size"; an error from sink ends the read with it.
  base::Result<int64_t> Read(int64_t index, int64_t limit,
                             const std::function<base::Status(std::string_view)>& sink) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkaro::transfer
