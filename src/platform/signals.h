// Stop requests from the console or the process manager for programs that run until asked to
// end (Linux: SIGTERM and SIGINT).
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/result.h"

namespace zelkaro::platform {

// Keeps the stop requests from ending the process so that WaitForStopSignal receives them.
// Call it before starting any thread: threads started later inherit the setting.
base::Status BlockStopSignals();

// Blocks until a stop request arrives (after BlockStopSignals).
void WaitForStopSignal();

// Watches for stop requests on a thread of its own. The context ends at the first request,
// after on_request has run; a process still running grace after that request ends with status 0
// without further clean-up. Call it before starting any other thread.
base::Result<base::Context> StopContext(std::chrono::milliseconds grace,
                                        std::function<void()> on_request = {});

// Asks another process to stop (Linux: SIGTERM).
base::Status RequestStop(int pid);

}  // namespace zelkaro::platform
