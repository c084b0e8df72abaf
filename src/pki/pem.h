// PEM blocks: "-----BEGIN <type>-----", optional "Name: value" headers, Base64 body,
// "-----END <type>-----".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkaro::pki {

struct PemBlock {
  std::string type;   // e.g. "CERTIFICATE", "PRIVATE KEY"
  std::string bytes;  // the decoded DER
};

// The first well-formed PEM block in text. Text before it is skipped, and so is a block that
// is not well formed (bad Base64, missing or mismatched END line): the search goes on after
// its BEGIN line. When rest is given it receives the text after the block (or an empty view).
std::optional<PemBlock> DecodePemBlock(std::string_view text, std::string_view* rest = nullptr);

// Every well-formed block, in order.
std::vector<PemBlock> DecodePemBlocks(std::string_view text);

// One block with the Base64 body in lines of 64 characters, ending with a line feed.
std::string EncodePem(std::string_view type, std::string_view der);

}  // namespace zelkaro::pki
