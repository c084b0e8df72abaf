#include "ids/ids.h"

#include "base/encoding.h"

namespace zelkaro::ids {

std::string New(std::string_view prefix) {
  std::string id(prefix);
  id += base::HexEncode(base::RandomBytes(16));
  return id;
}

}  // namespace zelkaro::ids
