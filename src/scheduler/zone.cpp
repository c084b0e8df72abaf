#include "scheduler/zone.h"

#include <date/tz.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "platform/fs.h"
#include "platform/system.h"

namespace zelkaro::scheduler {
namespace {

using base::Error;
using base::ErrorKind;
using base::Result;

// Times this far from 1970 (about 28,500 years) stay inside the calendar range of date/tz and
// leave room for the day arithmetic of the callers.
constexpr int64_t kSecondsLimit = 900'000'000'000;

Error OutOfRange() { return Error(ErrorKind::kInvalidInput, "time outside the time-zone range"); }

// The text database is read from beside the executable, before the first use of the database.
void PrepareDatabase() {
#if !USE_OS_TZDB
  static std::once_flag once;
  std::call_once(once, [] {
    auto exe = platform::ExecutablePath();
    if (!exe.ok()) return;  // the lookups then report the database as missing
    date::set_install(platform::fs::Join(platform::fs::Dir(*exe), "tzdata"));
  });
#endif
}

Result<const date::time_zone*> Locate(std::string_view name) {
  PrepareDatabase();
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return Error(ErrorKind::kNotExist, e.what());
  }
}

// "Local": the system's zone is looked up once; the TZ variable is read on every call (a cheap
// read of the environment) so that a change of it takes effect, and its zone is kept while it
// stays the same.
class LocalZoneCache {
 public:
  const date::time_zone* Get() {
    std::string tz = platform::GetEnv("TZ");
    std::lock_guard lock(mu_);
    if (!resolved_ || tz != tz_) {
      tz_ = tz;
      zone_ = FromEnvironment(tz);
      if (zone_ == nullptr) zone_ = System();
      resolved_ = true;
    }
    return zone_;
  }

 private:
  static const date::time_zone* FromEnvironment(std::string_view tz) {
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (tz.empty()) return nullptr;
    auto zone = Locate(tz);
    return zone.ok() ? *zone : nullptr;
  }

  // nullptr (UTC) when the system does not name a zone the database knows.
  const date::time_zone* System() {
    if (!system_checked_) {
      system_checked_ = true;
      PrepareDatabase();
      try {
        system_ = date::current_zone();
      } catch (const std::exception&) {
        system_ = nullptr;
      }
    }
    return system_;
  }

  std::mutex mu_;
  bool resolved_ = false;
  std::string tz_;
  const date::time_zone* zone_ = nullptr;
  bool system_checked_ = false;
  const date::time_zone* system_ = nullptr;
};

}  // namespace

Result<int64_t> Zone::ToLocal(int64_t unix_seconds) const {
  if (unix_seconds > kSecondsLimit || unix_seconds < -kSecondsLimit) return OutOfRange();
  if (tz_ == nullptr) return unix_seconds;
  try {
    date::sys_seconds t{std::chrono::seconds(unix_seconds)};
    return static_cast<int64_t>(tz_->to_local(t).time_since_epoch().count());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<int64_t> Zone::ToUnix(int64_t local_seconds) const {
  if (local_seconds > kSecondsLimit || local_seconds < -kSecondsLimit) return OutOfRange();
  if (tz_ == nullptr) return local_seconds;
  try {
    date::local_seconds t{std::chrono::seconds(local_seconds)};
    return static_cast<int64_t>(tz_->to_sys(t, date::choose::earliest).time_since_epoch().count());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<Zone> LookupZone(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") {
    static LocalZoneCache* local = new LocalZoneCache();  // never destroyed: used until exit
    return Zone(local->Get());
  }
  ZK_ASSIGN_OR_RETURN(const date::time_zone* tz, Locate(name));
  return Zone(tz);
}

}  // namespace zelkaro::scheduler
