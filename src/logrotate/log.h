// The process-wide logger: each line goes to the console (standard error) and to an optional
// rotating log file, prefixed with a time stamp. Lines from different threads never interleave.
//
//   logrotate::Logf("connecting broker={} agent_id={}", base::Quote(url), base::Quote(id));
//
// Messages are formatted with fmt; a "%q" value is passed through base::Quote.
#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zelkaro::logrotate {

class Writer;

enum class TimeStyle {
  kUtcMicros,     // "2006/01/02 15:04:05.000000 message": UTC with microseconds (the agent)
  kLocalSeconds,  // "2006/01/02 15:04:05 message": local time to the second (the watchdog)
};

class Logger {
 public:
  explicit Logger(TimeStyle style = TimeStyle::kUtcMicros, std::FILE* console = stderr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetTimeStyle(TimeStyle style);
  // The stream that receives every line; nullptr turns console output off.
  void SetConsole(std::FILE* console);
  // The rotating file that also receives every line; nullptr for the console alone. The logger
  // shares ownership; after the writer is closed its lines still reach the console.
  void SetFile(std::shared_ptr<Writer> file);

  // Writes one line: time stamp, a space, the message and a newline unless it already ends with
  // one. A failure of one destination does not keep the line from the other.
  void Print(std::string_view message);

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;  // guards the fields and orders whole lines
  TimeStyle style_;
  std::FILE* console_;
  std::shared_ptr<Writer> file_;
};

// The logger shared by the whole program (UTC with microseconds until configured otherwise).
Logger& Default();

// Shorthands for Default().Print and Default().Printf.
void Log(std::string_view message);
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Default().Printf(format, std::forward<Args>(args)...);
}

}  // namespace zelkaro::logrotate
