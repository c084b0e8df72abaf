#include "packagekit/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/system.h"

namespace zelkaro::packagekit {
namespace {

constexpr const char* kValidJson = R"({
  "schemaVersion": "1.0",
  "name": "disk-tools",
  "version": "1.2.3",
  "publisher": "Brackwell",
  "description": "Disk helpers",
  "zelkaroVersion": ">=0.9.0",
  "platforms": ["windows-amd64"],
  "commands": {
    "free-space": {
      "description": "Free space per volume",
      "entrypoint": "scripts/free.ps1",
      "runtime": "powershell",
      "mutating": false,
      "requiresConfirmation": false,
      "timeoutSeconds": 60,
      "inputSchema": {"type": "object", "properties": {"drive": {"type": "string", "b": 1, "a": 2}}},
      "outputSchema": {"type": "object"}
    }
  }
})";

Manifest ValidManifest() {
  auto m = readManifest(kValidJson);
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? *m : Manifest{};
}

Command& OnlyCommand(Manifest& m) { return m.Commands.begin()->second; }

// A manifest for another operating system: every command runs under that system's runtime.
Manifest ManifestFor(const std::string& os) {
  Manifest m = ValidManifest();
  m.Platforms = {PlatformFor(os)};
  if (os != "windows") {
    OnlyCommand(m).Runtime = "shell";
    OnlyCommand(m).Entrypoint = "scripts/free.sh";
  }
  return m;
}

TEST(ManifestTest, ReadsAndWritesBack) {
  Manifest m = ValidManifest();
  EXPECT_TRUE(ValidateManifest(m).ok());
  ASSERT_EQ(m.Commands.size(), 1u);
  const Command& c = m.Commands.at("free-space");
  EXPECT_EQ(c.Entrypoint, "scripts/free.ps1");
  EXPECT_EQ(c.TimeoutSeconds, 60);
  ASSERT_TRUE(c.InputSchema && c.OutputSchema);
  // Declared order; empty lists and false flags omitted where the record says so; schema keys
  // in ascending order at every depth.
  EXPECT_EQ(
      base::json::Marshal(m),
      R"({"schemaVersion":"1.0","name":"disk-tools","version":"1.2.3","publisher":"Brackwell",)"
      R"("description":"Disk helpers","zelkaroVersion":">=0.9.0","platforms":["windows-amd64"],)"
      R"("commands":{"free-space":{"description":"Free space per volume",)"
      R"("entrypoint":"scripts/free.ps1","runtime":"powershell","mutating":false,)"
      R"("requiresConfirmation":false,"timeoutSeconds":60,"inputSchema":{"properties":)"
      R"({"drive":{"a":2,"b":1,"type":"string"}},"type":"object"},)"
      R"("outputSchema":{"type":"object"}}}})");

  OnlyCommand(m).CredentialScopes = {"domain"};
  OnlyCommand(m).RunAsCredential = true;
  OnlyCommand(m).EmailErrors = true;
  m.ExecutionTargets = {"agent", "broker"};
  m.Files = {"scripts/free.ps1"};
  std::string text = base::json::Marshal(m);
  for (const char* key : {R"("executionTargets":["agent","broker"],"files":["scripts/free.ps1"])",
                          R"("credentialScopes":["domain"],"runAsCredential":true,)"
                          R"("emailErrors":true})"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  EXPECT_EQ(text.find("optionalRunAsCredential"), std::string::npos);
  auto again = readManifest(text);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(base::json::Marshal(*again), text);
}

TEST(ManifestTest, ReadRefusals) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kValidJson;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // exact text, or empty for any decoding error
  };
  const Case cases[] = {
      {"unknown top-level key", with(R"("name")", R"("extra": 1, "name")"),
       R"(json: unknown field "extra")"},
      {"unknown command key", with(R"("runtime")", R"("shell": true, "runtime")"),
       R"(json: unknown field "shell")"},
      {"schema that is not an object",
       with(R"("outputSchema": {"type": "object"})", R"("outputSchema": ["object"])"), ""},
      {"null schema", with(R"("outputSchema": {"type": "object"})", R"("outputSchema": null)"),
       R"(command "free-space" requires inline input and output schemas)"},
      {"absent schema",
       with(R"(,
      "outputSchema": {"type": "object"})",
            ""),
       R"(command "free-space" requires inline input and output schemas)"},
      {"fractional time-out", with(R"("timeoutSeconds": 60)", R"("timeoutSeconds": 1.5)"), ""},
      {"string time-out", with(R"("timeoutSeconds": 60)", R"("timeoutSeconds": "60")"), ""},
      {"commands as a list", with(R"("commands": {)", R"("commands": [{)") + "]", ""},
      {"a second document", std::string(kValidJson) + " {}", ""},
      {"not JSON", "manifest", ""},
      {"empty", "", ""},
      {"null", "null", "invalid package identity or schema version"},
  };
  for (const auto& c : cases) {
    auto r = readManifest(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidInput)) << c.name << ": " << r.error().Text();
  }
  // Schemas are generic: unknown keywords inside them are kept, not refused.
  auto kept =
      readManifest(with(R"("outputSchema": {"type": "object"})",
                        R"("outputSchema": {"type": "object", "x-any": [1, {"k": null}]})"));
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(kept->Commands.at("free-space").OutputSchema->at("x-any").dump(), R"([1,{"k":null}])");
}

TEST(ManifestTest, ValidationRules) {
  using Mutate = std::function<void(Manifest&)>;
  auto add_commands = [](size_t n) {
    return [n](Manifest& m) {
      Command c = m.Commands.begin()->second;
      m.Commands.clear();
      for (size_t i = 0; i < n; ++i) m.Commands["c" + std::to_string(i)] = c;
    };
  };
  auto set_command = [](std::function<void(Command&)> f) {
    return [f](Manifest& m) { f(OnlyCommand(m)); };
  };
  auto rename = [](std::string name) {
    return [name](Manifest& m) {
      Command c = OnlyCommand(m);
      m.Commands.clear();
      m.Commands[name] = c;
    };
  };
  auto linux_shell = [](Manifest& m) {
    m.Platforms = {"linux-amd64"};
    OnlyCommand(m).Runtime = "shell";
    OnlyCommand(m).Entrypoint = "run.sh";
  };
  const std::string c64(64, 'c');
  const std::string c63(63, 'c');
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;  // empty: valid
  };
  const std::string identity = "invalid package identity or schema version";
  const std::string count = "package must declare 1-128 commands";
  const std::string minimum = "zelkaroVersion must be a >= semantic version constraint";
  const std::string targets = "executionTargets may contain only agent, broker, or pellory";
  const Case cases[] = {
      {"valid", [](Manifest&) {}, ""},
      // Identity.
      {"schema version 1", [](Manifest& m) { m.SchemaVersion = "1"; }, identity},
      {"schema version 1.0 with a blank", [](Manifest& m) { m.SchemaVersion = "1.0 "; }, identity},
      {"upper-case name", [](Manifest& m) { m.Name = "Disk-tools"; }, identity},
      {"one-letter name", [](Manifest& m) { m.Name = "d"; }, identity},
      {"bad version", [](Manifest& m) { m.Version = "1.02.3"; }, identity},
      {"blank publisher", [](Manifest& m) { m.Publisher = " \t\u00a0"; }, identity},
      {"identity before command count",
       [](Manifest& m) {
         m.Name = "";
         m.Commands.clear();
       },
       identity},
      // Command count.
      {"no commands", add_commands(0), count},
      {"128 commands", add_commands(128), ""},
      {"129 commands", add_commands(129), count},
      {"count before minimum version",
       [](Manifest& m) {
         m.Commands.clear();
         m.ZelkaroVersion = "1.0.0";
       },
       count},
      // Minimum version.
      {"bare version", [](Manifest& m) { m.ZelkaroVersion = "1.0.0"; }, minimum},
      {"two pieces", [](Manifest& m) { m.ZelkaroVersion = ">=1.0"; }, minimum},
      {"blank after operator and at the end", [](Manifest& m) { m.ZelkaroVersion = ">= 1.0.0 "; },
       ""},
      {"leading blank", [](Manifest& m) { m.ZelkaroVersion = " >=1.0.0"; }, minimum},
      {"other operator", [](Manifest& m) { m.ZelkaroVersion = "<=1.0.0"; }, minimum},
      {"pre-release minimum", [](Manifest& m) { m.ZelkaroVersion = ">=1.0.0-rc.1"; }, ""},
      // Platforms.
      {"no platform", [](Manifest& m) { m.Platforms.clear(); },
       "package must declare at least one platform"},
      {"duplicate platform",
       [](Manifest& m) {
         m.Platforms = {"windows-amd64", "windows-amd64"};
       },
       R"(invalid or duplicate package platform "windows-amd64")"},
      {"capital platform", [](Manifest& m) { m.Platforms = {"Windows-amd64"}; },
       R"(invalid or duplicate package platform "Windows-amd64")"},
      {"first bad platform named",
       [](Manifest& m) {
         m.Platforms = {"windows-amd64", "x", "y"};
       },
       R"(invalid or duplicate package platform "x")"},
      // Execution targets.
      {"all targets, repeated",
       [](Manifest& m) {
         m.ExecutionTargets = {"agent", "broker", "pellory", "agent"};
       },
       ""},
      {"unknown target",
       [](Manifest& m) {
         m.ExecutionTargets = {"agent", "Agent"};
       },
       targets},
      // Files.
      {"good files",
       [](Manifest& m) {
         m.Files = {"scripts/run.ps1", "manifest.json", "/x"};
       },
       ""},
      {"backslash", [](Manifest& m) { m.Files = {"scripts\\run.ps1"}; },
       R"(unsafe or duplicate package file "scripts\\run.ps1")"},
      {"dot slash", [](Manifest& m) { m.Files = {"./run.ps1"}; },
       R"(unsafe or duplicate package file "./run.ps1")"},
      {"double slash", [](Manifest& m) { m.Files = {"a//b"}; },
       R"(unsafe or duplicate package file "a//b")"},
      {"trailing slash", [](Manifest& m) { m.Files = {"a/"}; },
       R"(unsafe or duplicate package file "a/")"},
      {"inner dot-dot", [](Manifest& m) { m.Files = {"a/../b"}; },
       R"(unsafe or duplicate package file "a/../b")"},
      {"leading dot-dot", [](Manifest& m) { m.Files = {"../x"}; },
       R"(unsafe or duplicate package file "../x")"},
      {"dot-dot alone", [](Manifest& m) { m.Files = {".."}; },
       R"(unsafe or duplicate package file "..")"},
      {"dot", [](Manifest& m) { m.Files = {"."}; }, R"(unsafe or duplicate package file ".")"},
      {"empty", [](Manifest& m) { m.Files = {""}; }, R"(unsafe or duplicate package file "")"},
      {"drive", [](Manifest& m) { m.Files = {"C:/x"}; },
       R"(unsafe or duplicate package file "C:/x")"},
      {"drive-relative", [](Manifest& m) { m.Files = {"C:x"}; },
       R"(unsafe or duplicate package file "C:x")"},
      {"share", [](Manifest& m) { m.Files = {"//host/share/x"}; },
       R"(unsafe or duplicate package file "//host/share/x")"},
      {"stream", [](Manifest& m) { m.Files = {"a.ps1:stream"}; },
       R"(unsafe or duplicate package file "a.ps1:stream")"},
      {"repeated",
       [](Manifest& m) {
         m.Files = {"a", "b", "a"};
       },
       R"(unsafe or duplicate package file "a")"},
      {"files before commands",
       [](Manifest& m) {
         m.Files = {"../x"};
         OnlyCommand(m).TimeoutSeconds = 0;
       },
       R"(unsafe or duplicate package file "../x")"},
      // Command form.
      {"time-out 0", set_command([](Command& c) { c.TimeoutSeconds = 0; }),
       R"(invalid command "free-space")"},
      {"time-out 1", set_command([](Command& c) { c.TimeoutSeconds = 1; }), ""},
      {"time-out 900", set_command([](Command& c) { c.TimeoutSeconds = 900; }), ""},
      {"time-out 901", set_command([](Command& c) { c.TimeoutSeconds = 901; }),
       R"(invalid command "free-space")"},
      {"unknown runtime", set_command([](Command& c) { c.Runtime = "PowerShell"; }),
       R"(invalid command "free-space")"},
      {"one-letter command", rename("a"), R"(invalid command "a")"},
      {"two-letter command", rename("ab"), ""},
      {"63-character command", rename(c63), ""},
      {"64-character command", rename(c64), "invalid command \"" + c64 + "\""},
      {"command name with a quote", rename("a\"b"), R"(invalid command "a\"b")"},
      // Entrypoint.
      {"absolute entrypoint", set_command([](Command& c) { c.Entrypoint = "C:\\x.ps1"; }),
       R"(unsafe entrypoint for "free-space")"},
      {"share entrypoint", set_command([](Command& c) { c.Entrypoint = "//h/s/x.ps1"; }),
       R"(unsafe entrypoint for "free-space")"},
      {"escaping entrypoint", set_command([](Command& c) { c.Entrypoint = "a/../../x.ps1"; }),
       R"(unsafe entrypoint for "free-space")"},
      {"dot-dot entrypoint", set_command([](Command& c) { c.Entrypoint = "a/../.."; }),
       R"(unsafe entrypoint for "free-space")"},
      {"empty entrypoint", set_command([](Command& c) { c.Entrypoint = ""; }),
       R"(unsafe entrypoint for "free-space")"},
      {"stream entrypoint", set_command([](Command& c) { c.Entrypoint = "x.ps1:s"; }),
       R"(unsafe entrypoint for "free-space")"},
      {"entrypoint cleaned", set_command([](Command& c) { c.Entrypoint = "./a//b/../run.ps1"; }),
       ""},
      {"rooted entrypoint", set_command([](Command& c) { c.Entrypoint = "/run.ps1"; }), ""},
      // Schemas.
      {"no input schema", set_command([](Command& c) { c.InputSchema.reset(); }),
       R"(command "free-space" requires inline input and output schemas)"},
      {"empty schemas are present", set_command([](Command& c) { c.InputSchema = SchemaObject{}; }),
       ""},
      {"schemas before extension", set_command([](Command& c) {
         c.OutputSchema.reset();
         c.Entrypoint = "x.sh";
       }),
       R"(command "free-space" requires inline input and output schemas)"},
      // Extension.
      {"upper-case extension", set_command([](Command& c) { c.Entrypoint = "scripts/Run.PS1"; }),
       ""},
      {"shell extension for powershell", set_command([](Command& c) { c.Entrypoint = "run.sh"; }),
       R"(command "free-space" runtime and entrypoint extension differ)"},
      {"powershell extension for shell", set_command([](Command& c) { c.Runtime = "shell"; }),
       R"(command "free-space" runtime and entrypoint extension differ)"},
      {"no extension", set_command([](Command& c) { c.Entrypoint = "scripts.ps1/run"; }),
       R"(command "free-space" runtime and entrypoint extension differ)"},
      // Platforms of commands.
      {"shell on linux", linux_shell, ""},
      {"shell on windows", set_command([](Command& c) {
         c.Runtime = "shell";
         c.Entrypoint = "run.sh";
       }),
       R"(command "free-space" runtime is incompatible with platform windows-amd64)"},
      {"powershell on linux", [](Manifest& m) { m.Platforms = {"linux-amd64"}; },
       R"(command "free-space" runtime is incompatible with platform linux-amd64)"},
      {"mixed platforms",
       [](Manifest& m) {
         m.Platforms = {"windows-amd64", "darwin-arm64"};
       },
       R"(command "free-space" runtime is incompatible with platform darwin-arm64)"},
      // Credentials.
      {"run-as with scope", set_command([](Command& c) {
         c.RunAsCredential = true;
         c.CredentialScopes = {"d"};
       }),
       ""},
      {"optional run-as with scope", set_command([](Command& c) {
         c.OptionalRunAsCredential = true;
         c.CredentialScopes = {"d"};
       }),
       ""},
      {"shell run-as",
       [&](Manifest& m) {
         linux_shell(m);
         OnlyCommand(m).OptionalRunAsCredential = true;
         OnlyCommand(m).CredentialScopes = {"d"};
       },
       R"(command "free-space" shell runtime cannot use a Windows run-as credential)"},
      {"both run-as", set_command([](Command& c) {
         c.RunAsCredential = c.OptionalRunAsCredential = true;
         c.CredentialScopes = {"d"};
       }),
       R"(command "free-space" cannot require and optionally use a run-as credential)"},
      {"run-as without scope", set_command([](Command& c) { c.RunAsCredential = true; }),
       R"(command "free-space" runs as a credential but declares no credential scope)"},
      {"scopes alone", set_command([](Command& c) { c.CredentialScopes = {"d"}; }), ""},
      // Commands are checked in ascending name order.
      {"first bad command by name",
       [](Manifest& m) {
         Command bad = OnlyCommand(m);
         bad.TimeoutSeconds = 0;
         m.Commands["zz"] = bad;
         bad.TimeoutSeconds = 60;
         bad.Entrypoint = "../x.ps1";
         m.Commands["bb"] = bad;
       },
       R"(unsafe entrypoint for "bb")"},
  };
  for (const auto& c : cases) {
    Manifest m = ValidManifest();
    c.mutate(m);
    auto st = ValidateManifest(m);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalidInput)) << c.name;
  }
}

TEST(ManifestTest, PatternsMatchTheirRegularExpressions) {
  const std::regex name("^[a-z][a-z0-9-]{1,62}$");
  const std::regex version(R"(^(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*))"
                           R"((?:(?:\.[1-9][0-9]*)|(?:-[A-Za-z0-9]+(?:[.-][A-Za-z0-9]+)*))?$)");
  const std::regex platform("^[a-z0-9]+-[a-z0-9]+$");
  const std::string inputs[] = {"",
                                "a",
                                "ab",
                                "a-",
                                "a--",
                                "0a",
                                "-a",
                                "aB",
                                "a_b",
                                std::string(63, 'a'),
                                std::string(64, 'a'),
                                "windows-amd64",
                                "linux-arm64",
                                "windows-",
                                "-amd64",
                                "a-b-c",
                                "WINDOWS-amd64",
                                "0.0.0",
                                "1.2.3",
                                "01.2.3",
                                "1.2",
                                "1.2.3.",
                                "1.2.3.4",
                                "1.2.3.0",
                                "1.2.3.04",
                                "1.2.3.4.5",
                                "1.2.3-",
                                "1.2.3-rc",
                                "1.2.3-rc.1",
                                "1.2.3-rc-1",
                                "1.2.3-rc..1",
                                "1.2.3-rc.",
                                "1.2.3-rc.1-x.Y9",
                                "1.2.3-rc_1",
                                "1.2.3.4-rc",
                                "1.2.3+build",
                                " 1.2.3",
                                "1.2.3\n",
                                "10.20.30",
                                "99999999999999999999.0.0",
                                "1.2.3-00",
                                "1.2.3--a",
                                "a.b.c"};
  for (const auto& s : inputs) {
    EXPECT_EQ(IsValidName(s), std::regex_match(s, name)) << s;
    EXPECT_EQ(IsValidVersion(s), std::regex_match(s, version)) << s;
    EXPECT_EQ(IsValidPlatform(s), std::regex_match(s, platform)) << s;
  }
  // Long inputs are matched without the regular expression engine's recursion.
  EXPECT_TRUE(IsValidVersion("1.0.0-" + std::string(1 << 20, 'a')));
  EXPECT_FALSE(IsValidPlatform(std::string(1 << 20, 'a')));
}

TEST(ManifestTest, RuntimeAdmission) {
  for (const std::string os : {"windows", "linux"}) {
    const std::string here = PlatformFor(os);
    const std::string other = PlatformFor(os == "windows" ? "linux" : "windows");
    using Mutate = std::function<void(Manifest&)>;
    struct Case {
      const char* name;
      Mutate mutate;
      std::string target, platform, running;
      std::string want;
    };
    const Case cases[] = {
        {"admitted", [](Manifest&) {}, "agent", here, "0.9.0", ""},
        {"invalid manifest first", [](Manifest& m) { m.Publisher = ""; }, "broker", other, "x",
         "invalid package identity or schema version"},
        {"broker not listed", [](Manifest&) {}, "broker", here, "0.9.0",
         "package is not approved for broker execution"},
        {"broker listed", [](Manifest& m) { m.ExecutionTargets = {"broker"}; }, "broker", here,
         "0.9.0", ""},
        {"agent no longer implied", [](Manifest& m) { m.ExecutionTargets = {"broker"}; }, "agent",
         here, "0.9.0", "package is not approved for agent execution"},
        {"other platform", [](Manifest&) {}, "agent", other, "0.9.0",
         "package does not support platform " + other},
        {"running version invalid", [](Manifest&) {}, "agent", here, "0.9",
         "runtime version is invalid"},
        {"newer minimum", [](Manifest& m) { m.ZelkaroVersion = ">=0.9.1"; }, "agent", here, "0.9.0",
         "package requires runtime version >=0.9.1; running 0.9.0"},
        {"minimum with a leading blank", [](Manifest& m) { m.ZelkaroVersion = " >= 0.9.1 "; },
         "agent", here, "0.9.0", "zelkaroVersion must be a >= semantic version constraint"},
        {"minimum with blank after operator", [](Manifest& m) { m.ZelkaroVersion = ">= 0.9.1 "; },
         "agent", here, "0.9.0", "package requires runtime version >=0.9.1; running 0.9.0"},
        {"equal minimum", [](Manifest& m) { m.ZelkaroVersion = ">=0.9.0"; }, "agent", here, "0.9.0",
         ""},
        {"pre-release of the running version",
         [](Manifest& m) { m.ZelkaroVersion = ">=0.9.0-rc.1"; }, "agent", here, "0.9.0", ""},
        {"running a pre-release", [](Manifest&) {}, "agent", here, "0.9.0-rc.1",
         "package requires runtime version >=0.9.0; running 0.9.0-rc.1"},
        {"huge minimum", [](Manifest& m) { m.ZelkaroVersion = ">=99999999999999999999.0.0"; },
         "agent", here, "0.9.0",
         "package requires runtime version >=99999999999999999999.0.0; running 0.9.0"},
        {"huge running version", [](Manifest&) {}, "agent", here, "99999999999999999999.0.0", ""},
    };
    for (const auto& c : cases) {
      Manifest m = ManifestFor(os);
      c.mutate(m);
      auto st = ValidateRuntime(m, c.target, c.platform, c.running);
      if (c.want.empty()) {
        EXPECT_TRUE(st.ok()) << os << " " << c.name << ": " << st.error().Text();
        continue;
      }
      ASSERT_FALSE(st.ok()) << os << " " << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << os << " " << c.name;
    }
  }
  EXPECT_EQ(PlatformFor("windows"), "windows-amd64");
  EXPECT_EQ(PlatformFor("linux"), "linux-amd64");
  EXPECT_EQ(RuntimePlatform(), PlatformFor(platform::kOsName));
}

TEST(ManifestTest, SupportsTarget) {
  Manifest m = ValidManifest();
  EXPECT_TRUE(SupportsTarget(m, "agent"));
  EXPECT_FALSE(SupportsTarget(m, "broker"));
  EXPECT_FALSE(SupportsTarget(m, ""));
  m.ExecutionTargets = {"broker", "pellory"};
  EXPECT_FALSE(SupportsTarget(m, "agent"));
  EXPECT_TRUE(SupportsTarget(m, "pellory"));
  EXPECT_FALSE(SupportsTarget(m, "Pellory"));
}

TEST(ManifestTest, ValidateObject) {
  auto schema = [](std::string_view text) {
    SchemaObject out;
    EXPECT_TRUE(base::json::Unmarshal(text, out).ok()) << text;
    return out;
  };
  const std::string not_object = "value or schema is not an object";
  struct Case {
    const char* name;
    std::string schema, value, want;
  };
  const Case cases[] = {
      {"plain object", R"({"type":"object"})", R"({"x":1})", ""},
      {"not an object", R"({"type":"object"})", "[1]", not_object},
      {"null value", R"({"type":"object"})", "null", not_object},
      {"no type", R"({})", "{}", not_object},
      {"other type", R"({"type":"array"})", "{}", not_object},
      {"type not a string", R"({"type":["object"]})", "{}", not_object},
      {"required present", R"({"type":"object","required":["a"]})", R"({"a":null})", ""},
      {"required missing", R"({"type":"object","required":["a"]})", "{}",
       "missing required field a"},
      {"required in order", R"({"type":"object","required":["a","b","c"]})", R"({"a":1})",
       "missing required field b"},
      {"required keys match exactly", R"({"type":"object","required":["a"]})", R"({"A":1})",
       "missing required field a"},
      {"required number", R"({"type":"object","required":[1]})", R"({"1":1})", ""},
      {"required not a list", R"({"type":"object","required":"a"})", "{}", ""},
      {"undeclared field",
       R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       R"({"a":1,"b":2})", "unknown field b"},
      {"first undeclared by name",
       R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       R"({"z":1,"c":2})", "unknown field c"},
      {"no properties", R"({"type":"object","additionalProperties":false})", R"({"a":1})",
       "unknown field a"},
      {"properties not an object",
       R"({"type":"object","properties":["a"],"additionalProperties":false})", R"({"a":1})",
       "unknown field a"},
      {"no properties, empty object", R"({"type":"object","additionalProperties":false})", "{}",
       ""},
      {"additional allowed", R"({"type":"object","properties":{},"additionalProperties":true})",
       R"({"a":1})", ""},
      {"additional as a schema", R"({"type":"object","properties":{},"additionalProperties":{}})",
       R"({"a":1})", ""},
      {"types not checked", R"({"type":"object","properties":{"a":{"type":"string"}}})",
       R"({"a":12345678901234567890123})", ""},
      {"trailing bytes ignored", R"({"type":"object"})", R"({"a":1} trailing)", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateObject(schema(c.schema), c.value);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  // A decoding error is returned as it is.
  auto bad = ValidateObject(schema(R"({"type":"object"})"), "{\"a\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(base::ErrorKind::kInvalidInput));
  EXPECT_TRUE(bad.error().Text().starts_with("invalid JSON")) << bad.error().Text();
  EXPECT_FALSE(ValidateObject(schema(R"({"type":"object"})"), "").ok());
}

TEST(VersionTest, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.2.3", "1.2.3.4", -1},
      {"1.2.3.0", "1.2.3", 0},
      {"1.2", "1.2.0.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"0.9.0", "99999999999999999999.0.0", -1},
      {"99999999999999999999.0.0", "99999999999999999998.0.0", 1},
      {"18446744073709551616.0.0", "18446744073709551615.0.0", 1},
      {"1.0.0.99999999999999999999", "1.0.0.5", 1},
      {"007.0.0", "7.0.0", 0},
      {"x.0.0", "0.0.0", 0},
      {"1.0.0.0.9", "1.0.0", 0},  // pieces after the fourth are not compared
      // Pre-releases.
      {"1.0.0-beta", "1.0.0", -1},
      {"1.0.0-beta.2", "1.0.0-beta.10", -1},
      {"1.0.0-2", "1.0.0-alpha", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-Beta", "1.0.0-beta", -1},  // bytewise: upper case first
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100", 1},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.99999999999999999998", 1},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.a", -1},
      {"1.0.0-rc-1", "1.0.0-rc-1", 0},
      {"1.0.0-rc-2", "1.0.0-rc.1", 1},  // "rc-2" and "rc" are compared bytewise
      {"2.0.0-rc.1", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(comparePrerelease("a.1", "a.1.0"), -1);
  EXPECT_EQ(comparePrerelease("1", "01"), 0);
}

}  // namespace
}  // namespace zelkaro::packagekit
