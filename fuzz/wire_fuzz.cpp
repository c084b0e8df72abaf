// Messages from the broker: the envelope and every payload record the agent decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "wire/wire.h"

namespace {
template <class T>
void Decode(std::string_view text) {
  T record;
  if (zelkaro::base::json::Unmarshal(text, record).ok()) {
    // What was read writes back out and reads again.
    T again;
    if (!zelkaro::base::json::Unmarshal(zelkaro::base::json::Marshal(record), again).ok()) {
      __builtin_trap();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wire::Envelope env;
  bool read_whole = base::json::Unmarshal(text, env).ok();
  // The one-pass reading agrees with the record's own.
  wire::Envelope head;
  base::json::Json payload;
  bool present = false;
  bool read_once = wire::ReadEnvelope(text, head, &payload, &present).ok();
  if (read_whole != read_once) __builtin_trap();
  if (read_whole) {
    if (head.ValidateRead(present).ok() != env.Validate().ok()) __builtin_trap();
    if (present && base::json::Dump(payload) != env.Payload.text) __builtin_trap();
    // Written in one pass, it is the record's own text (an absent payload as null).
    if (wire::MarshalEnvelope(env) != base::json::Marshal(env)) __builtin_trap();
  }
  if (read_whole && env.Validate().ok()) {
    // The payload as each record the session routes by type.
    Decode<wire::JobRequest>(env.Payload.text);
    Decode<wire::JobCancel>(env.Payload.text);
    Decode<wire::TunnelOpen>(env.Payload.text);
    Decode<wire::ScheduleSnapshot>(env.Payload.text);
  }
  Decode<wire::Accept>(text);
  wire::Accept accept;
  if (base::json::Unmarshal(text, accept).ok()) (void)accept.DebugString();
  Decode<wire::JobRequest>(text);
  Decode<wire::ScheduleAck>(text);
  return 0;
}
