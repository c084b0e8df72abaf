#include "packagekit/diff.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace zelkaro::packagekit {
namespace {

const std::vector<std::string>& TargetsOf(const Manifest& m) {
  static const std::vector<std::string> kDefault = {kTargetAgent};
  return m.ExecutionTargets.empty() ? kDefault : m.ExecutionTargets;
}

}  // namespace

PermissionDiff DiffPermissions(const Manifest& current, const Manifest& proposed) {
  std::vector<PermissionChange> changes;
  const auto& now = TargetsOf(current);
  const std::set<std::string> current_targets(now.begin(), now.end());
  for (const auto& target : TargetsOf(proposed)) {
    if (!current_targets.contains(target)) {
      changes.push_back({kChangeExecutionTargetAdded, "", "adds " + target + " execution"});
    }
  }

  static const Command kNone;
  for (const auto& [name, next] : proposed.Commands) {
    auto found = current.Commands.find(name);
    const Command& before = found == current.Commands.end() ? kNone : found->second;
    if (found == current.Commands.end()) {
      changes.push_back({kChangeCommandAdded, name, "adds a callable command"});
    }
    if (!before.Mutating && next.Mutating) {
      changes.push_back({kChangeCommandBecameMutating, name, "changes from read-only to mutating"});
    }
    if (before.RequiresConfirmation != next.RequiresConfirmation) {
      changes.push_back(
          {kChangeConfirmationChanged, name, "changes the command confirmation declaration"});
    }
    if (!before.RunAsCredential && next.RunAsCredential) {
      changes.push_back(
          {kChangeRunAsCredentialEnabled, name, "enables execution under a stored credential"});
    }
    if (!before.OptionalRunAsCredential && next.OptionalRunAsCredential) {
      changes.push_back({kChangeOptionalRunAsCredentialEnabled, name,
                         "enables optional execution under a stored credential"});
    }
    const std::set<std::string> scopes(before.CredentialScopes.begin(),
                                       before.CredentialScopes.end());
    for (const auto& scope : next.CredentialScopes) {
      if (!scopes.contains(scope)) {
        changes.push_back({kChangeCredentialScopeAdded, name, "adds credential scope " + scope});
      }
    }
  }

  PermissionDiff diff;
  if (changes.empty()) return diff;
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Kind, a.Command, a.Detail) < std::tie(b.Kind, b.Command, b.Detail);
  });
  diff.RequiresApproval = true;
  diff.Changes = std::move(changes);
  return diff;
}

}  // namespace zelkaro::packagekit
