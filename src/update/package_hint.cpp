#include "update/package_hint.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <vector>

#include "util/subprocess.h"
#include "util/text.h"

namespace nimbuswatch::update {

namespace {

constexpr std::chrono::seconds kPolicyTimeout{10};
constexpr std::size_t kMaxPolicyBytes = 1024 * 1024;

// A Debian version or architecture name that can stand in a file name as
// it is.
bool plain_name(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '~' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool usable_link(const std::string& address) {
    if (!util::starts_with_ci(address, "https://") || address.size() <= 8) {
        return false;
    }
    for (const char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\'') {
            return false;
        }
    }
    return true;
}

bool all_digits(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

PackageHint package_hint(const UpdateManifest& manifest, bool repository,
                         const std::string& architecture) {
    PackageHint hint;
    const std::string lead = "Install it with your package manager, for example: ";
    if (repository) {
        hint.command = "sudo apt update && sudo apt upgrade";
        hint.text = lead + hint.command;
        return hint;
    }
    const std::string version = plain_name(manifest.version) ? manifest.version : "<version>";
    const std::string arch = plain_name(architecture) ? architecture : "<architecture>";
    hint.command = "sudo apt install ./nimbuswatch_" + version + "_" + arch + ".deb";
    hint.text = lead + hint.command;
    for (const std::string* link : {&manifest.download_page, &manifest.download_base_url}) {
        if (usable_link(*link)) {
            hint.link = *link;
            break;
        }
    }
    return hint;
}

bool policy_lists_repository(const std::string& policy_output) {
    std::istringstream lines(policy_output);
    std::string line;
    bool in_table = false;
    while (std::getline(lines, line)) {
        const std::string trimmed = util::trim(line);
        if (trimmed == "Version table:") {
            in_table = true;
            continue;
        }
        if (!in_table) {
            continue;
        }
        // "500 https://host suite/main amd64 Packages", or "100" and the
        // path of dpkg's status file (installed, from no repository); a
        // version line is "[***] VERSION PRIORITY".
        std::istringstream words(trimmed);
        std::string priority;
        std::string source;
        if (!(words >> priority >> source) || !all_digits(priority) || all_digits(source)) {
            continue;
        }
        if (!source.starts_with('/')) {
            return true;
        }
    }
    return false;
}

bool apt_repository_configured() {
    const auto apt_cache = util::find_in_path("apt-cache");
    if (!apt_cache) {
        return false;
    }
    try {
        util::SubprocessOptions options;
        options.stdin_mode = util::StreamMode::null;
        options.stderr_mode = util::StreamMode::null;
        options.environment =
            std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        util::Subprocess child =
            util::Subprocess::spawn({apt_cache->string(), "policy", "nimbuswatch"}, options);
        const util::UniqueFd out = child.take_stdout();
        const auto deadline = std::chrono::steady_clock::now() + kPolicyTimeout;
        const auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        };
        std::string text;
        char buffer[4096];
        while (true) {
            if (left().count() <= 0 || text.size() > kMaxPolicyBytes) {
                return false;  // the child is killed with `child`
            }
            pollfd ready{out.get(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left().count()));
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                return false;
            }
            const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        const auto status = child.wait_for(std::max(left(), std::chrono::milliseconds(0)));
        return status && status->exited() && status->exit_code == 0 &&
               policy_lists_repository(text);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace nimbuswatch::update
