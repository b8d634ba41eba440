#pragma once
// The package manager's way to a newer version, for a copy installed by the
// Debian package: the apt command the update dialog shows instead of
// offering the download, and the question whether apt knows a repository
// that carries nimbuswatch.
//
// Thread contract: package_hint() and policy_lists_repository() are pure;
// apt_repository_configured() runs `apt-cache` and blocks up to 10 s, so it
// is called on the update check's worker thread.

#include <string>

#include "update/update_checker.h"

namespace nimbuswatch::update {

// "Install it with your package manager, for example: sudo apt install
// ./nimbuswatch_<version>_<architecture>.deb" with the manifest's download
// page (else its download address), or "... sudo apt update && sudo apt
// upgrade" where a repository is configured. Only an https:// address is
// given as the link.
PackageHint package_hint(const UpdateManifest& manifest, bool repository,
                         const std::string& architecture);

// Whether the output of `apt-cache policy nimbuswatch` names a source in its
// version table that is not a local path (dpkg's status file is one: an
// installed version from no repository).
bool policy_lists_repository(const std::string& policy_output);

// Runs `apt-cache policy nimbuswatch` (LC_ALL=C, at most 10 s); false when it
// cannot be run, fails, or lists no repository.
bool apt_repository_configured();

}  // namespace nimbuswatch::update
