#include "transfer/zipreader.h"

#include <zip.h>

#include <algorithm>
#include <vector>

namespace zelkaro::transfer {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

Error ZipError(zip_error_t* err) { return Error(std::string("zip: ") + zip_error_strerror(err)); }

}  // namespace

struct ZipReader::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::OpenBytes(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) {
    Error e = ZipError(&err);
    zip_error_fini(&err);
    return e;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    Error e = ZipError(&err);
    zip_error_fini(&err);
    return e;
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

Result<std::unique_ptr<ZipReader>> ZipReader::OpenFile(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    Error err = ZipError(&e);
    zip_error_fini(&e);
    return err;
  }
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

int64_t ZipReader::Count() const {
  return std::max<zip_int64_t>(0, zip_get_num_entries(impl_->za, 0));
}

Result<ZipReader::Entry> ZipReader::At(int64_t index) const {
  zip_t* za = impl_->za;
  const auto i = static_cast<zip_uint64_t>(index);
  const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return ZipError(zip_get_error(za));
  Entry e;
  e.name = raw;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) {
    opsys = ZIP_OPSYS_DOS;
    attributes = 0;
  }
  const bool named_dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
  if (opsys == ZIP_OPSYS_UNIX) {
    const uint32_t type = (attributes >> 16) & 0170000;
    if (type == 0) {  // no type recorded: the name decides
      e.directory = named_dir;
      e.regular = !named_dir;
    } else {
      e.directory = type == 0040000;
      e.regular = type == 0100000;  // anything else: a link, a device, a pipe, a socket
    }
  } else {
    e.directory = named_dir || (attributes & 0x10) != 0;  // MS-DOS directory attribute
    e.regular = !e.directory;
  }
  zip_stat_t zs;
  zip_stat_init(&zs);
  if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &zs) != 0 || (zs.valid & ZIP_STAT_SIZE) == 0) {
    return ZipError(zip_get_error(za));
  }
  e.declared_size = static_cast<int64_t>(
      std::min<zip_uint64_t>(zs.size, static_cast<zip_uint64_t>(INT64_MAX / 2)));
  return e;
}

Result<int64_t> ZipReader::Read(int64_t index, int64_t limit,
                                const std::function<Status(std::string_view)>& sink) const {
  ZK_ASSIGN_OR_RETURN(Entry entry, At(index));
  zip_file_t* zf = zip_fopen_index(impl_->za, static_cast<zip_uint64_t>(index), 0);
  if (zf == nullptr) return ZipError(zip_get_error(impl_->za));
  std::vector<char> buffer(kCopyBuffer);
  int64_t read = 0;
  Status st = base::Ok();
  for (;;) {
    // One byte beyond the limit tells an entry that is too long.
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit + 1 - read, kCopyBuffer));
    if (want == 0) break;
    zip_int64_t n = zip_fread(zf, buffer.data(), want);
    if (n < 0) {
      st = ZipError(zip_file_get_error(zf));
      break;
    }
    if (n == 0) break;
    read += n;
    if (read > limit) {
      st = Error(ErrorKind::kTooLarge, "archive entry exceeds its limit");
      break;
    }
    st = sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!st.ok()) break;
  }
  zip_fclose(zf);
  if (!st.ok()) return std::move(st).error();
  if (read != entry.declared_size)
    return Error("archive entry size differs from its declared size");
  return read;
}

}  // namespace zelkaro::transfer
