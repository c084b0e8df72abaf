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
  ZK_RETURN_IF_ERROR(platform::fs::EnsurePrivateDir(platform::fs::Dir(path)));
  return platform::fs::ReplaceFile(path, *blob, platform::fs::kPrivate);
}

base::Result<std::string> Read(const std::string& path) {
  auto blob = platform::fs::ReadFile(path);
  if (!blob.ok()) return blob.error();
  if (blob->empty()) return std::string();
  auto plain = platform::UnprotectData(*blob);
  if (!plain.ok()) return base::Error::Wrap(path, plain.error());
  return plain;
}

}  // namespace zelkaro::protectedsecret
