#pragma once
// UpdateChecker: reads the published update manifest, compares versions,
// downloads the installer with a SHA-256 check and starts it.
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
//   UpdateChecker checker(get_version());          // DEFAULT_UPDATE_URL
//   auto result = checker.check_for_updates();      // worker thread
//   if (result.failed()) show "check failed: " + result.error
//   else if (result.available) show result.manifest->version, notes, changelog
//   auto path = checker.download_update("installer", on_progress, stop);
//   if (!path) show checker.last_error()
//   else if (!checker.install_update(*path)) show checker.last_error()
// A downloaded file sits alone in a new private directory (mode 0700) and
// install_update() starts only a file this checker downloaded whose digest
// still matches.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/desktop_shell.h"

#ifndef NIMBUSWATCH_DEFAULT_UPDATE_URL
#error "NIMBUSWATCH_DEFAULT_UPDATE_URL is set by the build"
#endif

namespace nimbuswatch::update {

// The published manifest, type-checked. Keys that are missing (or null) take
// the defaults below; a key of the wrong type fails the check.
struct UpdateManifest {
    std::string version = "0.0.0";
    std::string release_date;
    std::optional<std::string> release_notes;
    std::vector<std::string> changelog;
    std::string download_base_url;
    nlohmann::json files = nlohmann::json::object();  // entries checked when downloaded
};

struct CheckResult {
    bool available = false;                  // the manifest names a newer version
    std::optional<UpdateManifest> manifest;  // none when the check failed
    std::string error;                       // why it failed ("" otherwise)

    bool failed() const { return !manifest.has_value(); }
};

class UpdateChecker {
  public:
    static constexpr const char* DEFAULT_UPDATE_URL = NIMBUSWATCH_DEFAULT_UPDATE_URL;

    // received so far, expected total (0 when unknown).
    using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

    // An empty update_url means DEFAULT_UPDATE_URL. The shell is used for the
    // installer and the file manager (default: the running system's).
    explicit UpdateChecker(std::string current_version, std::string update_url = "",
                           DesktopShell& shell = system_shell());

    // Fetches the manifest (HTTPS only, certificates checked, redirects
    // followed, 10 s time-outs) and compares its version with ours.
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

    // The manifest's change list (empty before a check).
    std::vector<std::string> get_changelog() const;

    const std::string& current_version() const { return current_version_; }
    const std::string& update_url() const { return update_url_; }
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
    std::optional<std::filesystem::path> download(const std::string& download_type,
                                                  const ProgressCallback& progress,
                                                  const std::stop_token& stop);
    std::string user_agent() const;

    std::string current_version_;
    std::string update_url_;
    DesktopShell& shell_;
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
