#include "operatorauth/operatorauth.h"

#include "base/encoding.h"

namespace zelkaro::operatorauth {

void Clear(std::string& secret) { base::Wipe(secret); }

}  // namespace zelkaro::operatorauth
