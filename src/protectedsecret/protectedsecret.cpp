#include "protectedsecret/protectedsecret.h"

#include "platform/fs.h"
#include "platform/protect.h"

namespace zelkaro::protectedsecret {

base::Result<std::string> Protect(std::string_view plain) {
  if (plain.empty()) return std::string();
  return platform::ProtectData(plain);
}

base::Status Write(const std::string& path, std::string_view plain) {
  auto blob = Protect(plain);
  if (!blob.ok()) return blob.error();
  ZK_RETURN_IF_ERROR(platform::fs::MkdirAll(platform::fs::Dir(path), 0700));
  return platform::fs::WriteFileSync(path, *blob, 0600);
}

base::Result<std::string> Read(const std::string& path) {
  auto blob = platform::fs::ReadFile(path);
  if (!blob.ok()) return blob.error();
  if (blob->empty()) return std::string();
  return platform::UnprotectData(*blob);
}

}  // namespace zelkaro::protectedsecret
