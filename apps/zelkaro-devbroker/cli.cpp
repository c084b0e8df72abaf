#include "cli.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "admin_client.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "broker.h"
#include "credentialcrypto/credentialcrypto.h"
#include "ids/ids.h"
#include "material.h"
#include "net/https_client.h"
#include "packages.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/tree.h"
#include "records.h"
#include "releases.h"
#include "schedules.h"
#include "tunnel_cli.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using json::Json;

constexpr const char* kProgram = "zelkaro-devbroker";

// The companion signing key this build names (a setting of the build; empty when none).
#ifndef ZELKARO_COMPANION_SIGNING_KEY_FILE
#define ZELKARO_COMPANION_SIGNING_KEY_FILE ""
#endif
constexpr const char* kDefaultCompanionKey = ZELKARO_COMPANION_SIGNING_KEY_FILE;

constexpr const char* kUsage =
    R"(Usage: zelkaro-devbroker <command> <arguments> [flags]

Broker:
  init <dir>
      Create dir with a private CA (ca.pem, ca-key.pem), a server certificate for localhost,
      127.0.0.1 and ::1 (server.pem, server-key.pem), root-ca.pem for agents and an admin
      token (admin-token), an Ed25519 package signing key (package-signing-key.pem, it also
      signs agent update bundles) with its public half for agents (update-public-key.pem), and
      an Ed25519 watchdog update key (watchdog-update-signing-key.pem) with its public half
      (watchdog-update-public-key.pem). Existing material is kept.
  serve <dir> [flags]
      Serve the broker interfaces and the admin API until SIGTERM or SIGINT; writes
      <dir>/serve.json and prints "serving broker=wss://HOST:PORT/v1/agent admin=HOST:PORT".
      --listen HOST:PORT        broker address (default 127.0.0.1:8443; port 0: any free port)
      --admin-listen HOST:PORT  admin API address, loopback only (default 127.0.0.1:0)
      --auto-approve            approve authorization requests at once
      --cert-lifetime D         lifetime of issued agent and recovery certificates (default 720h)
      --operating-mode M        operating mode sent in the accept (default normal)
      --policy-revision N       policy revision sent in the accept (default 4)
      --recovery-heartbeat D    heartbeat_seconds of the accept on the watchdog's recovery
                                connection, its ping interval (default 30s)

Update bundles (no running broker needed):
  bundle <dir> --kind agent|watchdog --out F FILES...
      Write the ZIP bundle F holding each FILE under its base name, signed with the broker's
      key for the kind (the package signing key for agent bundles, watchdog-update-signing-
      key.pem for watchdog bundles); the digest and signature go to F.sig.json.

Official releases (files under <dir>/releases; no running broker needed: a running broker
reads them when a watchdog asks):
  release publish <dir> agent|watchdog --archive F --version V --source-commit C [flags]
      Make the update bundle F (as bundle writes it) the official agent or watchdog release of
      its target, replacing the current one: its SHA-256 is signed as bundle signs that kind.
      Prints the release's metadata (JSON).
      --minimum-version M       lowest installed version it applies to (default 0.0.0)
      --platform P              (default: the system the broker was built for)
      --architecture A          (default amd64)
  companion publish <dir> --exe F --version V [flags]
      Offer F as the remote-access companion of its target, stored as Brackwell-Pellory-V-P-A
      (".exe" for windows) beside its signed record (that name + ".signature.json"); recovery
      bootstraps offer the newest companion of their target. Prints the record (JSON).
      --form 1|2                form of the signed record (default 2: schema 1, product,
                                channel, source commit and minimum version)
      --platform P, --architecture A   as for release publish
      --source-commit C         (default: 40 random hexadecimal digits)
      --key K                   the PKCS#8 Ed25519 companion signing key (default: the one
                                this build names, if any)
  release proof <dir> pass|fail     with fail, every health proof answers read_only_succeeded
                                    false (the broker log says so); pass undoes it
  release results <dir>             the outcomes watchdogs reported (JSON): agent_id, channel,
                                    release_id, version, platform, architecture, state, reason,
                                    received_at

Commands for a running broker (they read <dir>/serve.json, admin-token and ca.pem):
  pending <dir>                     list pending authorization requests
  approve <dir> <request-id>        approve an authorization request
  deny <dir> <request-id>           deny an authorization request
  agents <dir>                      show the agents that connected or enrolled their watchdog,
                                    and whether their watchdog is connected (JSON)
  job <dir> <agent> [flags]         send a job; prints the result payload (exit 1: no result)
      --profile P               job profile (required unless in --request-file)
      --script TEXT | --script-file F   script text
      --args JSON               arguments_json of the request
      --timeout S               timeout_seconds (default 60)
      --output-limit N          output_limit_bytes (default 0: the agent's default)
      --not-before T            RFC 3339 (default now - 1 minute)
      --expires-at T            RFC 3339 (default now + timeout + 10 minutes)
      --job-id ID               default "job_" + random hex
      --authorization-id ID     default "auth_" + random hex
      --request-file F          a JSON job request to start from (flags override its members)
      --wait S                  seconds to wait for the result (default timeout + 30)
      --envelope                print the whole job.result envelope
      --count N                 send N such jobs at once without waiting for their results
                                (job ids: the job id with "-1" ... "-N" appended); prints the ids
      --path P                  file jobs: source_path (file.download) or destination_path
                                (file.upload)
      --archive                 file jobs: a folder as a ZIP archive
      --data-file F             file.upload: F's content inline (data_base64 and sha256)
      --transfer-id ID          a transfer of the broker (see transfer put) for the job
      --transfer-size N, --sha256 H   its size and hash
      --package-file F          package.install and package.validate: the package archive F,
                                signed with the broker's key (sha256 and signature_base64);
                                inline up to 8 MiB (data_base64), else offered to the agent as
                                a transfer
      --signature-file S        with --package-file: send the sha256 and signature_base64 of S
                                (a .sig.json of package sign) instead of signing
      --package-name N, --package-version V, --package-command C
                                package_name, package_version, package_command
      --credential-id ID        credential_id (package.invoke)
      --confirm                 confirmation_granted (package.invoke)
      --bundle F                agent.update and watchdog.update: the update bundle F, signed
                                with the broker's key for the profile (or as --signature-file
                                says), inline up to 8 MiB, else offered as a transfer
  credential <dir> <agent> ACTION [flags]
                                    manage the agent's credential vault; ACTION is create,
                                    rotate, rebind, enable, disable, delete or list. The password
                                    (create, rotate) is read from standard input (first line) or
                                    a file and sealed to the transport key of the agent's last
                                    hello: only the sealed form leaves this command
      --id ID                   credential id (all but list)
      --name TEXT               display name (create)
      --username NAME           account name (create, rotate)
      --package P, --command C  the package command the credential is bound to (create,
                                rebind)
      --password-stdin | --password-file F   where the password comes from
      --timeout S, --wait S     as for job
  resend <dir> <agent> <job-id> [--wait S] [--envelope]
                                    send a recorded job again (same job id, new correlation id)
  jobs <dir> <agent>                the job deliveries recorded for the agent (JSON)
  cancel <dir> <agent> <job-id>     send a job.cancel
  results <dir> <agent>             every job.result received from the agent (JSON)
  raw <dir> <agent> (--file F | --text T) [--binary]
                                    send one WebSocket message as it is
  mute <dir> <agent>                stop reading the agent's connection (pings go unanswered)
  recovery <dir> <agent> --profile P [flags]
                                    send one recovery command to the agent's connected watchdog
                                    and wait for its recovery.result; prints the answer (JSON:
                                    job_id, correlation_id, the envelope's flags and the result)
      --profile P               recovery.status, recovery.logs, watchdog.logs,
                                recovery.service, recovery.update, recovery.reboot,
                                recovery.powershell or recovery.shell
      --args JSON               arguments_json, e.g. {"name":"agent.log"} or {"action":"restart"}
      --confirm                 confirmation_granted
      --script TEXT | --script-file F   the break-glass script
      --timeout S               timeout_seconds (default 60)
      --output-limit N          output_limit_bytes (default 0: the watchdog's default)
      --bundle F                recovery.update: the agent update bundle F, signed with the
                                package signing key (or as --signature-file S says), inline
                                (at most 16 MiB)
      --wait S                  seconds to wait for the result (default 600, or timeout + 60
                                when longer)
  release-official <dir> <agent>    send the agent's connected watchdog a release.official
                                    message, which wakes its official update loop
  schedule <dir> <agent> --file F [--revision N]
                                    store a schedule snapshot for the agent and send it at once
                                    when the agent is connected; it is sent again on each of the
                                    agent's connections, also after a restart of the broker. F
                                    holds a JSON array of schedules as the agent reads them
                                    ("id", "package", "command", "arguments", "kind", "every_seconds"
                                    or "at" and "time_zone", "enabled", "catch_up", ...). Filled
                                    in where absent: "target_kind" "agent", "target_id" the agent
                                    (for "agent" schedules), "revision" the snapshot's revision,
                                    "created_at" and "updated_at" now. Nothing else is checked:
                                    the agent refuses a snapshot with an invalid schedule whole.
                                    Prints the stored revision, whether it was sent, and each
                                    schedule. An empty array removes the agent's schedules
      --revision N              the snapshot's revision (default: the stored one + 1, first 1)
  schedules <dir> <agent>           the stored schedule snapshot of the agent (JSON)
  scheduled-results <dir> <agent>   the results of scheduled runs the agent uploaded, in arrival
                                    order, one JSON object per line: occurrence_id, schedule_id,
                                    revision, scheduled_for, state, the job's exit_code,
                                    error_code, stdout, stderr and result (the command's JSON
                                    value; each as its size, stdout_bytes, stderr_bytes or
                                    result_bytes, above 512 bytes), repeats (uploads of an occurrence
                                    already stored; the first copy stays), differing_repeats (of
                                    those, the ones that differed from it), started_at,
                                    completed_at, received_at
  scheduled-results-mode <dir> MODE how the broker answers uploads of scheduled results, until
                                    it stops (a test switch): ok (store, acknowledge), wrong-id
                                    (store nothing, acknowledge another occurrence id), fail
                                    (store nothing, answer 500), lose-ack (store, answer 500)
  tunnel <dir> <agent> --target HOST:PORT [--listen HOST:PORT] [--once]
                                    open a tunnel to HOST:PORT as the agent reaches it, listen
                                    on --listen (default 127.0.0.1:0) and relay each local
                                    connection through the agent until SIGTERM or SIGINT, then
                                    close the tunnel; prints "tunnel ID listening ADDRESS target
                                    HOST:PORT". --once: one connection, then close and exit

Packages (no running broker needed):
  package build <folder> <out.zip>
                                    ZIP the folder's regular files (folder/manifest.json is
                                    checked first; links are refused); prints the package's
                                    name, version, size and sha256
  package sign <dir> <package.zip>
                                    sign the archive with the broker's package signing key (and
                                    check it as an agent would); writes <package.zip>.sig.json
                                    and prints "sha256=H signature_base64=S"
  package errors <dir>              the error reports agents posted for failed package
                                    commands (JSON)

Transfers (files under <dir>/transfers; no running broker needed):
  transfer put <dir> <file> [--agent ID]
                                    offer a file to agents (to one agent with --agent); prints
                                    "transfer_id=ID size=N sha256=H"
  transfer get <dir> <transfer-id> <out>
                                    copy a transfer's content (one an agent published) to out
)";

int Fail(std::ostream& err, const std::string& text) {
  err << kProgram << ": " << text << "\n";
  return 1;
}

int UsageError(std::ostream& err, const std::string& text) {
  err << kProgram << ": " << text << "\n\n" << kUsage;
  return 2;
}

// The positional arguments of a command come first, then its flags.
bool ParseCommandLine(const std::vector<std::string>& args, size_t positionals,
                      base::FlagSet& flags, std::vector<std::string>* pos, std::ostream& err,
                      int* status, bool more = false) {
  if (args.size() < 1 + positionals) {
    *status = UsageError(err, args[0] + ": missing arguments");
    return false;
  }
  for (size_t i = 1; i <= positionals; ++i) {
    if (base::StartsWith(args[i], "-")) {
      *status = UsageError(err, args[0] + ": arguments come before flags");
      return false;
    }
    pos->push_back(args[i]);
  }
  auto st = flags.Parse(std::vector<std::string>(args.begin() + 1 + positionals, args.end()));
  if (!st.ok()) {
    *status = UsageError(err, args[0] + ": " + st.error().Text());
    return false;
  }
  if (more) {
    pos->insert(pos->end(), flags.Args().begin(), flags.Args().end());
  } else if (!flags.Args().empty()) {
    *status = UsageError(err, args[0] + ": unexpected argument " + base::Quote(flags.Args()[0]));
    return false;
  }
  return true;
}

// ---- serve ----

struct ServeFlags {
  std::string listen, admin_listen, lifetime, mode, recovery_heartbeat;
  bool auto_approve = false;
  int64_t revision = 0;

  void Register(base::FlagSet& f) {
    f.String("listen", &listen, "127.0.0.1:8443", "broker address");
    f.String("admin-listen", &admin_listen, "127.0.0.1:0", "admin API address (loopback)");
    f.Bool("auto-approve", &auto_approve, false, "approve authorization requests at once");
    f.String("cert-lifetime", &lifetime, "720h", "lifetime of issued certificates");
    f.String("operating-mode", &mode, "normal", "operating mode of the accept");
    f.Int("policy-revision", &revision, 4, "policy revision of the accept");
    f.String("recovery-heartbeat", &recovery_heartbeat, "30s",
             "heartbeat of the watchdog's recovery accept");
  }
};

int Serve(const std::string& dir, const ServeFlags& s, std::ostream& out, std::ostream& err,
          const std::function<void()>& wait_for_stop) {
  BrokerOptions o;
  o.dir = dir;
  auto l = SplitHostPort(s.listen);
  if (!l.ok()) return UsageError(err, "serve: --listen: " + l.error().Text());
  auto a = SplitHostPort(s.admin_listen);
  if (!a.ok()) return UsageError(err, "serve: --admin-listen: " + a.error().Text());
  if (!IsLoopbackAddress(a->first)) {
    return UsageError(err, "serve: --admin-listen must be a loopback address (127.0.0.1 or ::1)");
  }
  auto d = base::ParseDuration(s.lifetime);
  if (!d.ok() || std::chrono::duration_cast<std::chrono::seconds>(*d).count() <= 0) {
    return UsageError(err, "serve: --cert-lifetime: want a positive duration such as 720h");
  }
  auto heartbeat = base::ParseDuration(s.recovery_heartbeat);
  if (!heartbeat.ok() ||
      std::chrono::duration_cast<std::chrono::seconds>(*heartbeat).count() <= 0) {
    return UsageError(err,
                      "serve: --recovery-heartbeat: want a duration of at least 1s such as 30s");
  }
  if (s.mode.empty()) return UsageError(err, "serve: --operating-mode is empty");
  std::tie(o.listen_host, o.listen_port) = *l;
  std::tie(o.admin_host, o.admin_port) = *a;
  o.auto_approve = s.auto_approve;
  o.cert_lifetime = std::chrono::duration_cast<std::chrono::seconds>(*d);
  o.operating_mode = s.mode;
  o.policy_revision = s.revision;
  o.recovery_heartbeat = std::chrono::duration_cast<std::chrono::seconds>(*heartbeat);

  auto broker = Broker::Start(std::move(o));
  if (!broker.ok()) return Fail(err, broker.error().Text());
  const std::string serve_file = fs::Join(dir, kServeFile);
  const int pid = platform::ProcessId();
  Json info{
      {"listen", (*broker)->ListenAddress()}, {"admin", (*broker)->AdminAddress()}, {"pid", pid}};
  if (auto st = fs::ReplaceFile(serve_file, json::Dump(info, 2) + "\n", fs::kPrivate); !st.ok()) {
    (*broker)->Stop();
    return Fail(err, st.error().Text());
  }
  out << "serving broker=wss://" << (*broker)->ListenAddress()
      << "/v1/agent admin=" << (*broker)->AdminAddress() << std::endl;

  wait_for_stop();
  err << base::Time::Now().FormatLog() << " stopping" << std::endl;
  (*broker)->Stop();
  // Leave no address behind for the commands, unless another broker wrote it meanwhile.
  auto current = fs::ReadFile(serve_file);
  if (current.ok()) {
    auto parsed = json::Parse(*current);
    if (parsed.ok() && parsed->is_object() && parsed->value("pid", 0) == pid) {
      (void)fs::Remove(serve_file);
    }
  }
  return 0;
}

base::Result<Json> ParseBody(const net::HttpResponse& res) {
  auto parsed = json::Parse(res.body);
  if (!parsed.ok()) return Error("admin API answered with invalid JSON: " + parsed.error().Text());
  return *parsed;
}

// A text for one output line: as it is when plain, quoted otherwise.
std::string Field(const Json& v) {
  std::string s = v.is_string() ? v.get<std::string>() : json::Dump(v);
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == 0x7f) return base::Quote(s);
  }
  return s.empty() ? "\"\"" : s;
}

// Prints the job.result of a /admin/jobs or /admin/resend answer; 1 when there is none.
int PrintJobAnswer(const net::HttpResponse& res, bool whole_envelope, std::ostream& out,
                   std::ostream& err) {
  auto body = ParseBody(res);
  if (!body.ok()) return Fail(err, body.error().Text());
  const std::string corr = body->value("correlation_id", "");
  if (res.status != 200) {
    return Fail(err, res.status == 202 ? "job queued without waiting (correlation_id=" + corr + ")"
                                       : "no result in time (correlation_id=" + corr + ")");
  }
  const Json& envelope = (*body)["envelope"];
  out << json::Dump(whole_envelope ? envelope : envelope.value("payload", Json()), 2) << "\n";
  return 0;
}

// ---- transfer ----

int TransferPut(const std::string& dir, const std::string& file, const std::string& agent,
                std::ostream& out, std::ostream& err) {
  auto meta = detail::OfferTransfer(dir, file, agent);
  if (!meta.ok()) return Fail(err, meta.error().Text());
  out << "transfer_id=" << meta->ID << " size=" << meta->Size << " sha256=" << meta->SHA256 << "\n";
  return 0;
}

// ---- update bundles ----

int Bundle(const std::string& dir, const std::string& kind_text, const std::string& out_file,
           const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  auto kind = ParseBundleKind(kind_text);
  if (!kind.ok()) return UsageError(err, "bundle: " + kind.error().Text());
  if (files.empty()) return UsageError(err, "bundle: name at least one file");
  if (auto st = BuildBundle(files, out_file); !st.ok()) {
    return Fail(err, "bundle: " + st.error().Text());
  }
  auto archive = fs::ReadFile(out_file);
  if (!archive.ok()) return Fail(err, archive.error().Text());
  auto signed_bundle = SignBundle(dir, *kind, *archive);
  if (!signed_bundle.ok()) return Fail(err, "bundle: " + signed_bundle.error().Text());
  const std::string sig_file = out_file + ".sig.json";
  if (auto st = fs::ReplaceFile(sig_file, json::Marshal(*signed_bundle) + "\n", fs::kPublic);
      !st.ok()) {
    return Fail(err, st.error().Text());
  }
  out << "built " << out_file << " kind=" << kind_text << " entries=" << files.size()
      << " size=" << archive->size() << " sha256=" << signed_bundle->SHA256
      << " written=" << sig_file << "\n";
  return 0;
}

// ---- job ----

struct JobFlags {
  std::string profile, script_file, script, args, not_before, expires_at, job_id, auth_id,
      request_file, path, data_file, transfer_id, sha256, package_file, package_name,
      package_version, package_command, credential_id, signature_file, bundle;
  int64_t timeout = 60, output_limit = 0, wait = 0, count = 1, transfer_size = 0;
  bool envelope = false, archive = false, confirm = false;

  void Register(base::FlagSet& f) {
    f.String("profile", &profile, "", "job profile");
    f.String("script-file", &script_file, "", "file holding the script");
    f.String("script", &script, "", "script text");
    f.String("args", &args, "", "arguments_json (JSON text)");
    f.Int("timeout", &timeout, 60, "timeout_seconds");
    f.Int("output-limit", &output_limit, 0, "output_limit_bytes");
    f.String("not-before", &not_before, "", "start of the time window (RFC 3339)");
    f.String("expires-at", &expires_at, "", "end of the time window (RFC 3339)");
    f.String("job-id", &job_id, "", "job identifier");
    f.String("authorization-id", &auth_id, "", "authorization identifier");
    f.String("request-file", &request_file, "", "JSON job request to start from");
    f.Int("wait", &wait, 0, "seconds to wait for the result");
    f.Bool("envelope", &envelope, false, "print the whole envelope");
    f.Int("count", &count, 1, "number of jobs to send without waiting");
    f.String("path", &path, "", "source or destination path of a file job");
    f.Bool("archive", &archive, false, "a folder as a ZIP archive");
    f.String("data-file", &data_file, "", "file sent inline with file.upload");
    f.String("transfer-id", &transfer_id, "", "transfer of the broker");
    f.Int("transfer-size", &transfer_size, 0, "size of the transfer");
    f.String("sha256", &sha256, "", "SHA-256 of the transfer or data");
    f.String("package-file", &package_file, "", "package archive, signed and sent with the job");
    f.String("signature-file", &signature_file, "",
             "sha256 and signature of --package-file or --bundle");
    f.String("bundle", &bundle, "", "update bundle, signed and sent with the job");
    f.String("package-name", &package_name, "", "package_name");
    f.String("package-version", &package_version, "", "package_version");
    f.String("package-command", &package_command, "", "package_command");
    f.String("credential-id", &credential_id, "", "credential_id");
    f.Bool("confirm", &confirm, false, "confirmation_granted");
  }
};

// Builds the job request from the flags; an error is a usage error.
base::Result<Json> BuildJobRequest(const JobFlags& j, const base::FlagSet& f) {
  Json req = Json::object();
  if (!j.request_file.empty()) {
    ZK_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(j.request_file));
    auto parsed = json::Parse(text);
    if (!parsed.ok() || !parsed->is_object()) {
      return Error("--request-file: " + j.request_file + " does not hold a JSON object");
    }
    req = *parsed;
  }
  auto set = [&](const char* key, const Json& value, bool given) {
    if (given || !req.contains(key)) req[key] = value;
  };
  set("job_id", j.job_id.empty() ? ids::New("job_") : j.job_id, f.IsSet("job-id"));
  set("authorization_id", j.auth_id.empty() ? ids::New("auth_") : j.auth_id,
      f.IsSet("authorization-id"));
  set("profile", j.profile, f.IsSet("profile"));
  if (!req["profile"].is_string() || req["profile"].get<std::string>().empty()) {
    return Error("--profile is required");
  }
  if (f.IsSet("script") && f.IsSet("script-file")) {
    return Error("--script and --script-file exclude each other");
  }
  std::string script = j.script;
  if (f.IsSet("script-file")) {
    ZK_ASSIGN_OR_RETURN(script, fs::ReadFile(j.script_file));
  }
  set("script", script, f.IsSet("script") || f.IsSet("script-file"));

  if (j.timeout < 0 || j.output_limit < 0)
    return Error("--timeout and --output-limit must be >= 0");
  const base::Time now = base::Time::Now();
  base::Time not_before = now.Add(-std::chrono::minutes(1));
  base::Time expires_at = now.Add(std::chrono::seconds(j.timeout) + std::chrono::minutes(10));
  if (f.IsSet("not-before")) {
    auto t = base::Time::Parse(j.not_before);
    if (!t.ok()) return Error("--not-before: " + t.error().Text());
    not_before = *t;
  }
  if (f.IsSet("expires-at")) {
    auto t = base::Time::Parse(j.expires_at);
    if (!t.ok()) return Error("--expires-at: " + t.error().Text());
    expires_at = *t;
  }
  set("not_before", not_before.Format(), f.IsSet("not-before"));
  set("expires_at", expires_at.Format(), f.IsSet("expires-at"));
  set("timeout_seconds", j.timeout, f.IsSet("timeout"));
  set("output_limit_bytes", j.output_limit, f.IsSet("output-limit"));
  if (f.IsSet("args")) {
    auto parsed = json::Parse(j.args);
    if (!parsed.ok()) return Error("--args: " + parsed.error().Text());
    req["arguments_json"] = j.args;
  }
  // File jobs.
  const std::string profile = req["profile"].get<std::string>();
  if (f.IsSet("path")) {
    set(profile == "file.upload" ? "destination_path" : "source_path", j.path, true);
  }
  if (f.IsSet("archive")) set("archive", j.archive, true);
  if (f.IsSet("data-file")) {
    ZK_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(j.data_file));
    set("data_base64", base::Base64Encode(data), true);
    set("sha256", base::Sha256Hex(data), true);
  }
  if (f.IsSet("transfer-id")) set("transfer_id", j.transfer_id, true);
  if (f.IsSet("transfer-size")) set("transfer_size", j.transfer_size, true);
  if (f.IsSet("sha256")) set("sha256", j.sha256, true);
  // Package jobs.
  if (f.IsSet("package-name")) set("package_name", j.package_name, true);
  if (f.IsSet("package-version")) set("package_version", j.package_version, true);
  if (f.IsSet("package-command")) set("package_command", j.package_command, true);
  if (f.IsSet("credential-id")) set("credential_id", j.credential_id, true);
  if (f.IsSet("confirm")) set("confirmation_granted", j.confirm, true);
  return req;
}

int TransferGet(const std::string& dir, const std::string& id, const std::string& path,
                std::ostream& out, std::ostream& err) {
  if (!detail::ValidTransferId(id)) return UsageError(err, "transfer get: invalid transfer id");
  auto meta = detail::LoadTransfer(dir, id);
  if (!meta.ok()) return Fail(err, "no transfer " + id + ": " + meta.error().Text());
  if (!meta->Complete) return Fail(err, "transfer " + id + " is not complete");
  auto content = fs::ReadFile(fs::Join(detail::TransferDir(dir, id), "content"));
  if (!content.ok()) return Fail(err, content.error().Text());
  if (base::Sha256Hex(*content) != meta->SHA256) return Fail(err, "transfer content damaged");
  if (auto st = fs::WriteFile(path, *content, fs::kPrivate); !st.ok()) {
    return Fail(err, st.error().Text());
  }
  out << "transfer_id=" << id << " size=" << meta->Size << " sha256=" << meta->SHA256
      << " agent_id=" << meta->AgentID << " written=" << path << "\n";
  return 0;
}

// ---- package ----

int PackageBuild(const std::string& folder, const std::string& out_zip, std::ostream& out,
                 std::ostream& err) {
  auto manifest = BuildPackage(folder, out_zip);
  if (!manifest.ok()) return Fail(err, "package build: " + manifest.error().Text());
  auto hash = fs::HashFile(out_zip);
  auto info = fs::Stat(out_zip);
  if (!hash.ok() || !info.ok()) {
    return Fail(err, (hash.ok() ? info.error() : hash.error()).Text());
  }
  out << "built " << out_zip << " name=" << manifest->Name << " version=" << manifest->Version
      << " size=" << info->size << " sha256=" << *hash << "\n";
  return 0;
}

int PackageSign(const std::string& dir, const std::string& zip, std::ostream& out,
                std::ostream& err) {
  auto archive = fs::ReadFile(zip);
  if (!archive.ok()) return Fail(err, archive.error().Text());
  auto signed_package = SignPackage(dir, *archive);
  if (!signed_package.ok()) return Fail(err, "package sign: " + signed_package.error().Text());
  const std::string sig_file = zip + ".sig.json";
  if (auto st = fs::ReplaceFile(sig_file, json::Marshal(*signed_package) + "\n", fs::kPublic);
      !st.ok()) {
    return Fail(err, st.error().Text());
  }
  out << "sha256=" << signed_package->SHA256
      << " signature_base64=" << signed_package->SignatureBase64 << " written=" << sig_file << "\n";
  return 0;
}

using SignFunction = std::function<base::Result<SignedPackage>(const std::string&)>;

// An archive read from a file with its digest and signature.
struct SignedFile {
  std::string archive;
  SignedPackage signature;
};

// Reads file and signs it with sign, or takes the sha256 and signature_base64 of signature_file
// (a .sig.json) when that is not null: those are sent as they are, the receiver decides whether
// they hold. what names the flag in errors.
base::Result<SignedFile> ReadSigned(const std::string& file, const char* what,
                                    const std::string* signature_file, const SignFunction& sign) {
  ZK_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Stat(file));
  if (!info.is_regular) return Error(std::string(what) + ": " + file + " is not a file");
  SignedFile out;
  ZK_ASSIGN_OR_RETURN(out.archive, fs::ReadFile(file));
  if (signature_file != nullptr) {
    ZK_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(*signature_file));
    if (auto st = json::Unmarshal(text, out.signature, {.strict = true}); !st.ok()) {
      return Error::Wrap("--signature-file", st.error());
    }
  } else {
    auto made = sign(out.archive);
    if (!made.ok()) return Error::Wrap(what, made.error());
    out.signature = std::move(made).value();
  }
  return out;
}

// A signed archive sent with a job (see ReadSigned): inline up to kInlinePackageLimit, otherwise
// offered to the agent as a transfer.
base::Status AddSigned(const std::string& dir, const std::string& agent, const std::string& file,
                       const char* what, const JobFlags& j, const base::FlagSet& f,
                       const SignFunction& sign, Json& req) {
  ZK_ASSIGN_OR_RETURN(
      SignedFile signed_file,
      ReadSigned(file, what, f.IsSet("signature-file") ? &j.signature_file : nullptr, sign));
  const std::string& archive = signed_file.archive;
  req["sha256"] = signed_file.signature.SHA256;
  req["signature_base64"] = signed_file.signature.SignatureBase64;
  if (static_cast<int64_t>(archive.size()) <= kInlinePackageLimit) {
    req["data_base64"] = base::Base64Encode(archive);
    return base::Ok();
  }
  ZK_ASSIGN_OR_RETURN(detail::TransferMeta meta, detail::OfferTransfer(dir, file, agent));
  if (meta.SHA256 != base::Sha256Hex(archive)) {
    return Error(std::string(what) + ": " + file + " changed while it was read");
  }
  req.erase("data_base64");
  req["transfer_id"] = meta.ID;
  req["transfer_size"] = meta.Size;
  return base::Ok();
}

int Job(const std::string& dir, const std::string& agent, const JobFlags& j, const base::FlagSet& f,
        std::ostream& out, std::ostream& err) {
  auto req = BuildJobRequest(j, f);
  if (!req.ok()) return UsageError(err, "job: " + req.error().Text());
  if (f.IsSet("package-file") && f.IsSet("bundle")) {
    return UsageError(err, "job: --package-file and --bundle exclude each other");
  }
  if (f.IsSet("package-file") || f.IsSet("bundle")) {
    const char* what = f.IsSet("bundle") ? "--bundle" : "--package-file";
    if (f.IsSet("data-file") || f.IsSet("transfer-id") || f.IsSet("sha256")) {
      return UsageError(
          err, std::string("job: ") + what + " excludes --data-file, --transfer-id and --sha256");
    }
    SignFunction sign = [&dir](const std::string& archive) { return SignPackage(dir, archive); };
    if (f.IsSet("bundle")) {
      const std::string profile = (*req)["profile"].get<std::string>();
      auto kind = BundleKindOfProfile(profile);
      if (!kind.ok()) return UsageError(err, "job: --bundle: " + kind.error().Text());
      sign = [&dir, k = *kind](const std::string& archive) { return SignBundle(dir, k, archive); };
    }
    const std::string& file = f.IsSet("bundle") ? j.bundle : j.package_file;
    if (auto st = AddSigned(dir, agent, file, what, j, f, sign, *req); !st.ok()) {
      return Fail(err, "job: " + st.error().Text());
    }
  } else if (f.IsSet("signature-file")) {
    return UsageError(err, "job: --signature-file needs --package-file or --bundle");
  }
  int64_t timeout = j.timeout;
  if (auto t = (*req)["timeout_seconds"]; t.is_number_integer()) timeout = t.get<int64_t>();
  const int64_t wait = f.IsSet("wait") ? j.wait : timeout + 30;
  auto admin = AdminClient::Open(dir);
  if (!admin.ok()) return Fail(err, admin.error().Text());
  if (f.IsSet("count")) {
    if (j.count < 1 || j.count > 100000) return UsageError(err, "job: --count must be 1 to 100000");
    const std::string base_id = (*req)["job_id"].get<std::string>();
    for (int64_t i = 1; i <= j.count; ++i) {
      (*req)["job_id"] = base_id + "-" + std::to_string(i);
      Json one{{"agent_id", agent}, {"request", *req}, {"wait_seconds", 0}};
      auto res = admin->Call("POST", "/admin/jobs", one, std::chrono::seconds(30), {202});
      if (!res.ok()) return Fail(err, res.error().Text());
      out << (*req)["job_id"].get<std::string>() << "\n";
    }
    return 0;
  }
  Json body{{"agent_id", agent}, {"request", *req}, {"wait_seconds", wait}};
  auto res =
      admin->Call("POST", "/admin/jobs", body, std::chrono::seconds(wait + 30), {200, 202, 504});
  if (!res.ok()) return Fail(err, res.error().Text());
  return PrintJobAnswer(*res, j.envelope, out, err);
}

// ---- credential ----

struct CredentialFlags {
  std::string id, name, username, package, command, password_file;
  bool password_stdin = false;
  int64_t timeout = 60, wait = 0;

  void Register(base::FlagSet& f) {
    f.String("id", &id, "", "credential id");
    f.String("name", &name, "", "display name");
    f.String("username", &username, "", "account name");
    f.String("package", &package, "", "package of the binding");
    f.String("command", &command, "", "package command of the binding");
    f.Bool("password-stdin", &password_stdin, false, "read the password from standard input");
    f.String("password-file", &password_file, "", "read the password from a file");
    f.Int("timeout", &timeout, 60, "timeout_seconds");
    f.Int("wait", &wait, 0, "seconds to wait for the result");
  }
};

// The password: the first line of standard input or of a file, without its line end.
base::Result<std::string> ReadPassword(const CredentialFlags& c, std::istream& in) {
  std::string text;
  if (c.password_stdin) {
    std::getline(in, text);
  } else {
    ZK_ASSIGN_OR_RETURN(text, fs::ReadFile(c.password_file));
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      OPENSSL_cleanse(text.data() + nl, text.size() - nl);
      text.resize(nl);
    }
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return Error("the password is empty");
  return text;
}

// The transport key the agent announced in its last hello.
base::Result<std::string> AgentTransportKey(const AdminClient& admin, const std::string& agent) {
  ZK_ASSIGN_OR_RETURN(net::HttpResponse res, admin.Call("GET", "/admin/agents"));
  ZK_ASSIGN_OR_RETURN(Json agents, ParseBody(res));
  for (const auto& a : agents) {
    if (a.value("agent_id", "") != agent) continue;
    const Json& hello = a.contains("last_hello") ? a["last_hello"] : Json();
    if (hello.is_object() && hello.contains("agent") && hello["agent"].is_object()) {
      std::string key = hello["agent"].value("credential_public_key", "");
      if (!key.empty()) return key;
    }
    return Error("agent " + agent + " announced no credential transport key");
  }
  return Error("agent " + agent + " has not connected");
}

int Credential(const std::string& dir, const std::string& agent, const std::string& action,
               const CredentialFlags& c, const base::FlagSet& f, std::istream& in,
               std::ostream& out, std::ostream& err) {
  static const std::vector<std::string> kActions = {"create",  "rotate", "rebind", "enable",
                                                    "disable", "delete", "list"};
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return UsageError(err, "credential: unknown action " + base::Quote(action));
  }
  const bool sealed = action == "create" || action == "rotate";
  const bool has_password = f.IsSet("password-stdin") || f.IsSet("password-file");
  if (sealed != has_password) {
    return UsageError(
        err, sealed ? "credential: " + action + " needs --password-stdin or --password-file"
                    : "credential: " + action + " takes no password");
  }
  if (c.password_stdin && f.IsSet("password-file")) {
    return UsageError(err, "credential: --password-stdin and --password-file exclude each other");
  }
  if (action != "list" && c.id.empty()) return UsageError(err, "credential: --id is required");
  if (c.timeout <= 0) return UsageError(err, "credential: --timeout must be above 0");
  auto admin = AdminClient::Open(dir);
  if (!admin.ok()) return Fail(err, admin.error().Text());

  const base::Time now = base::Time::Now();
  Json req{
      {"job_id", ids::New("job_")},
      {"authorization_id", ids::New("auth_")},
      {"profile", "credential." + action},
      {"not_before", now.Add(-std::chrono::minutes(1)).Format()},
      {"expires_at", now.Add(std::chrono::seconds(c.timeout) + std::chrono::minutes(10)).Format()},
      {"timeout_seconds", c.timeout}};
  if (!c.id.empty()) req["credential_id"] = c.id;
  if (!c.name.empty()) req["credential_name"] = c.name;
  if (!c.username.empty()) req["credential_username"] = c.username;
  if (action == "rebind") {
    req["credential_package"] = c.package;
    req["credential_command"] = c.command;
  } else if (!c.package.empty() || !c.command.empty()) {
    req["package_name"] = c.package;
    req["package_command"] = c.command;
  }
  if (sealed) {
    auto key = AgentTransportKey(*admin, agent);
    if (!key.ok()) return Fail(err, key.error().Text());
    auto password = ReadPassword(c, in);
    if (!password.ok()) return Fail(err, password.error().Text());
    Json plain_json{{"password", std::move(*password)}};
    std::string plain = json::Dump(plain_json);
    base::Wipe(plain_json["password"].get_ref<std::string&>());
    auto form = credentialcrypto::Seal(*key, plain);
    base::Wipe(plain);
    if (!form.ok()) return Fail(err, form.error().Text());
    req["credential_envelope"] = *form;
  }
  const int64_t wait = f.IsSet("wait") ? c.wait : c.timeout + 30;
  Json body{{"agent_id", agent}, {"request", req}, {"wait_seconds", wait}};
  auto res =
      admin->Call("POST", "/admin/jobs", body, std::chrono::seconds(wait + 30), {200, 202, 504});
  if (!res.ok()) return Fail(err, res.error().Text());
  return PrintJobAnswer(*res, false, out, err);
}

// ---- recovery ----

struct RecoveryFlags {
  std::string profile, args, script, script_file, bundle, signature_file;
  int64_t timeout = 60, output_limit = 0, wait = 0;
  bool confirm = false;

  void Register(base::FlagSet& f) {
    f.String("profile", &profile, "", "recovery profile");
    f.String("args", &args, "", "arguments_json (JSON text)");
    f.Bool("confirm", &confirm, false, "confirmation_granted");
    f.String("script", &script, "", "break-glass script text");
    f.String("script-file", &script_file, "", "file holding the break-glass script");
    f.Int("timeout", &timeout, 60, "timeout_seconds");
    f.Int("output-limit", &output_limit, 0, "output_limit_bytes");
    f.String("bundle", &bundle, "", "agent update bundle, signed and sent with the command");
    f.String("signature-file", &signature_file, "", "sha256 and signature of --bundle");
    f.Int("wait", &wait, 0, "seconds to wait for the result");
  }
};

// The watchdog reads update bundles only inline; Base64 of this much stays within the admin
// API's request bound.
constexpr int64_t kRecoveryBundleLimit = 16 << 20;

int Recovery(const std::string& dir, const std::string& agent, const RecoveryFlags& r,
             const base::FlagSet& f, std::ostream& out, std::ostream& err) {
  if (r.profile.empty()) return UsageError(err, "recovery: --profile is required");
  if (f.IsSet("script") && f.IsSet("script-file")) {
    return UsageError(err, "recovery: --script and --script-file exclude each other");
  }
  if (r.timeout < 0 || r.output_limit < 0) {
    return UsageError(err, "recovery: --timeout and --output-limit must be >= 0");
  }
  if (f.IsSet("wait") && r.wait <= 0) return UsageError(err, "recovery: --wait must be above 0");
  Json body{{"agent_id", agent},
            {"profile", r.profile},
            {"confirmation_granted", r.confirm},
            {"timeout_seconds", r.timeout},
            {"output_limit_bytes", r.output_limit}};
  if (f.IsSet("args")) {
    if (auto parsed = json::Parse(r.args); !parsed.ok()) {
      return UsageError(err, "recovery: --args: " + parsed.error().Text());
    }
    body["arguments_json"] = r.args;
  }
  if (f.IsSet("script")) body["script"] = r.script;
  if (f.IsSet("script-file")) {
    auto script = fs::ReadFile(r.script_file);
    if (!script.ok()) return Fail(err, "recovery: " + script.error().Text());
    body["script"] = std::move(script).value();
  }
  if (f.IsSet("bundle")) {
    if (r.profile != "recovery.update") {
      return UsageError(err, "recovery: --bundle needs --profile recovery.update");
    }
    if (auto info = fs::Stat(r.bundle); info.ok() && info->size > kRecoveryBundleLimit) {
      return Fail(err, "recovery: --bundle: " + r.bundle +
                           " is larger than 16 MiB, the most a recovery command carries");
    }
    // The watchdog checks the bundle with the agent's update key.
    SignFunction sign = [&dir](const std::string& archive) {
      return SignBundle(dir, BundleKind::kAgent, archive);
    };
    auto signed_file = ReadSigned(r.bundle, "--bundle",
                                  f.IsSet("signature-file") ? &r.signature_file : nullptr, sign);
    if (!signed_file.ok()) return Fail(err, "recovery: " + signed_file.error().Text());
    body["data_base64"] = base::Base64Encode(signed_file->archive);
    body["sha256"] = signed_file->signature.SHA256;
    body["signature_base64"] = signed_file->signature.SignatureBase64;
  } else if (f.IsSet("signature-file")) {
    return UsageError(err, "recovery: --signature-file needs --bundle");
  }
  const int64_t wait = f.IsSet("wait") ? r.wait : std::max<int64_t>(600, r.timeout + 60);
  body["wait_seconds"] = wait;
  auto admin = AdminClient::Open(dir);
  if (!admin.ok()) return Fail(err, admin.error().Text());
  auto res = admin->Call("POST", "/admin/recovery", body, std::chrono::seconds(wait + 30));
  if (!res.ok()) return Fail(err, res.error().Text());
  auto answer = ParseBody(*res);
  if (!answer.ok()) return Fail(err, answer.error().Text());
  out << json::Dump(*answer, 2) << "\n";
  return 0;
}

// ---- schedule ----

int Schedule(const std::string& dir, const std::string& agent, const std::string& file,
             uint64_t revision, std::ostream& out, std::ostream& err) {
  auto text = fs::ReadFile(file);
  if (!text.ok()) return Fail(err, text.error().Text());
  auto schedules = json::Parse(*text);
  if (!schedules.ok()) return Fail(err, file + ": " + schedules.error().Text());
  if (!schedules->is_array()) return Fail(err, file + " does not hold a JSON array");
  auto admin = AdminClient::Open(dir);
  if (!admin.ok()) return Fail(err, admin.error().Text());
  Json body{{"agent_id", agent}, {"revision", revision}, {"schedules", *schedules}};
  auto res = admin->Call("POST", "/admin/schedules", body);
  if (!res.ok()) return Fail(err, res.error().Text());
  auto answer = ParseBody(*res);
  if (!answer.ok()) return Fail(err, answer.error().Text());
  const Json& stored = (*answer)["schedules"];
  out << "stored revision=" << Field((*answer)["revision"]) << " agent_id=" << agent
      << " schedules=" << stored.size();
  if (answer->value("sent", false)) {
    out << ", sent to the agent\n";
  } else {
    out << ", not sent now (" << answer->value("not_sent", "") << "): sent when it connects\n";
  }
  for (const Json& spec : stored) {
    out << "  " << Field(spec.value("id", Json("")));
    for (const char* key : {"revision", "kind", "every_seconds", "at", "time_zone", "package",
                            "package_version", "command", "enabled", "catch_up", "created_at"}) {
      if (spec.contains(key)) out << " " << key << "=" << Field(spec.at(key));
    }
    out << "\n";
  }
  return 0;
}

bool ValidId(const std::string& id) { return ValidAgentId(id); }

}  // namespace

std::string Usage() { return kUsage; }

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::function<void()>& wait_for_stop) {
  if (args.empty()) return UsageError(err, "no command given");
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
    out << kUsage;
    return 0;
  }
  base::FlagSet flags(std::string(kProgram) + " " + cmd);
  std::vector<std::string> pos;
  int status = 0;
  auto parse = [&](size_t positionals) {
    return ParseCommandLine(args, positionals, flags, &pos, err, &status);
  };
  // Agent ids and request ids go into admin URLs: only the plain forms are accepted.
  auto check_id = [&](const std::string& id, const char* what) {
    if (ValidId(id)) return true;
    status = UsageError(err, cmd + ": invalid " + what + " " + base::Quote(id));
    return false;
  };
  auto admin_call = [&](const std::string& method, const std::string& path, const Json& body,
                        std::vector<int> expected = {200}) -> base::Result<Json> {
    auto admin = AdminClient::Open(pos[0]);
    if (!admin.ok()) return admin.error();
    auto res = admin->Call(method, path, body, std::chrono::seconds(30), std::move(expected));
    if (!res.ok()) return res.error();
    return ParseBody(*res);
  };
  auto print = [&](const base::Result<Json>& r) {
    if (!r.ok()) return Fail(err, r.error().Text());
    out << json::Dump(*r, 2) << "\n";
    return 0;
  };

  if (cmd == "package") {
    const std::string sub = args.size() > 1 ? args[1] : "";
    std::vector<std::string> rest(args.begin() + (args.size() > 1 ? 1 : 0), args.end());
    if (sub == "build") {
      if (!ParseCommandLine(rest, 2, flags, &pos, err, &status)) return status;
      return PackageBuild(pos[0], pos[1], out, err);
    }
    if (sub == "sign") {
      if (!ParseCommandLine(rest, 2, flags, &pos, err, &status)) return status;
      return PackageSign(pos[0], pos[1], out, err);
    }
    if (sub == "errors") {
      if (!ParseCommandLine(rest, 1, flags, &pos, err, &status)) return status;
      auto entries = ReadPackageErrors(pos[0]);
      if (!entries.ok()) return Fail(err, entries.error().Text());
      out << json::Dump(json::ToJson(*entries), 2) << "\n";
      return 0;
    }
    return UsageError(err, "package: want build, sign or errors");
  }
  if (cmd == "bundle") {
    std::string kind, out_file;
    flags.String("kind", &kind, "", "agent or watchdog");
    flags.String("out", &out_file, "", "the bundle file to write");
    if (!ParseCommandLine(args, 1, flags, &pos, err, &status, /*more=*/true)) return status;
    if (out_file.empty()) return UsageError(err, "bundle: --out is required");
    std::vector<std::string> files(pos.begin() + 1, pos.end());
    return Bundle(pos[0], kind, out_file, files, out, err);
  }
  if (cmd == "release") {
    const std::string sub = args.size() > 1 ? args[1] : "";
    std::vector<std::string> rest(args.begin() + (args.size() > 1 ? 1 : 0), args.end());
    if (sub == "publish") {
      ReleasePublish p;
      flags.String("archive", &p.archive, "", "the update bundle to publish");
      flags.String("version", &p.version, "", "the release's version");
      flags.String("source-commit", &p.source_commit, "", "source revision (40 hex digits)");
      flags.String("minimum-version", &p.minimum_version, "0.0.0", "lowest installed version");
      flags.String("platform", &p.platform, platform::kOsName, "target platform");
      flags.String("architecture", &p.architecture, "amd64", "target architecture");
      if (!ParseCommandLine(rest, 2, flags, &pos, err, &status)) return status;
      if (pos[1] != "agent" && pos[1] != "watchdog") {
        return UsageError(err, "release publish: want agent or watchdog");
      }
      p.kind = pos[1] == "agent" ? BundleKind::kAgent : BundleKind::kWatchdog;
      if (p.archive.empty() || p.version.empty() || p.source_commit.empty()) {
        return UsageError(err,
                          "release publish: --archive, --version and --source-commit are "
                          "required");
      }
      auto m = PublishRelease(pos[0], p);
      if (!m.ok()) return Fail(err, "release publish: " + m.error().Text());
      out << json::MarshalIndent(*m, 2) << "\n";
      return 0;
    }
    if (sub == "proof") {
      if (!ParseCommandLine(rest, 2, flags, &pos, err, &status)) return status;
      if (pos[1] != "pass" && pos[1] != "fail") {
        return UsageError(err, "release proof: want pass or fail");
      }
      if (auto st = SetProofSwitch(pos[0], pos[1] == "pass"); !st.ok()) {
        return Fail(err, "release proof: " + st.error().Text());
      }
      out << "health proofs " << pos[1] << "\n";
      return 0;
    }
    if (sub == "results") {
      if (!ParseCommandLine(rest, 1, flags, &pos, err, &status)) return status;
      auto entries = ReadReleaseResults(pos[0]);
      if (!entries.ok()) return Fail(err, entries.error().Text());
      out << json::Dump(json::ToJson(*entries), 2) << "\n";
      return 0;
    }
    return UsageError(err, "release: want publish, proof or results");
  }
  if (cmd == "companion") {
    const std::string sub = args.size() > 1 ? args[1] : "";
    std::vector<std::string> rest(args.begin() + (args.size() > 1 ? 1 : 0), args.end());
    if (sub != "publish") return UsageError(err, "companion: want publish");
    CompanionPublish c;
    int64_t form = 2;
    flags.String("exe", &c.executable, "", "the companion executable");
    flags.String("version", &c.version, "", "the companion's version");
    flags.Int("form", &form, 2, "form of the signed record (1 or 2)");
    flags.String("platform", &c.platform, platform::kOsName, "target platform");
    flags.String("architecture", &c.architecture, "amd64", "target architecture");
    flags.String("source-commit", &c.source_commit, "", "source revision (40 hex digits)");
    flags.String("key", &c.key_file, kDefaultCompanionKey, "companion signing key (PKCS#8)");
    if (!ParseCommandLine(rest, 1, flags, &pos, err, &status)) return status;
    if (c.executable.empty() || c.version.empty()) {
      return UsageError(err, "companion publish: --exe and --version are required");
    }
    if (form != 1 && form != 2) return UsageError(err, "companion publish: --form must be 1 or 2");
    c.form = static_cast<int>(form);
    auto record = PublishCompanion(pos[0], c);
    if (!record.ok()) return Fail(err, "companion publish: " + record.error().Text());
    out << json::MarshalIndent(*record, 2) << "\n";
    return 0;
  }
  if (cmd == "transfer") {
    const std::string sub = args.size() > 1 ? args[1] : "";
    std::vector<std::string> rest(args.begin() + (args.size() > 1 ? 1 : 0), args.end());
    if (sub == "put") {
      std::string agent;
      flags.String("agent", &agent, "", "the only agent that may fetch it");
      if (!ParseCommandLine(rest, 2, flags, &pos, err, &status)) return status;
      if (!agent.empty() && !check_id(agent, "agent id")) return status;
      return TransferPut(pos[0], pos[1], agent, out, err);
    }
    if (sub == "get") {
      if (!ParseCommandLine(rest, 3, flags, &pos, err, &status)) return status;
      return TransferGet(pos[0], pos[1], pos[2], out, err);
    }
    return UsageError(err, "transfer: want put or get");
  }
  if (cmd == "init") {
    if (!parse(1)) return status;
    auto st = Init(pos[0], out);
    return st.ok() ? 0 : Fail(err, st.error().Text());
  }
  if (cmd == "serve") {
    ServeFlags s;
    s.Register(flags);
    if (!parse(1)) return status;
    return Serve(pos[0], s, out, err, wait_for_stop);
  }
  if (cmd == "pending") {
    if (!parse(1)) return status;
    auto list = admin_call("GET", "/admin/requests", nullptr);
    if (!list.ok()) return Fail(err, list.error().Text());
    for (const auto& r : *list) {
      if (r.value("state", "") != "pending") continue;
      out << r.value("id", "") << " agent_id=" << Field(r.value("agent_id", Json("")))
          << " machine_name=" << Field(r.value("machine_name", Json(""))) << "\n";
    }
    return 0;
  }
  if (cmd == "approve" || cmd == "deny") {
    if (!parse(2) || !check_id(pos[1], "request id")) return status;
    auto r = admin_call("POST", "/admin/requests/" + pos[1] + "/" + cmd, Json::object());
    if (!r.ok()) return Fail(err, r.error().Text());
    out << r->value("state", "") << " " << pos[1] << " agent_id=" << Field((*r)["agent_id"])
        << "\n";
    return 0;
  }
  if (cmd == "agents") {
    if (!parse(1)) return status;
    return print(admin_call("GET", "/admin/agents", nullptr));
  }
  if (cmd == "results" || cmd == "jobs") {
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    return print(admin_call("GET", "/admin/" + cmd + "?agent_id=" + pos[1], nullptr));
  }
  if (cmd == "job") {
    JobFlags j;
    j.Register(flags);
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    return Job(pos[0], pos[1], j, flags, out, err);
  }
  if (cmd == "credential") {
    CredentialFlags c;
    c.Register(flags);
    if (!parse(3) || !check_id(pos[1], "agent id")) return status;
    return Credential(pos[0], pos[1], pos[2], c, flags, std::cin, out, err);
  }
  if (cmd == "resend") {
    int64_t wait = 0;
    bool envelope = false;
    flags.Int("wait", &wait, 90, "seconds to wait for the result");
    flags.Bool("envelope", &envelope, false, "print the whole envelope");
    if (!parse(3) || !check_id(pos[1], "agent id")) return status;
    auto admin = AdminClient::Open(pos[0]);
    if (!admin.ok()) return Fail(err, admin.error().Text());
    Json body{{"agent_id", pos[1]}, {"job_id", pos[2]}, {"wait_seconds", wait}};
    auto res = admin->Call("POST", "/admin/resend", body, std::chrono::seconds(wait + 30),
                           {200, 202, 504});
    if (!res.ok()) return Fail(err, res.error().Text());
    return PrintJobAnswer(*res, envelope, out, err);
  }
  if (cmd == "cancel") {
    if (!parse(3) || !check_id(pos[1], "agent id")) return status;
    auto r = admin_call("POST", "/admin/cancel", Json{{"agent_id", pos[1]}, {"job_id", pos[2]}});
    if (!r.ok()) return Fail(err, r.error().Text());
    out << "cancel sent job_id=" << Field(pos[2])
        << " correlation_id=" << r->value("correlation_id", "") << "\n";
    return 0;
  }
  if (cmd == "raw") {
    std::string file, text;
    bool binary = false;
    flags.String("file", &file, "", "file holding the message");
    flags.String("text", &text, "", "the message");
    flags.Bool("binary", &binary, false, "send a binary message");
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    if (flags.IsSet("file") == flags.IsSet("text")) {
      return UsageError(err, "raw: give one of --file and --text");
    }
    if (flags.IsSet("file")) {
      auto content = fs::ReadFile(file);
      if (!content.ok()) return Fail(err, content.error().Text());
      text = std::move(content).value();
    }
    // File contents travel as Base64 so that any bytes (also invalid UTF-8) arrive unchanged.
    Json body{{"agent_id", pos[1]}, {"binary", binary}};
    if (flags.IsSet("file")) {
      body["data_base64"] = base::Base64Encode(text);
    } else {
      body["text"] = text;
    }
    auto r = admin_call("POST", "/admin/raw", body);
    if (!r.ok()) return Fail(err, r.error().Text());
    out << "sent bytes=" << r->value("sent_bytes", 0) << "\n";
    return 0;
  }
  if (cmd == "mute") {
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    auto r = admin_call("POST", "/admin/mute", Json{{"agent_id", pos[1]}});
    if (!r.ok()) return Fail(err, r.error().Text());
    out << "muted agent_id=" << pos[1] << "\n";
    return 0;
  }
  if (cmd == "recovery") {
    RecoveryFlags r;
    r.Register(flags);
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    return Recovery(pos[0], pos[1], r, flags, out, err);
  }
  if (cmd == "release-official") {
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    auto r = admin_call("POST", "/admin/recovery/release-official", Json{{"agent_id", pos[1]}});
    if (!r.ok()) return Fail(err, r.error().Text());
    out << "release.official sent agent_id=" << pos[1]
        << " correlation_id=" << r->value("correlation_id", "") << "\n";
    return 0;
  }
  if (cmd == "schedule") {
    std::string file;
    uint64_t revision = 0;
    flags.String("file", &file, "", "JSON array of schedules");
    flags.Uint("revision", &revision, 0, "revision of the snapshot");
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    if (file.empty()) return UsageError(err, "schedule: --file is required");
    if (flags.IsSet("revision") && revision == 0) {
      return UsageError(err, "schedule: --revision must be at least 1");
    }
    return Schedule(pos[0], pos[1], file, revision, out, err);
  }
  if (cmd == "schedules") {
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    return print(admin_call("GET", "/admin/schedules?agent_id=" + pos[1], nullptr));
  }
  if (cmd == "scheduled-results") {
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    auto list = admin_call("GET", "/admin/scheduled-results?agent_id=" + pos[1], nullptr);
    if (!list.ok()) return Fail(err, list.error().Text());
    for (const Json& item : *list) out << json::Dump(item) << "\n";
    return 0;
  }
  if (cmd == "scheduled-results-mode") {
    if (!parse(2)) return status;
    if (!ValidScheduledResultsMode(pos[1])) {
      return UsageError(err, cmd + ": want ok, wrong-id, fail or lose-ack");
    }
    auto r = admin_call("POST", "/admin/scheduled-results/mode", Json{{"mode", pos[1]}});
    if (!r.ok()) return Fail(err, r.error().Text());
    out << "scheduled results mode " << r->value("mode", "") << " (was " << r->value("previous", "")
        << ")\n";
    return 0;
  }
  if (cmd == "tunnel") {
    std::string target, listen;
    bool once = false;
    flags.String("target", &target, "", "HOST:PORT to reach on the agent's side");
    flags.String("listen", &listen, "127.0.0.1:0", "local address to listen on");
    flags.Bool("once", &once, false, "serve one connection, then close the tunnel");
    if (!parse(2) || !check_id(pos[1], "agent id")) return status;
    auto t = SplitHostPort(target);
    if (!t.ok() || t->second == 0) {
      return UsageError(err, "tunnel: --target: want HOST:PORT with a port above 0");
    }
    auto l = SplitHostPort(listen);
    if (!l.ok()) return UsageError(err, "tunnel: --listen: " + l.error().Text());
    TunnelCommand c{pos[0], pos[1], t->first, t->second, l->first, l->second, once};
    return RunTunnel(c, out, err, wait_for_stop);
  }
  return UsageError(err, "unknown command " + base::Quote(cmd));
}

}  // namespace zelkaro::devbroker
