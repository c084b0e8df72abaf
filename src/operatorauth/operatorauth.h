// Handling of operator secrets in memory.
#pragma once

#include <string>

namespace zelkaro::operatorauth {

// Overwrites every byte of a buffer that held a secret (a token, a password) with zero, in a way
// the compiler does not drop, and leaves the buffer empty.
void Clear(std::string& secret);

}  // namespace zelkaro::operatorauth
