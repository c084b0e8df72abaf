#include "scheduler/spec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace zelkaro::scheduler {
namespace {

using base::ErrorKind;
using base::Time;
using namespace std::chrono_literals;

Time At(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Time();
}

Spec DailySpec(std::string zone, std::string at) {
  Spec s;
  s.ID = "sch_daily";
  s.Revision = 1;
  s.TargetKind = "agent";
  s.TargetID = "a_HOST1";
  s.Package = "disk-tools";
  s.Command = "cleanup";
  s.Arguments = base::json::RawJson("{}");
  s.Kind = "daily";
  s.TimeZone = std::move(zone);
  s.At = std::move(at);
  s.Enabled = true;
  s.CatchUp = "skip";
  s.CreatedAt = At("2026-01-01T00:00:00Z");
  s.UpdatedAt = s.CreatedAt;
  return s;
}

Spec IntervalSpec(Time created, int64_t every) {
  Spec s = DailySpec("", "");
  s.Kind = "interval";
  s.EverySeconds = every;
  s.CreatedAt = created;
  return s;
}

// Sets TZ for the life of the object, then puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& value) : old_(platform::GetEnv("TZ")) {
    platform::SetEnv("TZ", value);
  }
  ~ScopedTz() { platform::SetEnv("TZ", old_); }

 private:
  std::string old_;
};

TEST(SpecValidate, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    std::string want;  // empty: valid
  };
  const std::string kBadArgs = "package, command, and valid arguments are required";
  const std::vector<Case> cases = {
      {"valid daily", [](Spec&) {}, ""},
      {"id of 3 bytes", [](Spec& s) { s.ID = "abc"; }, ""},
      {"id of 128 bytes", [](Spec& s) { s.ID = std::string(128, 'x'); }, ""},
      {"id of 2 bytes", [](Spec& s) { s.ID = "ab"; }, "invalid schedule id"},
      {"id of 129 bytes", [](Spec& s) { s.ID = std::string(129, 'x'); }, "invalid schedule id"},
      {"id with line feed", [](Spec& s) { s.ID = "sch\n1"; }, "invalid schedule id"},
      {"id with carriage return", [](Spec& s) { s.ID = "sch\r1"; }, "invalid schedule id"},
      {"id with zero byte",
       [](Spec& s) {
         s.ID = std::string(
             "sch\0"
             "1",
             5);
       },
       "invalid schedule id"},
      {"revision 0", [](Spec& s) { s.Revision = 0; }, "schedule revision is required"},
      {"target kind in other case", [](Spec& s) { s.TargetKind = "Agent"; },
       "target_kind must be agent, broker, or pellory"},
      {"agent without target", [](Spec& s) { s.TargetID.clear(); }, "agent target_id is required"},
      {"broker without target",
       [](Spec& s) {
         s.TargetKind = "broker";
         s.TargetID.clear();
       },
       ""},
      {"broker node",
       [](Spec& s) {
         s.TargetKind = "broker";
         s.TargetID = "b_node1";
       },
       ""},
      {"broker with a session id",
       [](Spec& s) {
         s.TargetKind = "broker";
         s.TargetID = "p_1";
       },
       "Broker target_id must be a b_ node identity"},
      {"pellory without target",
       [](Spec& s) {
         s.TargetKind = "pellory";
         s.TargetID.clear();
       },
       "Pellory target_id must be a p_ session identity"},
      {"pellory session",
       [](Spec& s) {
         s.TargetKind = "pellory";
         s.TargetID = "p_s1";
       },
       ""},
      {"no package", [](Spec& s) { s.Package.clear(); }, kBadArgs},
      {"no command", [](Spec& s) { s.Command.clear(); }, kBadArgs},
      {"no arguments", [](Spec& s) { s.Arguments = {}; }, kBadArgs},
      {"arguments not JSON", [](Spec& s) { s.Arguments = base::json::RawJson("{\"a\":"); },
       kBadArgs},
      {"arguments with trailing bytes", [](Spec& s) { s.Arguments = base::json::RawJson("{} x"); },
       kBadArgs},
      {"arguments an array", [](Spec& s) { s.Arguments = base::json::RawJson("[1,2]"); }, ""},
      {"version 0.10.0", [](Spec& s) { s.PackageVersion = "0.10.0"; }, ""},
      {"version at 32 bits", [](Spec& s) { s.PackageVersion = "4294967295.0.1"; }, ""},
      {"version 1.02.3", [](Spec& s) { s.PackageVersion = "1.02.3"; },
       "package_version must be x.y.z"},
      {"version 1.2", [](Spec& s) { s.PackageVersion = "1.2"; }, "package_version must be x.y.z"},
      {"version 1.2.3.4", [](Spec& s) { s.PackageVersion = "1.2.3.4"; },
       "package_version must be x.y.z"},
      {"version over 32 bits", [](Spec& s) { s.PackageVersion = "4294967296.0.0"; },
       "package_version must be x.y.z"},
      {"version with sign", [](Spec& s) { s.PackageVersion = "+1.2.3"; },
       "package_version must be x.y.z"},
      {"version with empty part", [](Spec& s) { s.PackageVersion = "1..3"; },
       "package_version must be x.y.z"},
      {"version with suffix", [](Spec& s) { s.PackageVersion = "1.2.3-beta"; },
       "package_version must be x.y.z"},
      {"catch up latest", [](Spec& s) { s.CatchUp = "latest"; }, ""},
      {"catch up in other case", [](Spec& s) { s.CatchUp = "Skip"; },
       "catch_up must be skip or latest"},
      {"catch up missing", [](Spec& s) { s.CatchUp.clear(); }, "catch_up must be skip or latest"},
      {"kind in other case", [](Spec& s) { s.Kind = "Daily"; }, "kind must be daily or interval"},
      {"at 00:00", [](Spec& s) { s.At = "00:00"; }, ""},
      {"at 23:59", [](Spec& s) { s.At = "23:59"; }, ""},
      {"at 7:5", [](Spec& s) { s.At = "7:5"; }, ""},
      {"at 24:00", [](Spec& s) { s.At = "24:00"; }, "at must be HH:MM"},
      {"at 12:60", [](Spec& s) { s.At = "12:60"; }, "at must be HH:MM"},
      {"at 1230", [](Spec& s) { s.At = "1230"; }, "at must be HH:MM"},
      {"at missing", [](Spec& s) { s.At.clear(); }, "at must be HH:MM"},
      {"zone UTC", [](Spec& s) { s.TimeZone = "UTC"; }, ""},
      {"zone Local", [](Spec& s) { s.TimeZone = "Local"; }, ""},
      {"zone by link name", [](Spec& s) { s.TimeZone = "US/Eastern"; }, ""},
      {"unknown zone", [](Spec& s) { s.TimeZone = "Mars/Olympus_Mons"; },
       "invalid time zone: Mars/Olympus_Mons not found in timezone database"},
      {"zone in other case", [](Spec& s) { s.TimeZone = "europe/berlin"; },
       "invalid time zone: europe/berlin not found in timezone database"},
      {"interval of 60 s",
       [](Spec& s) {
         s.Kind = "interval";
         s.EverySeconds = 60;
       },
       ""},
      {"interval of 31 days",
       [](Spec& s) {
         s.Kind = "interval";
         s.EverySeconds = 2678400;
       },
       ""},
      {"interval of 59 s",
       [](Spec& s) {
         s.Kind = "interval";
         s.EverySeconds = 59;
       },
       "every_seconds must be 60-2678400"},
      {"interval over 31 days",
       [](Spec& s) {
         s.Kind = "interval";
         s.EverySeconds = 2678401;
       },
       "every_seconds must be 60-2678400"},
      {"interval ignores zone and clock",
       [](Spec& s) {
         s.Kind = "interval";
         s.EverySeconds = 3600;
         s.TimeZone = "Mars/Olympus_Mons";
         s.At = "99:99";
       },
       ""},
      {"daily ignores the period", [](Spec& s) { s.EverySeconds = 5; }, ""},
      // The first failing check wins.
      {"revision before target",
       [](Spec& s) {
         s.Revision = 0;
         s.TargetKind = "nobody";
       },
       "schedule revision is required"},
      {"version before catch up",
       [](Spec& s) {
         s.PackageVersion = "1";
         s.CatchUp = "never";
       },
       "package_version must be x.y.z"},
      {"zone before clock",
       [](Spec& s) {
         s.TimeZone = "Nowhere";
         s.At = "25:00";
       },
       "invalid time zone: Nowhere not found in timezone database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = DailySpec("Europe/Berlin", "09:30");
    c.change(s);
    auto st = s.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      EXPECT_TRUE(s.DueAfter(At("2026-06-01T00:00:00Z")).ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidInput);
      // DueAfter refuses an invalid schedule with the same error.
      auto due = s.DueAfter(At("2026-06-01T00:00:00Z"));
      ASSERT_FALSE(due.ok());
      EXPECT_EQ(due.error().Text(), c.want);
    }
  }
}

TEST(SpecValidate, UnknownZoneKeepsTheLookupError) {
  auto st = CheckTimeZone("Mars/Olympus_Mons");
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Text(), "Mars/Olympus_Mons not found in timezone database");
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist));
  for (const char* name : {"", "UTC", "Local", "America/New_York", "Etc/UTC"}) {
    auto ok = CheckTimeZone(name);
    EXPECT_TRUE(ok.ok()) << name << ": " << ok.error().Text();
  }
}

TEST(ParseClock, HoursAndMinutes) {
  struct Case {
    const char* text;
    bool ok;
    int hour, minute;
  };
  const std::vector<Case> cases = {
      {"00:00", true, 0, 0},   {"23:59", true, 23, 59}, {"7:5", true, 7, 5},
      {"09:30", true, 9, 30},  {"+7:05", true, 7, 5},   {"-0:00", true, 0, 0},
      {"007:05", true, 7, 5},  {"24:00", false, 0, 0},  {"12:60", false, 0, 0},
      {"1230", false, 0, 0},   {"", false, 0, 0},       {":", false, 0, 0},
      {"7:", false, 0, 0},     {":05", false, 0, 0},    {"7:05:00", false, 0, 0},
      {"-1:00", false, 0, 0},  {" 7:05", false, 0, 0},  {"7:05 ", false, 0, 0},
      {"0x7:05", false, 0, 0}, {"+-7:05", false, 0, 0}, {"99999999999999999999:00", false, 0, 0},
      {"07:5\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseClock(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.hour);
      EXPECT_EQ(r->second, c.minute);
    } else {
      EXPECT_EQ(r.error().Text(), "at must be HH:MM");
    }
  }
}

struct DailyCase {
  const char* name;
  const char* zone;
  const char* at;
  const char* after;
  const char* want;
};

void CheckDaily(const std::vector<DailyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + c.zone + " " + c.at + " after " + c.after + ")");
    auto due = DailySpec(c.zone, c.at).DueAfter(At(c.after));
    ASSERT_TRUE(due.ok()) << due.error().Text();
    EXPECT_EQ(due->Format(), c.want);
  }
}

// Skipped wall-clock times fall on the instant of the change; repeated ones run once, at their
// first instant; on the other days the wall-clock time stays the same across the change.
TEST(SpecDueAfter, DailyAcrossClockChanges) {
  CheckDaily({
      // New York, 2026-03-08: 02:00 EST becomes 03:00 EDT at 07:00Z.
      {"skipped time on the day before", "America/New_York", "02:30", "2026-03-07T12:00:00Z",
       "2026-03-08T07:00:00Z"},
      {"skipped time just before the change", "America/New_York", "02:30", "2026-03-08T06:59:59Z",
       "2026-03-08T07:00:00Z"},
      {"skipped time at the change", "America/New_York", "02:30", "2026-03-08T07:00:00Z",
       "2026-03-09T06:30:00Z"},
      // New York, 2026-11-01: 02:00 EDT becomes 01:00 EST at 06:00Z; 01:30 occurs twice.
      {"repeated time, first instant", "America/New_York", "01:30", "2026-11-01T04:00:00Z",
       "2026-11-01T05:30:00Z"},
      {"repeated time runs once", "America/New_York", "01:30", "2026-11-01T05:30:00Z",
       "2026-11-02T06:30:00Z"},
      {"asked during the repeated hour", "America/New_York", "01:30", "2026-11-01T06:15:00Z",
       "2026-11-02T06:30:00Z"},
      {"summer day", "America/New_York", "09:00", "2026-07-01T12:00:00Z", "2026-07-01T13:00:00Z"},
      // Berlin, 2026-03-29: 02:00 CET becomes 03:00 CEST; 09:00 stays 09:00.
      {"before the spring change", "Europe/Berlin", "09:00", "2026-03-27T12:00:00Z",
       "2026-03-28T08:00:00Z"},
      {"across the spring change", "Europe/Berlin", "09:00", "2026-03-28T08:00:00Z",
       "2026-03-29T07:00:00Z"},
      {"into the next year", "Europe/Berlin", "23:30", "2026-12-31T22:30:00Z",
       "2027-01-01T22:30:00Z"},
      {"a second before", "Europe/Berlin", "23:30", "2026-12-31T22:29:59.999999999Z",
       "2026-12-31T22:30:00Z"},
      // Lord Howe Island moves its clocks by 30 minutes: 2026-04-05 01:30-02:00 occurs twice,
      // 2026-10-04 02:00-02:30 not at all.
      {"half-hour repeat, first instant", "Australia/Lord_Howe", "01:45", "2026-04-04T12:00:00Z",
       "2026-04-04T14:45:00Z"},
      {"half-hour repeat runs once", "Australia/Lord_Howe", "01:45", "2026-04-04T14:45:00Z",
       "2026-04-05T15:15:00Z"},
      {"half-hour gap", "Australia/Lord_Howe", "02:15", "2026-10-03T12:00:00Z",
       "2026-10-03T15:30:00Z"},
      // Havana changes at midnight: 2026-03-08 00:00-01:00 does not occur, 2026-11-01
      // 00:00-01:00 occurs twice.
      {"skipped midnight", "America/Havana", "00:00", "2026-03-07T12:00:00Z",
       "2026-03-08T05:00:00Z"},
      {"skipped half past midnight", "America/Havana", "00:30", "2026-03-07T12:00:00Z",
       "2026-03-08T05:00:00Z"},
      {"the day after the skip", "America/Havana", "00:30", "2026-03-08T05:00:00Z",
       "2026-03-09T04:30:00Z"},
      {"repeated midnight hour, first instant", "America/Havana", "00:30", "2026-10-31T12:00:00Z",
       "2026-11-01T04:30:00Z"},
      {"asked in the second midnight hour", "America/Havana", "00:30", "2026-11-01T05:10:00Z",
       "2026-11-02T05:30:00Z"},
      // Samoa skipped 2011-12-30 entirely: 23:59:59 on the 29th (-10) was followed by 00:00 on
      // the 31st (+14), at 10:00Z.
      {"the skipped day", "Pacific/Apia", "09:00", "2011-12-29T20:00:00Z", "2011-12-30T10:00:00Z"},
      {"the day after the skipped day", "Pacific/Apia", "09:00", "2011-12-30T10:00:00Z",
       "2011-12-30T19:00:00Z"},
  });
}

TEST(SpecDueAfter, DailyInUtc) {
  CheckDaily({
      {"empty zone, later today", "", "09:00", "2026-07-01T08:59:59.999999999Z",
       "2026-07-01T09:00:00Z"},
      {"empty zone, at the time", "", "09:00", "2026-07-01T09:00:00Z", "2026-07-02T09:00:00Z"},
      {"empty zone, a fraction later", "", "09:00", "2026-07-01T09:00:00.5Z",
       "2026-07-02T09:00:00Z"},
      {"UTC, one-digit clock", "UTC", "7:5", "2026-02-28T07:05:00Z", "2026-03-01T07:05:00Z"},
      {"UTC, leap day", "UTC", "00:00", "2028-02-28T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"UTC, last minute of the year", "UTC", "23:59", "2026-12-31T23:59:00Z",
       "2027-01-01T23:59:00Z"},
      {"UTC, year 1", "UTC", "12:00", "0001-01-01T00:00:00Z", "0001-01-01T12:00:00Z"},
  });
}

TEST(SpecDueAfter, LocalFollowsTz) {
  {
    ScopedTz tz("Asia/Tokyo");
    CheckDaily(
        {{"TZ names the zone", "Local", "09:00", "2026-07-01T00:00:00Z", "2026-07-02T00:00:00Z"}});
  }
  {
    ScopedTz tz(":Europe/Berlin");
    CheckDaily({{"TZ with a leading colon", "Local", "09:00", "2026-07-01T00:00:00Z",
                 "2026-07-01T07:00:00Z"}});
  }
  {
    ScopedTz tz("America/New_York");
    CheckDaily({{"a changed TZ takes effect", "Local", "09:00", "2026-07-01T00:00:00Z",
                 "2026-07-01T13:00:00Z"}});
  }
  // Without a usable TZ the system's zone (or UTC) is used, the same for an unknown name.
  std::string system_due;
  {
    ScopedTz tz("");
    auto due = DailySpec("Local", "09:00").DueAfter(At("2026-07-01T00:00:00Z"));
    ASSERT_TRUE(due.ok()) << due.error().Text();
    system_due = due->Format();
  }
  {
    ScopedTz tz("Mars/Olympus_Mons");
    auto due = DailySpec("Local", "09:00").DueAfter(At("2026-07-01T00:00:00Z"));
    ASSERT_TRUE(due.ok()) << due.error().Text();
    EXPECT_EQ(due->Format(), system_due);
  }
}

// Whatever the zone and the moment asked, the due time is strictly later and about a day away at
// most, so asking again at each due time walks through the days around the clock changes.
TEST(SpecDueAfter, DailyIsStrictlyLaterAndAdvances) {
  for (const char* zone : {"America/New_York", "Australia/Lord_Howe", "America/Havana",
                           "Pacific/Apia", "Europe/Berlin", ""}) {
    for (const char* at : {"00:00", "00:30", "01:30", "02:15", "02:30", "23:59"}) {
      Spec s = DailySpec(zone, at);
      Time t =
          At(std::string(zone) == "Pacific/Apia" ? "2011-12-25T00:00:00Z" : "2026-03-01T00:00:00Z");
      for (int i = 0; i < 300; ++i) {
        auto due = s.DueAfter(t);
        ASSERT_TRUE(due.ok()) << zone << " " << at;
        ASSERT_GT(*due, t) << zone << " " << at << " after " << t.Format();
        ASSERT_LE(due->Sub(t), 50h) << zone << " " << at << " after " << t.Format();
        t = *due;
      }
    }
  }
}

TEST(SpecDueAfter, IntervalGrid) {
  struct Case {
    const char* name;
    Time created;
    int64_t every;
    const char* after;
    Time want;
  };
  const Time created = At("2026-05-04T10:00:00Z");
  const Time zero;
  const std::vector<Case> cases = {
      {"at the anchor", created, 3600, "2026-05-04T10:00:00Z", At("2026-05-04T11:00:00Z")},
      {"before the anchor", created, 3600, "2026-05-04T09:59:59Z", created},
      {"long before the anchor", created, 3600, "2020-01-01T00:00:00Z", created},
      {"between grid points", created, 3600, "2026-05-04T13:30:00Z", At("2026-05-04T14:00:00Z")},
      {"a nanosecond before a point", created, 3600, "2026-05-04T10:59:59.999999999Z",
       At("2026-05-04T11:00:00Z")},
      {"on a later point", created, 3600, "2026-05-04T14:00:00Z", At("2026-05-04T15:00:00Z")},
      {"anchor with a fraction", At("2026-05-04T10:00:00.5Z"), 60, "2026-05-04T10:00:30Z",
       At("2026-05-04T10:01:00.5Z")},
      {"no creation time: anchored at the moment asked", zero, 60, "2026-05-04T10:00:00.25Z",
       At("2026-05-04T10:01:00.25Z")},
      {"31-day period", created, 2678400, "2026-07-01T00:00:00Z", At("2026-07-05T10:00:00Z")},
      // Ten thousand years apart: far beyond 64-bit nanoseconds.
      {"anchor in year 1", At("0001-01-01T00:00:01Z"), 60, "9999-12-31T23:58:30Z",
       At("9999-12-31T23:59:01Z")},
      {"anchor a nanosecond after the zero time", zero.Add(1ns), 60, "9999-12-31T23:58:30Z",
       At("9999-12-31T23:59:00.000000001Z")},
      {"anchor in year 1, monthly", At("0001-01-01T00:00:01Z"), 2678400, "9999-06-15T00:00:00Z",
       At("9999-06-18T00:00:01Z")},
      {"far-future question", At("2026-01-01T00:00:00Z"), 2678400, "9999-06-15T00:00:00Z",
       At("9999-07-06T00:00:00Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto due = IntervalSpec(c.created, c.every).DueAfter(At(c.after));
    ASSERT_TRUE(due.ok()) << due.error().Text();
    EXPECT_EQ(due->Format(), c.want.Format());
  }
}

TEST(OccurrenceID, DigestOfScheduleRevisionAndTime) {
  // printf 'sch_daily\0003\0002026-12-14T09:00:00Z' | sha256sum, first 32 hex digits
  const Time nine = At("2026-12-14T09:00:00Z");
  EXPECT_EQ(OccurrenceID("sch_daily", 3, nine), "occ_e31e7abf6249bfbf437679ed9cf9db67");
  EXPECT_EQ(OccurrenceID("sch_daily", 3, At("2026-12-14T10:00:00+01:00")),
            "occ_e31e7abf6249bfbf437679ed9cf9db67");
  EXPECT_EQ(OccurrenceID("sch_daily", 4, nine), "occ_8b22642008a51bd1e33811c1bf616bf3");
  // The fraction is written without trailing zeros: "...09:00:00.5Z".
  EXPECT_EQ(OccurrenceID("sch_daily", 3, At("2026-12-14T09:00:00.500Z")),
            "occ_117172739f613a62f128c98fe0161207");
  // The zero byte keeps the id and the revision apart.
  EXPECT_NE(OccurrenceID("sch_daily3", 1, nine), OccurrenceID("sch_daily", 31, nine));
}

TEST(SpecJson, MembersInOrderAndEmptyOnesOmitted) {
  const std::vector<std::string> texts = {
      R"({"id":"sch_1","revision":3,"target_kind":"broker","target_id":"b_node1",)"
      R"("package":"disk-tools","package_version":"1.4.0","command":"cleanup",)"
      R"("arguments":{"z":1,"a":[true,null,"x"]},"credential_id":"cred_7",)"
      R"("confirmation_granted":true,"kind":"daily","time_zone":"Europe/Berlin","at":"09:30",)"
      R"("enabled":true,"catch_up":"latest","created_at":"2026-01-02T03:04:05.5Z",)"
      R"("updated_at":"2026-01-03T00:00:00Z","last_scheduled":"2026-01-04T08:30:00Z"})",
      R"({"id":"sch_2","revision":18446744073709551615,"target_kind":"broker","package":"p",)"
      R"("command":"c","arguments":{},"kind":"interval","every_seconds":60,"enabled":false,)"
      R"("catch_up":"skip","created_at":"0001-01-01T00:00:00Z",)"
      R"("updated_at":"0001-01-01T00:00:00Z"})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Spec s;
    auto st = base::json::Unmarshal(text, s);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(base::json::Marshal(s), text);
    EXPECT_TRUE(s.Validate().ok());
  }

  Spec daily = DailySpec("Europe/Berlin", "09:30");
  daily.Arguments = base::json::RawJson(R"({"z":1,"a":{"k":[1,2]}})");
  daily.LastScheduled = At("2026-01-05T08:30:00Z");
  Occurrence occ{daily, OccurrenceID(daily.ID, daily.Revision, daily.LastScheduled),
                 daily.LastScheduled};
  std::string text = base::json::Marshal(occ);
  EXPECT_EQ(text.substr(0, 8), R"({"spec":)");
  Occurrence back;
  ASSERT_TRUE(base::json::Unmarshal(text, back).ok());
  EXPECT_EQ(back.spec.Arguments.text, R"({"z":1,"a":{"k":[1,2]}})");
  EXPECT_EQ(back.spec.LastScheduled, daily.LastScheduled);
  EXPECT_EQ(back.OccurrenceID, occ.OccurrenceID);
  EXPECT_EQ(back.ScheduledFor, occ.ScheduledFor);
  EXPECT_EQ(base::json::Marshal(back), text);
}

}  // namespace
}  // namespace zelkaro::scheduler
