// The permissions a proposed manifest adds to the active one: what the broker shows an operator
// before a new package or version is installed. Only widening changes are reported.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "packagekit/manifest.h"

namespace zelkaro::packagekit {

inline constexpr const char* kChangeExecutionTargetAdded = "execution_target_added";
inline constexpr const char* kChangeCommandAdded = "command_added";
inline constexpr const char* kChangeCommandBecameMutating = "command_became_mutating";
inline constexpr const char* kChangeConfirmationChanged = "confirmation_changed";
inline constexpr const char* kChangeRunAsCredentialEnabled = "run_as_credential_enabled";
inline constexpr const char* kChangeOptionalRunAsCredentialEnabled =
    "optional_run_as_credential_enabled";
inline constexpr const char* kChangeCredentialScopeAdded = "credential_scope_added";

struct PermissionChange {
  std::string Kind;
  std::string Command;  // empty for target changes
  std::string Detail;

  bool operator==(const PermissionChange&) const = default;

  template <class V>
  void Fields(V& v) {
    v("kind", Kind);
    v("command", Command, kOmitEmpty);
    v("detail", Detail);
  }
};

struct PermissionDiff {
  // Sorted by kind, command, detail (bytewise); absent (written as null) when there is none.
  std::optional<std::vector<PermissionChange>> Changes;
  bool RequiresApproval = false;

  template <class V>
  void Fields(V& v) {
    v("changes", Changes);
    v("requires_approval", RequiresApproval);
  }
};

// The changes of proposed against current (the active version; an empty manifest when there is
// none, so that everything counts as added).
PermissionDiff DiffPermissions(const Manifest& current, const Manifest& proposed);

}  // namespace zelkaro::packagekit
