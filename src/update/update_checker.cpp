#include "update/update_checker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "net/http_client.h"
#include "update/package_hint.h"
#include "update/release_key.h"
#include "util/text.h"

namespace nimbuswatch::update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kCheckTimeout{10};
constexpr std::chrono::seconds kDownloadTimeout{60};
constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
constexpr std::uint64_t kMaxSignatureBytes = 4096;
constexpr std::uint64_t kMaxDownloadBytes = 2ull * 1024 * 1024 * 1024;
constexpr const char* kPackageBuild =
    "This copy was installed by its Debian package: install the update with the package "
    "manager";
constexpr const char* kWindowsInstallerParameters = "/SILENT /NORESTART /CLOSEAPPLICATIONS";

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A manifest field: missing or null gives nothing; any other type than
// wanted is an error naming the field.
const json* field(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_field(const json& object, const char* key, const std::string& fallback,
                       const std::string& where) {
    const json* value = field(object, key);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->is_string()) {
        throw std::runtime_error(
            fmt::format("{}\"{}\" is not a text but {}", where, key, value->type_name()));
    }
    return value->get<std::string>();
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// The local name of a download: the text after the last "/" or "\".
std::optional<std::string> local_name(const std::string& filename) {
    const auto slash = filename.find_last_of("/\\");
    std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

// A new directory only we may enter, in the system's temporary directory.
fs::path private_directory() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    std::string pattern = (base / "nimbuswatch-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(fmt::format("cannot create a download directory in {}: {}",
                                             base.string(), std::strerror(errno)));
    }
    return pattern;
}

void remove_directory(const fs::path& directory) {
    std::error_code ec;
    fs::remove_all(directory, ec);
}

}  // namespace

UpdateManifest parse_manifest(const std::string& body) {
    std::string text = body;
    if (starts_with(text, "\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    const json root = json::parse(text);  // throws json::parse_error, bad UTF-8 included
    if (!root.is_object()) {
        throw std::runtime_error(
            fmt::format("the manifest is not a JSON object but {}", root.type_name()));
    }
    UpdateManifest manifest;
    manifest.version = text_field(root, "version", "0.0.0", "");
    manifest.release_date = text_field(root, "release_date", "", "");
    if (field(root, "release_notes") != nullptr) {
        manifest.release_notes = text_field(root, "release_notes", "", "");
    }
    if (const json* changelog = field(root, "changelog")) {
        if (!changelog->is_array()) {
            throw std::runtime_error(
                fmt::format("\"changelog\" is not a list but {}", changelog->type_name()));
        }
        for (const auto& line : *changelog) {
            if (!line.is_string()) {
                throw std::runtime_error(
                    fmt::format("\"changelog\" holds {} instead of a text", line.type_name()));
            }
            manifest.changelog.push_back(line.get<std::string>());
        }
    }
    manifest.download_base_url = text_field(root, "download_base_url", "", "");
    manifest.download_page = text_field(root, "download_page", "", "");
    if (const json* files = field(root, "files")) {
        if (!files->is_object()) {
            throw std::runtime_error(
                fmt::format("\"files\" is not an object but {}", files->type_name()));
        }
        manifest.files = *files;
    }
    return manifest;
}

UpdateSource UpdateSource::from_build() {
    UpdateSource source;
    source.manifest_url = NIMBUSWATCH_DEFAULT_UPDATE_URL;
    source.public_key = NIMBUSWATCH_UPDATE_PUBLIC_KEY;
    source.package_build = NIMBUSWATCH_PACKAGE_BUILD != 0;
    source.deb_architecture = NIMBUSWATCH_DEB_ARCHITECTURE;
    return source;
}

UpdateChecker::UpdateChecker(std::string current_version, UpdateSource source, DesktopShell& shell)
    : current_version_(std::move(current_version)),
      source_(std::move(source)),
      shell_(shell),
      repository_probe_(&apt_repository_configured) {}

net::HttpRequest UpdateChecker::request(const std::string& url, std::chrono::seconds timeout,
                                        std::uint64_t max_bytes) const {
    net::HttpRequest r;
    r.url = url;
    r.headers = {{"User-Agent", user_agent()}};
    r.connect_timeout = timeout;
    r.read_timeout = timeout;
    r.max_body_bytes = max_bytes;
    return r;
}

net::HttpResponse UpdateChecker::fetch(const std::string& url, std::uint64_t max_bytes) const {
    return net::perform(request(url, kCheckTimeout, max_bytes));
}

std::string UpdateChecker::user_agent() const {
    // A version text with line breaks must not add header lines.
    std::string version;
    for (const char c : current_version_) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            version += c;
        }
    }
    return "Nimbuswatch/" + version;
}

CheckResult UpdateChecker::check_for_updates() {
    CheckResult result;
    const std::optional<ReleaseKey> key = ReleaseKey::parse(source_.public_key);
    if (!source_.configured() || !key) {
        result.not_configured = true;
        result.error = kUpdatesNotConfigured;
        last_error_ = kUpdatesNotConfigured;
        print(last_error_);
        return result;
    }
    try {
        if (!starts_with(util::to_lower(source_.manifest_url), "https://")) {
            throw std::runtime_error("the update address must use HTTPS");
        }
        const net::HttpResponse response = fetch(source_.manifest_url, kMaxManifestBytes);
        if (!response.answered()) {
            throw std::runtime_error(response.error);
        }
        if (!response.ok()) {
            throw std::runtime_error(
                fmt::format("HTTP {} {}", response.status, response.reason).substr(0, 200));
        }
        // The signature covers the bytes as served, byte-order mark included.
        const net::HttpResponse signature =
            fetch(source_.manifest_url + ".sig", kMaxSignatureBytes);
        std::string refused;
        if (signature.failure == net::HttpFailure::too_large) {
            refused = fmt::format("update.json.sig: longer than {} bytes", kMaxSignatureBytes);
        } else if (!signature.answered()) {
            throw std::runtime_error("update.json.sig: " + signature.error);
        } else if (signature.status == 404 || signature.status == 410) {
            refused = fmt::format("update.json.sig: HTTP {}", signature.status);
        } else if (!signature.ok()) {
            throw std::runtime_error(
                fmt::format("update.json.sig: HTTP {} {}", signature.status, signature.reason)
                    .substr(0, 200));
        } else if (const std::string why = key->verify(response.body, signature.body);
                   !why.empty()) {
            refused = "update.json.sig: " + why;
        }
        if (!refused.empty()) {
            print("Update signature refused: " + refused);
            throw std::runtime_error(kNotSigned);
        }
        latest_info_ = parse_manifest(response.body);
        const std::string& latest = latest_info_->version;
        const int comparison = _compare_versions(latest, current_version_);
        print(fmt::format("Version check: Current={}, Latest={}, Comparison={}", current_version_,
                          latest, comparison));
        result.manifest = latest_info_;
        if (comparison > 0) {
            print(fmt::format("Update available: {} -> {}", current_version_, latest));
            result.available = true;
            if (source_.package_build) {
                const bool repository = repository_probe_ && repository_probe_();
                result.package_hint =
                    package_hint(*latest_info_, repository, source_.deb_architecture);
            }
        } else {
            print(fmt::format("Already on latest version: {}", current_version_));
        }
        last_error_.clear();
    } catch (const std::exception& e) {
        result = CheckResult{};
        result.error = e.what();
        last_error_ = fmt::format("Update check failed: {}", e.what());
        print(last_error_);
    }
    return result;
}

std::vector<std::string> UpdateChecker::parse_version(const std::string& version, bool* ok) {
    const std::string text = util::trim(version.substr(0, version.find('-')));
    std::vector<std::string> numbers;
    bool parsed = true;
    std::size_t start = 0;
    while (parsed) {
        const std::size_t dot = text.find('.', start);
        const std::string piece = util::trim(
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        bool digits = !piece.empty();
        for (const char c : piece) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (!digits) {
            parsed = false;
            break;
        }
        const std::size_t first = piece.find_first_not_of('0');
        numbers.push_back(first == std::string::npos ? "0" : piece.substr(first));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (ok != nullptr) {
        *ok = parsed;
    }
    if (!parsed) {
        print(fmt::format("Warning: Could not parse version '{}'", text));
        return {"0"};
    }
    return numbers;
}

int UpdateChecker::_compare_versions(const std::string& a, const std::string& b) {
    std::vector<std::string> left = parse_version(a);
    std::vector<std::string> right = parse_version(b);
    const std::size_t length = std::max(left.size(), right.size());
    left.resize(length, "0");
    right.resize(length, "0");
    for (std::size_t i = 0; i < length; ++i) {
        // Digit strings without leading zeros: longer is larger, else by text.
        if (left[i].size() != right[i].size()) {
            return left[i].size() > right[i].size() ? 1 : -1;
        }
        if (left[i] != right[i]) {
            return left[i] > right[i] ? 1 : -1;
        }
    }
    return 0;
}

std::optional<std::string> UpdateChecker::_calculate_sha256(const fs::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    unsigned char block[4096];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), block, n) != 1) {
            return std::nullopt;
        }
    }
    if (std::ferror(file.get()) != 0) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    return lower_hex(digest, length);
}

std::optional<fs::path> UpdateChecker::download_update(const std::string& download_type,
                                                       const ProgressCallback& progress,
                                                       std::stop_token stop) {
    try {
        return download(download_type, progress, stop);
    } catch (const std::exception& e) {
        last_error_ = fmt::format("Download failed: {}", e.what());
        print(last_error_);
        return std::nullopt;
    }
}

std::optional<fs::path> UpdateChecker::download(const std::string& download_type,
                                                const ProgressCallback& progress,
                                                const std::stop_token& stop) {
    verified_path_.reset();
    if (source_.package_build) {
        last_error_ = kPackageBuild;
        print(last_error_);
        return std::nullopt;
    }
    if (!latest_info_) {
        const CheckResult checked = check_for_updates();
        if (checked.failed()) {
            return std::nullopt;
        }
    }
    const UpdateManifest& manifest = *latest_info_;
    if (_compare_versions(manifest.version, current_version_) <= 0) {
        last_error_ = fmt::format(
            "No newer version to download: the update information names "
            "{}, this is {}",
            manifest.version, current_version_);
        print(last_error_);
        return std::nullopt;
    }
    const json* entry = field(manifest.files, download_type.c_str());
    if (entry == nullptr || entry->empty()) {
        last_error_ = fmt::format("No {} file in update manifest", download_type);
        print(last_error_);
        return std::nullopt;
    }
    if (!entry->is_object()) {
        throw std::runtime_error(fmt::format("the {} entry of the manifest is not an object but {}",
                                             download_type, entry->type_name()));
    }
    const std::string where = fmt::format("the {} entry's ", download_type);
    const std::string expected = text_field(*entry, "sha256", "", where);
    if (expected.empty()) {
        last_error_ = fmt::format(
            "The update manifest gives no SHA-256 digest for the {} file; nothing was downloaded",
            download_type);
        print(last_error_);
        return std::nullopt;
    }
    const std::string filename = text_field(*entry, "filename", "", where);
    std::uint64_t size = 0;
    if (const json* size_field = field(*entry, "size")) {
        if (!size_field->is_number_integer() || size_field->get<std::int64_t>() < 0) {
            throw std::runtime_error(where + "\"size\" is not a whole number of bytes");
        }
        size = size_field->get<std::uint64_t>();
    }
    const auto name = local_name(filename);
    if (!name) {
        throw std::runtime_error(
            fmt::format("the {} entry names no usable file name ('{}')", download_type, filename));
    }
    std::string base = manifest.download_base_url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    const std::string address = base + "/" + filename;

    const fs::path directory = private_directory();
    const fs::path target = directory / *name;
    net::HttpRequest get = request(address, kDownloadTimeout, kMaxDownloadBytes);
    get.path_as_is = true;

    std::uint64_t reported = 0;
    const net::ProgressCallback forward = [&](std::uint64_t received, std::uint64_t length) {
        if (stop.stop_requested()) {
            return false;
        }
        if (received > reported) {
            reported = received;
            if (progress) {
                progress(received, length != 0 ? length : size);
            }
        }
        return true;
    };
    const net::HttpResponse response =
        net::download_to_file(get, target, forward, net::DownloadCreate::exclusive);
    if (!response.ok()) {
        remove_directory(directory);
        if (!response.answered()) {
            throw std::runtime_error(stop.stop_requested() ? "cancelled" : response.error);
        }
        throw std::runtime_error(fmt::format("HTTP {} {}", response.status, response.reason));
    }
    const auto actual = _calculate_sha256(target);
    if (!actual) {
        remove_directory(directory);
        throw std::runtime_error("cannot read the downloaded file back");
    }
    if (util::to_lower(expected) != *actual) {
        remove_directory(directory);
        last_error_ = fmt::format("Hash mismatch! Expected: {}, Got: {}", expected, *actual);
        print(last_error_);
        return std::nullopt;
    }
    verified_path_ = target;
    verified_digest_ = *actual;
    last_error_.clear();
    return target;
}

bool UpdateChecker::install_update(const fs::path& installer_path) {
    try {
        if (source_.package_build) {
            throw std::runtime_error(kPackageBuild);
        }
        if (!verified_path_ || *verified_path_ != installer_path) {
            throw std::runtime_error("not a file this update downloaded and verified");
        }
        if (_calculate_sha256(installer_path) != verified_digest_) {
            throw std::runtime_error("the file changed after its digest was checked");
        }
        if (shell_.system() == DesktopSystem::windows) {
            const std::intptr_t result =
                shell_.shell_execute("runas", installer_path, kWindowsInstallerParameters);
            if (result > 32) {
                return true;
            }
            print(fmt::format("ShellExecuteW failed with code: {}", result));
            const std::intptr_t fallback = shell_.shell_execute("", installer_path, "");
            if (fallback > 32) {
                return true;
            }
            throw std::runtime_error(
                fmt::format("the installer could not be opened either (code {})", fallback));
        }
        if (::chmod(installer_path.c_str(), S_IRWXU) != 0) {
            throw std::runtime_error(
                fmt::format("cannot make the installer executable: {}", std::strerror(errno)));
        }
        shell_.start_detached({installer_path.string()});
        last_error_.clear();
        return true;
    } catch (const std::exception& e) {
        last_error_ = fmt::format("Failed to launch installer: {}", e.what());
        print(last_error_);
        if (shell_.system() == DesktopSystem::windows) {
            open_download_folder(installer_path);
        }
        return false;
    }
}

void UpdateChecker::open_download_folder(const fs::path& file_path) {
    try {
        show_in_file_manager(shell_, file_path);
    } catch (const std::exception& e) {
        print(fmt::format("Failed to open folder: {}", e.what()));
    }
}

std::vector<std::string> UpdateChecker::get_changelog() const {
    return latest_info_ ? latest_info_->changelog : std::vector<std::string>{};
}

}  // namespace nimbuswatch::update
