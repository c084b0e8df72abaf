// The cost of running a package command beside the same script run as a plain shell job, both
// through the agent's own job code (no broker, no ledger):
//
//   package: "package.invoke" of a command whose script prints {} (re-verification of the stored
//            archive against the trust key, a fresh extracted copy, the argument and output
//            checks, /bin/sh running the script)
//   shell:   a "shell" job with the same script
//
// and, apart, the re-verification and extraction of the stored archive (PrepareExecution) for
// packages carrying no data, 1 MiB and 50 MiB of incompressible data. Reports min/median/max and the ratio
// of the medians.
//
//   build/release/bench/package_invoke [runs=100]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "livecap/livecap.h"
#include "packagejobs.h"
#include "packagekit/store.h"
#include "pki/ed25519.h"
#include "pki/key.h"
#include "platform/fs.h"
#include "policy/policy.h"
#include "transfer/testing.h"

using namespace zelkaro;
using Clock = std::chrono::steady_clock;
namespace fs = platform::fs;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "package_invoke: %s\n", what.c_str());
  std::exit(1);
}

struct Stats {
  double min, median, max;
};
Stats Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

template <class F>
double Millis(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

wire::JobRequest SignedInstall(const pki::PrivateKey& key, const std::string& version,
                               size_t payload) {
  std::vector<transfer::testing::ZipEntry> entries = {
      {"manifest.json",
       R"({"schemaVersion":"1.0","name":"bench","version":")" + version +
           R"(","publisher":"Bench","description":"","zelkaroVersion":">=0.9.0",)"
           R"("platforms":["linux-amd64"],"commands":{"empty":{"description":"",)"
           R"("entrypoint":"empty.sh","runtime":"shell","mutating":false,)"
           R"("requiresConfirmation":false,"timeoutSeconds":30,"inputSchema":{"type":"object"},)"
           R"("outputSchema":{"type":"object"}}}})"},
      {"empty.sh", "echo '{}'\n"}};
  if (payload > 0) entries.push_back({"data.bin", base::RandomBytes(payload)});
  const std::string zip = transfer::testing::MakeZip(entries);
  auto raw = base::Sha256(zip);
  std::string digest(reinterpret_cast<const char*>(raw.data()), raw.size());
  wire::JobRequest req;
  req.Profile = "package.install";
  req.DataBase64 = base::Base64Encode(zip);
  req.SHA256 = base::HexEncode(digest);
  req.SignatureBase64 = base::Base64Encode(pki::Ed25519Sign(key, digest).value());
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 100;
  auto dir = fs::MakeTempDir("zk-bench-pkg-");
  if (!dir.ok()) Die(dir.error().Text());
  auto key = pki::PrivateKey::GenerateEd25519().value();
  const std::string pem = pki::Ed25519PublicKeyPem(pki::Ed25519PublicKey(key).value()).value();
  const std::string key_file = fs::Join(*dir, "update-public-key.pem");
  (void)fs::WriteFile(key_file, pem, fs::kPrivate);
  agentconfig::Config config;
  config.Update.PublicKeyFile = key_file;
  const policy::Policy policy = policy::DefaultPolicyForOS("linux");
  auto vault = credentialvault::Vault::Open(fs::Join(*dir, "vault/credentials")).value();
  agent::PackageEnv env;
  env.config = &config;
  env.policy = &policy;
  env.state_dir = fs::Join(*dir, "state");
  env.executable_path = fs::Join(*dir, "zelkaro-agent");
  env.vault = vault.get();
  const auto ctx = base::Context::Background();

  auto installed = agent::PackageJob(ctx, env, SignedInstall(key, "1.0.0", 0));
  if (installed.State != "succeeded") Die("install: " + installed.ErrorMessage);
  wire::JobRequest invoke;
  invoke.Profile = "package.invoke";
  invoke.PackageName = "bench";
  invoke.PackageCommand = "empty";
  wire::JobRequest shell;
  shell.Profile = "shell";
  shell.Script = "echo '{}'\n";
  shell.TimeoutSeconds = 30;

  std::vector<double> package_ms, shell_ms;
  for (int i = 0; i < runs; ++i) {  // interleaved, so both see the same machine
    package_ms.push_back(Millis([&] {
      auto r = agent::PackageJob(ctx, env, invoke);
      if (r.State != "succeeded") Die("invoke: " + r.ErrorCode + " " + r.ErrorMessage);
    }));
    shell_ms.push_back(Millis([&] {
      auto r = livecap::Shell(ctx, policy, shell);
      if (r.State != "succeeded") Die("shell: " + r.ErrorCode + " " + r.ErrorMessage);
    }));
  }
  Stats p = Summary(package_ms), s = Summary(shell_ms);
  std::printf("runs: %d (ms: min / median / max)\n", runs);
  std::printf("  package.invoke   %7.2f / %7.2f / %7.2f\n", p.min, p.median, p.max);
  std::printf("  shell job        %7.2f / %7.2f / %7.2f\n", s.min, s.median, s.max);
  std::printf("  ratio of medians %.2f\n", p.median / s.median);

  // Re-verification and extraction of the stored archive alone, by package size.
  const std::string root = fs::Join(env.state_dir, "packages");
  int n = 1;
  for (size_t mib : {0, 1, 50}) {
    const std::string version = "2.0." + std::to_string(n++);
    auto r = agent::PackageJob(ctx, env, SignedInstall(key, version, mib << 20));
    if (r.State != "succeeded") Die("install: " + r.ErrorMessage);
    std::vector<double> prep;
    for (int i = 0; i < std::max(3, runs / 10); ++i) {
      prep.push_back(Millis([&] {
        auto run = packagekit::PrepareExecution(root, "bench", version, key_file);
        if (!run.ok()) Die(run.error().Text());
        run->cleanup();
      }));
    }
    Stats st = Summary(prep);
    std::printf("  prepare (verify + extract) %2zu MiB: %8.2f / %8.2f / %8.2f ms\n", mib, st.min,
                st.median, st.max);
  }
  (void)fs::RemoveAll(*dir);
  return 0;
}
