#include "transfer/testing.h"

#include <zip.h>

#include <cstring>
#include <stdexcept>

namespace zelkaro::transfer::testing {
namespace {

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Writes declared as the uncompressed size of the entry name in both of its headers.
void PatchDeclaredSize(std::string& zip, const std::string& name, uint32_t declared) {
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    const uint16_t name_len = Get16(zip, at + 28);
    if (zip.compare(at + 46, name_len, name) != 0) continue;
    Put32(zip, at + 24, declared);
    Put32(zip, Get32(zip, at + 42) + 22, declared);
    return;
  }
  throw std::runtime_error("no central directory entry " + name);
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error(zip_error_strerror(&err));
  zip_source_keep(out);
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.type == ZipEntry::kDirectory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      char* copy = static_cast<char*>(std::malloc(e.content.size() + 1));
      std::memcpy(copy, e.content.data(), e.content.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.content.size(), 1);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    if (index < 0) throw std::runtime_error(zip_strerror(za));
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.type == ZipEntry::kSymlink) {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    } else if (e.type == ZipEntry::kFile) {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0100644u) << 16);
      zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
  zip_stat_t st;
  zip_stat_init(&st);
  std::string bytes;
  if (zip_source_stat(out, &st) == 0 && st.size > 0) {
    bytes.resize(st.size);
    zip_source_open(out);
    zip_source_read(out, bytes.data(), bytes.size());
    zip_source_close(out);
  }
  zip_source_free(out);
  for (const ZipEntry& e : entries) {
    if (e.declared >= 0) PatchDeclaredSize(bytes, e.name, static_cast<uint32_t>(e.declared));
  }
  return bytes;
}

std::vector<std::string> ZipNames(const std::string& zip) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) throw std::runtime_error(zip_error_strerror(&err));
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
  }
  zip_discard(za);
  return names;
}

}  // namespace zelkaro::transfer::testing
