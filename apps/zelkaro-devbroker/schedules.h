// Local schedules on the broker's side: the schedule snapshot kept per agent (sent on every
// connection), and the results of scheduled runs that agents upload over mutual TLS, with test
// modes that make the broker refuse or mis-acknowledge them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"

namespace zelkaro::devbroker {

// POST: one wire::ScheduledResult from the agent of the client certificate.
inline constexpr const char* kScheduledResultsPath = "/v1/scheduled-results/agent";

// The largest scheduled result body accepted (413 above; the broker server's request limit).
// A result carries the job result of a package command: standard output and standard error of
// up to 8 MiB each, the command's JSON value (a second form of its output) and the JSON escapes
// of all three. This is the bound the broker also puts on a job.result message over the agent
// connection, so a result it would take live is also taken from the agent's offline queue; a
// refused one would stay first in that queue and block every later result.
inline constexpr size_t kScheduledResultBodyLimit = size_t(64) << 20;

// How the endpoint answers (a test switch, kept in memory; a started broker answers "ok"):
//   ok        stores the result (a repeat is counted) and acknowledges it: 200 {"occurrence_id"}
//   wrong-id  stores nothing and answers 200 with another occurrence id
//   fail      stores nothing and answers 500
//   lose-ack  stores the result (or counts the repeat) and answers 500, as if the answer was lost
inline constexpr const char* kScheduledModeOk = "ok";
inline constexpr const char* kScheduledModeWrongId = "wrong-id";
inline constexpr const char* kScheduledModeFail = "fail";
inline constexpr const char* kScheduledModeLoseAck = "lose-ack";
bool ValidScheduledResultsMode(std::string_view mode);

// Standard output and error and the command's JSON value up to this size are shown in the
// listing of scheduled results; larger ones by their size.
inline constexpr size_t kListedOutputLimit = 512;

// Completes the schedules of a snapshot for agent_id: a schedule without "target_kind" gets
// "agent", an "agent" schedule without "target_id" gets agent_id, one without "revision" gets
// revision, and one without "created_at" or "updated_at" gets now. Members that are present
// (also wrong ones) stay as they are, so that the agent's refusals can be tested. Refused: not
// an array, or an element that is not an object.
base::Status CompleteSchedules(base::json::Json& schedules, const std::string& agent_id,
                               uint64_t revision, base::Time now);

}  // namespace zelkaro::devbroker
