// Random identifiers with a kind prefix: "m_" messages, "n_" connection nonces, "sj_"/"sa_"
// scheduled job and authorization identifiers, "tr_" transfers, "occ_", "rw_".
#pragma once

#include <string>
#include <string_view>

namespace zelkaro::ids {

// prefix followed by 32 lower-case hexadecimal digits encoding 16 bytes from the operating
// system's secure random source. A failing random source ends the process.
std::string New(std::string_view prefix);

}  // namespace zelkaro::ids
