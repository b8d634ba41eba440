#pragma once
// UpdateChecker: reads the published update manifest, checks its signature
// against the release key fixed at build time, compares versions, downloads
// the installer with a SHA-256 check and starts it.
//
// Thread contract: check_for_updates() and download_update() block on the
// network, so the window calls them on a worker thread (one at a time for a
// checker; the checker holds no lock and must not be used by two threads at
// once). The progress callback runs on that worker thread; a stop request on
// the stop_token given to download_update() ends the transfer within about a
// second and nothing is left behind. install_update() and
// open_download_folder() return at once without waiting for the child.
// Every message is printed to standard output; no operation throws.
//
// Use from the window (a sketch):
//   UpdateChecker checker(get_version());          // the build's UpdateSource
//   auto result = checker.check_for_updates();      // worker thread
//   if (result.not_configured) show result.error
//   else if (result.failed()) show "check failed: " + result.error
//   else if (result.available && result.package_hint) show the hint
//   else if (result.available) show result.manifest->version, notes, changelog
//   auto path = checker.download_update("installer", on_progress, stop);
//   if (!path) show checker.last_error()
//   else if (!checker.install_update(*path)) show checker.last_error()
// Nothing of a manifest is used before its signature (update.json.sig beside
// it) verified. A downloaded file sits alone in a new private directory
// (mode 0700) and install_update() starts only a file this checker
// downloaded whose digest still matches, of a version newer than ours, and
// never in a package build.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "update/desktop_shell.h"

namespace nimbuswatch::update {

// The published manifest, type-checked. Keys that are missing (or null) take
// the defaults below; a key of the wrong type fails the check.
struct UpdateManifest {
    std::string version = "0.0.0";
    std::string release_date;
    std::optional<std::string> release_notes;
    std::vector<std::string> changelog;
    std::string download_base_url;
    std::string download_page;  // "download_page": where people download a release by hand
    nlohmann::json files = nlohmann::json::object();  // entries checked when downloaded
};

// How a copy installed by the Debian package gets a newer version.
struct PackageHint {
    std::string text;     // "Install it with your package manager, for example: " + command
    std::string command;  // the apt command line
    std::string link;     // the download page ("" when the manifest names none usable)
};

struct CheckResult {
    bool available = false;                   // the manifest names a newer version
    std::optional<UpdateManifest> manifest;   // none when the check failed
    std::string error;                        // why it failed ("" otherwise)
    bool not_configured = false;              // the build names no manifest or no release key
    std::optional<PackageHint> package_hint;  // package builds, when available

    bool failed() const { return !manifest.has_value(); }
};

// Where updates come from and how they are trusted; fixed when the program
// is built (NIMBUSWATCH_DEFAULT_UPDATE_URL, NIMBUSWATCH_UPDATE_PUBLIC_KEY,
// NIMBUSWATCH_PACKAGE_BUILD).
struct UpdateSource {
    std::string manifest_url;      // https://.../update.json; "" when the build names none
    std::string public_key;        // the release key (see ReleaseKey); "" when the build has none
    bool package_build = false;    // installed by the Debian package: apt updates it
    std::string deb_architecture;  // dpkg's name of this build's architecture ("amd64")

    bool configured() const { return !manifest_url.empty() && !public_key.empty(); }
    static UpdateSource from_build();
};

// The message for a build without an update address or release key.
inline constexpr const char* kUpdatesNotConfigured = "Updates are not configured for this build";
// The reason a check fails when the signature is missing or wrong.
inline constexpr const char* kNotSigned =
    "the update information is not signed by the Nimbuswatch release key";

class UpdateChecker {
  public:
    // received so far, expected total (0 when unknown).
    using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

    // The shell is used for the installer and the file manager (default:
    // the running system's).
    explicit UpdateChecker(std::string current_version,
                           UpdateSource source = UpdateSource::from_build(),
                           DesktopShell& shell = system_shell());

    // Fetches the manifest and its signature (HTTPS only, certificates
    // checked, redirects followed, 10 s time-outs), verifies the signature
    // and compares the manifest's version with ours. In a package build an
    // available update comes with the package manager's hint.
    CheckResult check_for_updates();

    // Downloads the file of `download_type` named by the manifest of the
    // last check (checking first when there is none) into a new private
    // directory and verifies its SHA-256. The verified file's path, or none
    // (last_error() says why; nothing is left behind then).
    std::optional<std::filesystem::path> download_update(
        const std::string& download_type = "installer", const ProgressCallback& progress = {},
        std::stop_token stop = {});

    // Starts a file that download_update() returned, after checking its
    // digest once more. True when it was started.
    bool install_update(const std::filesystem::path& installer_path);

    // Shows the file in the system's file manager (not waited for).
    void open_download_folder(const std::filesystem::path& file_path);

    // Replaces the package build's question whether apt knows a repository
    // carrying nimbuswatch (default: apt_repository_configured).
    void set_repository_probe(std::function<bool()> probe) { repository_probe_ = std::move(probe); }

    // The manifest's change list (empty before a check).
    std::vector<std::string> get_changelog() const;

    const std::string& current_version() const { return current_version_; }
    const std::string& update_url() const { return source_.manifest_url; }
    const UpdateSource& source() const { return source_; }
    const std::optional<UpdateManifest>& latest_info() const { return latest_info_; }
    // The message of the last failed step ("" after a success).
    const std::string& last_error() const { return last_error_; }

    // 1, 0 or -1 (see parse_version); prints a warning for a version that
    // does not parse.
    static int _compare_versions(const std::string& a, const std::string& b);
    // The numbers of a version: text before the first "-", trimmed, cut at
    // "."; every piece a whole decimal number (blanks around allowed) or the
    // whole version is [0] (ok set false). Numbers are kept as digit strings
    // without leading zeros, so any length compares correctly.
    static std::vector<std::string> parse_version(const std::string& version, bool* ok = nullptr);
    // 64 lower-case hexadecimal digits, or none when the file cannot be read.
    static std::optional<std::string> _calculate_sha256(const std::filesystem::path& path);

  private:
    // A GET with our User-Agent, `timeout` for connecting and each wait.
    net::HttpRequest request(const std::string& url, std::chrono::seconds timeout,
                             std::uint64_t max_bytes) const;
    // One GET with the check's time-outs.
    net::HttpResponse fetch(const std::string& url, std::uint64_t max_bytes) const;
    std::optional<std::filesystem::path> download(const std::string& download_type,
                                                  const ProgressCallback& progress,
                                                  const std::stop_token& stop);
    std::string user_agent() const;

    std::string current_version_;
    UpdateSource source_;
    DesktopShell& shell_;
    std::function<bool()> repository_probe_;
    std::optional<UpdateManifest> latest_info_;
    std::string last_error_;
    // The file download_update() verified last and its digest.
    std::optional<std::filesystem::path> verified_path_;
    std::string verified_digest_;
};

// Parses a manifest body (a UTF-8 byte-order mark allowed). Throws
// std::runtime_error naming the field for a wrong type.
UpdateManifest parse_manifest(const std::string& body);

}  // namespace nimbuswatch::update
