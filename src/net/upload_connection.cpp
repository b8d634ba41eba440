#include "net/upload_connection.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/curl_global.h"

namespace nimbuswatch::net {

namespace {

// Appends to the known-hosts file are serialised within the process.
std::mutex& known_hosts_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string base64(std::string_view raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(std::string_view text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) {
        --size;
    }
    out.resize(size);
    return out;
}

// The key type named at the start of an SSH public key blob ("ssh-ed25519").
std::string key_type_of(std::string_view blob) {
    if (blob.size() < 4) {
        return {};
    }
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                            (std::size_t{b[2]} << 8) | std::size_t{b[3]};
    if (len == 0 || len > blob.size() - 4 || len > 64) {
        return {};
    }
    return std::string(blob.substr(4, len));
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const double s = static_cast<double>(ms.count()) / 1000.0;
    char buf[32];
    if (std::fabs(s - std::round(s)) < 1e-9) {
        std::snprintf(buf, sizeof buf, "%.0f", s);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", s);
    }
    return buf;
}

// Double-quoted argument of an SFTP quote command.
std::string sftp_quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist make_slist(const std::vector<std::string>& items) {
    curl_slist* list = nullptr;
    for (const auto& item : items) {
        list = curl_slist_append(list, item.c_str());
    }
    return Slist(list);
}

}  // namespace

std::string ssh_key_fingerprint(std::string_view key_blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key_blob.data(), key_blob.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text = base64(std::string_view(reinterpret_cast<const char*>(digest), length));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return "SHA256:" + text;
}

std::filesystem::path default_known_hosts_file() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/") / ".config";
    }
    return base / "nimbuswatch" / "known_hosts";
}

std::string known_hosts_name(const std::string& host, int port) {
    if (port == 22) {
        return host;
    }
    return "[" + host + "]:" + std::to_string(port);
}

namespace {

struct Call {
    std::string url;
    std::vector<std::string> quote;  // sent before the transfer
    std::FILE* upload = nullptr;     // set: upload this file to `url`
    curl_off_t upload_size = 0;
    bool ftp_utf8 = false;  // FTP: ask the server for UTF-8 first
};

enum class Phase { connect, lookup, create, transfer, verify, rename };

// The one place where transfers run. libcurl 7.88 with libssh2 leaves the
// memory of an SSH connection allocated when the server stopped answering
// before the session could be ended; the sanitizer build's leak suppression
// names this function, so that known library leak is excused and nothing else.
__attribute__((noinline)) CURLcode perform_on_kept_connection(CURL* curl) {
    return curl_easy_perform(curl);
}

}  // namespace

// The kept libcurl handle (its connection cache holds the open connection)
// and what its callbacks report back.
struct UploadConnection::Handle {
    const UploadTarget& target;
    const std::filesystem::path& known_hosts;
    const UploadTimeouts& timeouts;
    const std::atomic<bool>* cancel;
    const InfoLog& info_log;

    CURL* curl = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string last_reply;  // last FTP server reply line
    UploadFailure key_failure = UploadFailure::none;
    std::string key_error;
    curl_off_t progress_seen = -1;
    std::chrono::steady_clock::time_point progress_at;
    bool stalled = false;

    Handle(const UploadTarget& t, const std::filesystem::path& k, const UploadTimeouts& to,
           const std::atomic<bool>* c, const InfoLog& log)
        : target(t), known_hosts(k), timeouts(to), cancel(c), info_log(log) {
        ensure_curl_initialized();
        curl = curl_easy_init();
    }
    ~Handle() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool sftp() const { return target.protocol == UploadProtocol::sftp; }

    std::string base_url() const {
        std::string host = target.host;
        if (host.find(':') != std::string::npos && host.front() != '[') {
            host = "[" + host + "]";
        }
        return std::string(sftp() ? "sftp://" : "ftp://") + host + ":" +
               std::to_string(target.port);
    }

    std::string escape(const std::string& piece) const {
        char* e = curl_easy_escape(curl, piece.c_str(), static_cast<int>(piece.size()));
        std::string out = e != nullptr ? e : "";
        curl_free(e);
        return out;
    }

    // URL of an absolute remote path; a directory path ends in "/".
    std::string url(const std::string& path) const {
        std::string out = base_url() + "/";
        if (!sftp()) {
            out += "%2F";  // FTP: from the root, not the login directory
        }
        std::size_t start = 0;
        bool first = true;
        while (start < path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) {
                slash = path.size();
            }
            const std::string piece = path.substr(start, slash - start);
            if (!piece.empty()) {
                if (!first || !sftp()) {
                    out += "/";
                }
                out += escape(piece);
                first = false;
            }
            start = slash + 1;
        }
        if (!path.empty() && path.back() == '/' && (!first || !sftp())) {
            out += "/";
        }
        return out;
    }

    // Cancels on request, and ends a request that has made no progress for
    // the stall time in any phase (libcurl's own low-speed check covers only
    // the data transfer, not the SFTP requests around it).
    static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                           curl_off_t ulnow) {
        auto* h = static_cast<Handle*>(user);
        if (h->cancel != nullptr && h->cancel->load()) {
            return 1;
        }
        const curl_off_t seen = dltotal + dlnow + ultotal + ulnow;
        const auto now = std::chrono::steady_clock::now();
        if (seen != h->progress_seen) {
            h->progress_seen = seen;
            h->progress_at = now;
        } else if (now - h->progress_at >= h->timeouts.stall) {
            h->stalled = true;
            return 1;
        }
        return 0;
    }

    static std::size_t on_reply(char* data, std::size_t size, std::size_t count, void* user) {
        auto* last = static_cast<std::string*>(user);
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (!line.empty()) {
            *last = line;
        }
        return size * count;
    }

    static std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
        return size * count;
    }

    static std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* file = static_cast<std::FILE*>(user);
        const std::size_t n = std::fread(buffer, 1, size * count, file);
        if (n == 0 && std::ferror(file)) {
            return CURL_READFUNC_ABORT;
        }
        return n;
    }

    static int on_host_key(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch match,
                           void* user) {
        return static_cast<Handle*>(user)->host_key(found, match);
    }

    int host_key(const curl_khkey* found, curl_khmatch match) {
        const std::string blob = found->len != 0
                                     ? std::string(found->key, found->len)
                                     : unbase64(found->key != nullptr ? found->key : "");
        const std::string type = key_type_of(blob);
        const std::string fingerprint = ssh_key_fingerprint(blob);
        const std::string name = known_hosts_name(target.host, target.port);
        switch (match) {
            case CURLKHMATCH_OK:
                return CURLKHSTAT_FINE;
            case CURLKHMATCH_MISMATCH:
                key_failure = UploadFailure::host_key_changed;
                key_error = "host key of " + name + " has changed (now " + type + " " +
                            fingerprint + "); connection refused. If the server's key was " +
                            "changed on purpose, remove its line from " + known_hosts.string();
                return CURLKHSTAT_REJECT;
            case CURLKHMATCH_MISSING: {
                if (type.empty() || blob.empty()) {
                    key_failure = UploadFailure::host_key;
                    key_error = "unreadable host key from " + name;
                    return CURLKHSTAT_REJECT;
                }
                const std::string line = name + " " + type + " " + base64(blob) + "\n";
                std::lock_guard lock(known_hosts_mutex());
                const int fd =
                    ::open(known_hosts.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
                bool written = fd >= 0;
                if (written) {
                    written =
                        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
                    written = ::close(fd) == 0 && written;
                }
                if (!written) {
                    key_failure = UploadFailure::host_key;
                    key_error = "cannot store the host key of " + name + " in " +
                                known_hosts.string() + ": " + std::strerror(errno);
                    return CURLKHSTAT_REJECT;
                }
                if (info_log) {
                    info_log("New SFTP host " + name + ": trusting its " + type + " key " +
                             fingerprint + " (stored in " + known_hosts.string() + ")");
                }
                return CURLKHSTAT_FINE;
            }
            default:
                key_failure = UploadFailure::host_key;
                key_error = "host key of " + name + " could not be checked";
                return CURLKHSTAT_REJECT;
        }
    }

    // Makes sure the known-hosts file and its folder exist (0700 / 0600).
    UploadResult prepare_known_hosts() const {
        std::error_code ec;
        const auto folder = known_hosts.parent_path();
        if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                return {UploadFailure::host_key,
                        "cannot create the folder of the known-hosts file " + known_hosts.string() +
                            ": " + ec.message()};
            }
            ::chmod(folder.c_str(), 0700);
        }
        const int fd = ::open(known_hosts.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return {UploadFailure::host_key, "cannot open the known-hosts file " +
                                                 known_hosts.string() + ": " +
                                                 std::strerror(errno)};
        }
        ::close(fd);
        return {};
    }

    CURLcode run(const Call& call) {
        curl_easy_reset(curl);  // keeps the cached connection
        error_buffer[0] = '\0';
        key_failure = UploadFailure::none;
        key_error.clear();
        progress_seen = -1;
        progress_at = std::chrono::steady_clock::now();
        stalled = false;
        CURL* c = curl;
        curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, sftp() ? "sftp" : "ftp");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
        const long stall_seconds = std::max<long>(
            1, static_cast<long>(std::ceil(static_cast<double>(timeouts.stall.count()) / 1000.0)));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Handle::on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::discard);
        if (!target.username.empty()) {
            curl_easy_setopt(c, CURLOPT_USERNAME, target.username.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, target.password.c_str());
        }
        if (sftp()) {
            curl_easy_setopt(c, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
            curl_easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, known_hosts.c_str());
            curl_easy_setopt(c, CURLOPT_SSH_KEYFUNCTION, &Handle::on_host_key);
            curl_easy_setopt(c, CURLOPT_SSH_KEYDATA, this);
        } else {
            curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
            curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
            curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::on_reply);
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &last_reply);
        }
        std::vector<std::string> quote = call.quote;
        if (call.ftp_utf8 && !sftp()) {
            quote.insert(quote.begin(), "*OPTS UTF8 ON");
        }
        Slist quote_list = make_slist(quote);
        if (quote_list) {
            curl_easy_setopt(c, CURLOPT_QUOTE, quote_list.get());
        }
        if (call.upload != nullptr) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &Handle::read_file);
            curl_easy_setopt(c, CURLOPT_READDATA, call.upload);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, call.upload_size);
            curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
        } else {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        }
        last_reply.clear();
        return perform_on_kept_connection(c);
    }

    bool reused_connection() const {
        long connects = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        return connects == 0;
    }

    // Failure kind and text of a curl result.
    UploadResult failure(CURLcode code, Phase phase) const {
        if (key_failure != UploadFailure::none) {
            return {key_failure, key_error};
        }
        std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                     : std::string(curl_easy_strerror(code));
        if (!sftp() && !last_reply.empty() && detail.find(last_reply) == std::string::npos) {
            detail += " (server: " + last_reply + ")";
        }
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        switch (code) {
            case CURLE_ABORTED_BY_CALLBACK:
                if (stalled) {
                    return {UploadFailure::transfer,
                            "no answer from the server for " + seconds_text(timeouts.stall) + " s"};
                }
                return {UploadFailure::cancelled, "transfer cancelled"};
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
                return {UploadFailure::connect, detail};
            case CURLE_OPERATION_TIMEDOUT:
                if (pretransfer == 0 && phase != Phase::transfer) {
                    return {UploadFailure::connect,
                            "connection timed out after " + seconds_text(timeouts.connect) + " s"};
                }
                return {UploadFailure::transfer,
                        "transfer stalled: no progress for " + seconds_text(timeouts.stall) + " s"};
            case CURLE_LOGIN_DENIED:
                return {UploadFailure::login,
                        "login refused for user " +
                            (target.username.empty() ? std::string("anonymous") : target.username) +
                            ": " + detail};
            case CURLE_PEER_FAILED_VERIFICATION:
                return {UploadFailure::host_key, detail};
            case CURLE_READ_ERROR:
                return {UploadFailure::local_file, "cannot read the local file: " + detail};
            default:
                break;
        }
        if (code == CURLE_SSH &&
            detail.find("Unable to exchange encryption keys") != std::string::npos) {
            // libssh2 1.10 signs RSA host keys with SHA-1 only, which OpenSSH 9 refuses.
            detail +=
                " (the server offers no host key type this SSH library can use; "
                "give it an ed25519 or ECDSA host key)";
            return {UploadFailure::connect, detail};
        }
        if (phase == Phase::lookup || phase == Phase::create) {
            return {UploadFailure::remote_directory, detail};
        }
        if (pretransfer == 0 && phase == Phase::connect) {
            return {UploadFailure::connect, detail};
        }
        return {UploadFailure::transfer, detail};
    }
};

UploadConnection::UploadConnection(UploadTarget target, std::filesystem::path known_hosts_file,
                                   UploadTimeouts timeouts, InfoLog info_log,
                                   const std::atomic<bool>* cancel)
    : target_(std::move(target)),
      known_hosts_(std::move(known_hosts_file)),
      timeouts_(timeouts),
      info_log_(std::move(info_log)),
      cancel_(cancel) {}

UploadConnection::~UploadConnection() {
    close();
}

void UploadConnection::close() {
    // curl_easy_cleanup sends QUIT / ends the SSH session of the cached
    // connection; failures there are of no interest.
    handle_.reset();
    open_ = false;
}

namespace {

// "/a/b/" -> {"/a", "/a/b"}; "/" -> {"/"}.
std::vector<std::string> directory_levels(const std::string& remote_dir) {
    std::vector<std::string> levels;
    std::string current;
    std::size_t start = 0;
    while (start < remote_dir.size()) {
        std::size_t slash = remote_dir.find('/', start);
        if (slash == std::string::npos) {
            slash = remote_dir.size();
        }
        const std::string piece = remote_dir.substr(start, slash - start);
        if (!piece.empty()) {
            current += "/" + piece;
            levels.push_back(current);
        }
        start = slash + 1;
    }
    if (levels.empty()) {
        levels.push_back("/");
    }
    return levels;
}

std::string scrub(std::string text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
    return text;
}

}  // namespace

UploadResult UploadConnection::open(const std::string& remote_dir,
                                    const std::function<void(const std::string&)>& created) {
    close();
    handle_ = std::make_unique<Handle>(target_, known_hosts_, timeouts_, cancel_, info_log_);
    if (handle_->curl == nullptr) {
        handle_.reset();
        return {UploadFailure::connect, "cannot start a transfer"};
    }
    Handle& h = *handle_;
    if (h.sftp()) {
        UploadResult prepared = h.prepare_known_hosts();
        if (!prepared.ok()) {
            handle_.reset();
            return prepared;
        }
    }
    auto fail = [&](UploadResult r) {
        r.error = scrub(std::move(r.error), target_.password);
        close();
        return r;
    };
    // Connecting: a request that only logs in (a folder URL asks for nothing
    // more), with the host-key check on SFTP.
    Call hello;
    hello.url = h.url("/");
    hello.ftp_utf8 = true;
    const CURLcode connected = h.run(hello);
    if (connected != CURLE_OK) {
        return fail(h.failure(connected, Phase::connect));
    }
    if (remote_dir.find_first_not_of('/') == std::string::npos) {
        open_ = true;
        return {};
    }
    for (const std::string& level : directory_levels(remote_dir)) {
        // SFTP: the path opened for reading (a folder that cannot be read
        // still exists); FTP: changing into it.
        Call lookup;
        lookup.url = h.sftp() ? h.url(level) : h.url(level + "/");
        const CURLcode code = h.run(lookup);
        if (code == CURLE_OK || (h.sftp() && code == CURLE_REMOTE_ACCESS_DENIED)) {
            continue;
        }
        const bool missing =
            h.sftp() ? code == CURLE_REMOTE_FILE_NOT_FOUND : code == CURLE_REMOTE_ACCESS_DENIED;
        if (!missing) {
            UploadResult r = h.failure(code, Phase::lookup);
            if (r.failure == UploadFailure::remote_directory) {
                r.error = "cannot look up remote directory " + level + ": " + r.error;
            }
            return fail(r);
        }
        Call make;
        make.url = h.sftp() ? h.url("/") : h.url(level + "/");
        make.quote = {h.sftp() ? "mkdir " + sftp_quoted(level) : "MKD " + level};
        const CURLcode made = h.run(make);
        if (made != CURLE_OK) {
            UploadResult r = h.failure(made, Phase::create);
            if (r.failure == UploadFailure::remote_directory) {
                r.error = "cannot create remote directory " + level + ": " + r.error;
            }
            return fail(r);
        }
        if (created) {
            created(level);
        }
    }
    open_ = true;
    return {};
}

UploadResult UploadConnection::upload(const std::filesystem::path& local_file,
                                      const std::string& remote_dir,
                                      const std::string& remote_name) {
    last_bytes_sent_ = 0;
    if (!open_) {
        UploadResult opened = open(remote_dir);
        if (!opened.ok()) {
            return opened;
        }
    }
    bool reused = false;
    UploadResult result = upload_once(local_file, remote_dir, remote_name, reused);
    const bool connection_trouble =
        result.failure == UploadFailure::connect || result.failure == UploadFailure::transfer;
    if (!result.ok() && reused && connection_trouble && !(cancel_ != nullptr && cancel_->load())) {
        // A kept connection the server dropped while idle: once more on a
        // fresh one.
        if (info_log_) {
            info_log_("Kept connection failed (" + result.error +
                      "); retrying on a new connection");
        }
        UploadResult opened = open(remote_dir);
        if (!opened.ok()) {
            return opened;
        }
        result = upload_once(local_file, remote_dir, remote_name, reused);
    }
    result.error = scrub(std::move(result.error), target_.password);
    return result;
}

UploadResult UploadConnection::upload_once(const std::filesystem::path& local_file,
                                           const std::string& remote_dir,
                                           const std::string& remote_name,
                                           bool& connection_reused) {
    Handle& h = *handle_;
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(local_file.c_str(), "rb"));
    struct stat info {};
    if (!file || ::fstat(::fileno(file.get()), &info) != 0) {
        return {UploadFailure::local_file,
                "cannot read " + local_file.string() + ": " + std::strerror(errno)};
    }
    std::string dir = remote_dir;
    if (dir.empty() || dir.back() != '/') {
        dir += '/';
    }
    const std::string temp_path = dir + remote_name + ".part";
    const std::string final_path = dir + remote_name;

    Call send;
    send.url = h.url(temp_path);
    send.upload = file.get();
    send.upload_size = static_cast<curl_off_t>(info.st_size);
    CURLcode code = h.run(send);
    connection_reused = h.reused_connection();
    curl_off_t sent = 0;
    curl_easy_getinfo(h.curl, CURLINFO_SIZE_UPLOAD_T, &sent);
    last_bytes_sent_ = static_cast<std::uint64_t>(sent);
    file.reset();

    auto remove_temp = [&] {
        if (cancel_ != nullptr && cancel_->load()) {
            return;
        }
        Call remove;
        remove.url = h.url(dir);
        remove.quote = {h.sftp() ? "*rm " + sftp_quoted(temp_path) : "*DELE " + temp_path};
        h.run(remove);
    };
    if (code != CURLE_OK) {
        UploadResult r = h.failure(code, Phase::transfer);
        if (r.failure != UploadFailure::cancelled && r.failure != UploadFailure::connect) {
            remove_temp();
        }
        return r;
    }

    Call check;
    check.url = h.url(temp_path);
    code = h.run(check);
    if (code != CURLE_OK) {
        return h.failure(code, Phase::verify);
    }
    curl_off_t remote_size = -1;
    curl_easy_getinfo(h.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &remote_size);
    if (remote_size != static_cast<curl_off_t>(info.st_size)) {
        remove_temp();
        return {UploadFailure::size_mismatch, "remote file has " + std::to_string(remote_size) +
                                                  " bytes, the local file " +
                                                  std::to_string(info.st_size)};
    }

    Call rename;
    rename.url = h.url(dir);
    if (h.sftp()) {
        rename.quote = {"*rm " + sftp_quoted(final_path),
                        "rename " + sftp_quoted(temp_path) + " " + sftp_quoted(final_path)};
    } else {
        rename.quote = {"RNFR " + temp_path, "RNTO " + final_path};
    }
    code = h.run(rename);
    if (code != CURLE_OK) {
        UploadResult r = h.failure(code, Phase::rename);
        r.error = "cannot rename " + temp_path + " to " + remote_name + ": " + r.error;
        return r;
    }
    return {};
}

}  // namespace nimbuswatch::net
