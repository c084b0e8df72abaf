#include "logrotate/log.h"

#include "base/timeutil.h"
#include "logrotate/writer.h"
#include "platform/system.h"

namespace zelkaro::logrotate {

// The console gets the same bytes as the file: lines end in "\n" on every system.
Logger::Logger(TimeStyle style, std::FILE* console) : style_(style), console_(console) {
  platform::UseBinaryStream(console_);
}

void Logger::SetTimeStyle(TimeStyle style) {
  std::lock_guard lock(mu_);
  style_ = style;
}

void Logger::SetConsole(std::FILE* console) {
  std::lock_guard lock(mu_);
  console_ = console;
  platform::UseBinaryStream(console_);
}

void Logger::SetFile(std::shared_ptr<Writer> file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
}

void Logger::Print(std::string_view message) {
  base::Time now = base::Time::Now();
  std::lock_guard lock(mu_);
  std::string line = style_ == TimeStyle::kUtcMicros ? now.FormatLog() : now.FormatLocalSeconds();
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  if (console_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), console_);
    std::fflush(console_);
  }
  if (file_ != nullptr) {
    // Nowhere to report a failed log write; the console copy above still went out.
    (void)file_->Write(line);
  }
}

Logger& Default() {
  // Never destroyed, so threads may log while the program exits.
  static Logger* logger = new Logger();
  return *logger;
}

void Log(std::string_view message) { Default().Print(message); }

}  // namespace zelkaro::logrotate
