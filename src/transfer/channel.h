// Files that do not fit in a job message travel over HTTPS beside the session, on the same broker
// host and with the same client certificate: the content of a job's transfer is fetched into a
// staged file before the job runs, and a download is published to the broker in 8 MiB chunks,
// four at a time, resumable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "net/tls.h"
#include "transfer/transfer.h"

namespace zelkaro::transfer {

inline constexpr int64_t kChunkSize = 8388608;
inline constexpr int kParallelChunks = 4;
inline constexpr int kChunkAttempts = 5;
inline constexpr int64_t kFetchLimit = 10737418240;  // 10 GiB
inline constexpr size_t kAnswerLimit = 1048576;

// The broker's view of a transfer.
struct agentTransferSession {
  std::vector<int64_t> Received;  // chunk indices it holds
  bool Complete = false;

  template <class V>
  void Fields(V& v) {
    v("received", Received);
    v("complete", Complete);
  }
};

// Where and how the transfer endpoints are reached.
struct Channel {
  net::TlsClientConfig tls;  // the session's: broker CA, TLS name, the agent's certificate
  std::string broker_url;    // the session's WebSocket URL
  std::string state_dir;     // staged files go to <state_dir>/transfers
  // A transfer has no overall time-out, but a connection that makes no progress for this long
  // is given up.
  std::chrono::milliseconds idle_timeout{120000};
  // The pause after a failed chunk attempt (tests shorten it); it ends early when ctx ends.
  std::function<void(const base::Context&, std::chrono::milliseconds)> pause;
};

// "tr_" + hex of the first 16 bytes of SHA-256(agent id, a zero byte, content hash text).
std::string TransferID(std::string_view agent_id, std::string_view content_sha256);

// GETs the transfer's content into a new staged file and checks its size (when want_size > 0)
// and hash; returns the staged file's path. Nothing is left behind on failure.
base::Result<std::string> fetchTransfer(const base::Context& ctx, const Channel& channel,
                                        const std::string& transfer_id, int64_t want_size,
                                        const std::string& want_sha256);

struct Published {
  std::string transfer_id;
  int64_t size = 0;
  std::string sha256;
};

// Publishes a file (or a ZIP of a folder) below the roots: creation, the missing chunks, commit.
base::Result<Published> publishTransfer(const base::Context& ctx, const Channel& channel,
                                        const std::string& agent_id, const Policy& policy,
                                        bool archive, const std::string& source_path);

}  // namespace zelkaro::transfer
