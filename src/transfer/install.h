// The final step of every write below a root (internal to the module).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/tree.h"

namespace zelkaro::transfer {

// Renames the finished temporary file from over the file to, both in the directory dir of
// tree, replacing an existing file; busy or locked files are tried again ("install transferred
// file failed after retry: ...").
base::Status installFile(platform::fs::Tree& tree, const std::vector<std::string>& dir,
                         const std::string& from, const std::string& to);

}  // namespace zelkaro::transfer
