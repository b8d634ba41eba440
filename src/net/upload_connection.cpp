#include "net/upload_connection.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "net/ftp_connection.h"
#include "net/sftp_connection.h"
#include "util/text.h"

namespace nimbuswatch::net {

namespace upload_detail {

std::vector<std::string> directory_levels(const std::string& remote_dir) {
    std::vector<std::string> levels;
    std::string current;
    for (const std::string& piece : util::split(remote_dir, '/')) {
        if (!piece.empty()) {
            current += "/" + piece;
            levels.push_back(current);
        }
    }
    if (levels.empty()) {
        levels.push_back("/");
    }
    return levels;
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

std::optional<UploadResult> watchdog_failure(SocketWatchdog::Fired fired,
                                             const UploadTimeouts& timeouts, bool connecting) {
    switch (fired) {
        case SocketWatchdog::Fired::cancelled:
            return UploadResult{UploadFailure::cancelled, "transfer cancelled"};
        case SocketWatchdog::Fired::deadline:
            return UploadResult{UploadFailure::connect, "connection timed out after " +
                                                            seconds_text(timeouts.connect) + " s"};
        case SocketWatchdog::Fired::stalled:
            return UploadResult{connecting ? UploadFailure::connect : UploadFailure::transfer,
                                "no answer from the server for " +
                                    seconds_text(connecting ? timeouts.connect : timeouts.stall) +
                                    " s"};
        case SocketWatchdog::Fired::no:
            break;
    }
    return std::nullopt;
}

}  // namespace upload_detail

std::string ssh_key_fingerprint(std::string_view key_blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key_blob.data(), key_blob.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text =
        upload_detail::base64(std::string_view(reinterpret_cast<const char*>(digest), length));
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

UploadConnection::UploadConnection(UploadTarget target, UploadTimeouts timeouts, InfoLog info_log,
                                   const std::atomic<bool>* cancel)
    : target_(std::move(target)),
      timeouts_(timeouts),
      info_log_(std::move(info_log)),
      cancel_(cancel) {}

void UploadConnection::info(const std::string& line) const {
    if (info_log_) {
        info_log_(scrub(line));
    }
}

std::string UploadConnection::scrub(std::string text) const {
    for (const std::string* secret : {&target_.password, &target_.key_passphrase}) {
        if (secret->empty()) {
            continue;
        }
        for (std::size_t at = text.find(*secret); at != std::string::npos;
             at = text.find(*secret, at)) {
            text.replace(at, secret->size(), "***");
            at += 3;
        }
    }
    return text;
}

UploadResult UploadConnection::open(const std::string& remote_dir, const CreatedLog& created) {
    close();
    UploadResult r = open_session(remote_dir, created);
    if (!r.ok()) {
        close_session();
        r.error = scrub(std::move(r.error));
        return r;
    }
    open_ = true;
    kept_ = false;
    return r;
}

void UploadConnection::close() {
    close_session();
    open_ = false;
    kept_ = false;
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
    const bool was_kept = kept_;
    UploadResult result = send(local_file, remote_dir, remote_name);
    const bool connection_trouble =
        result.failure == UploadFailure::connect || result.failure == UploadFailure::transfer;
    if (!result.ok() && was_kept && connection_trouble && !cancelled()) {
        // A kept connection the server dropped or froze while idle: once
        // more on a fresh one, after the dead one is closed.
        close();
        info("Kept connection failed (" + result.error + "); retrying on a new connection");
        UploadResult opened = open(remote_dir);
        if (!opened.ok()) {
            return opened;
        }
        result = send(local_file, remote_dir, remote_name);
    }
    kept_ = result.ok();
    result.error = scrub(std::move(result.error));
    return result;
}

UploadResult UploadConnection::send(const std::filesystem::path& local_file,
                                    const std::string& remote_dir, const std::string& remote_name) {
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(local_file.c_str(), "rb"));
    struct stat info {};
    if (!file || ::fstat(::fileno(file.get()), &info) != 0) {
        return {UploadFailure::local_file,
                "cannot read " + local_file.string() + ": " + std::strerror(errno)};
    }
    Transfer t;
    t.file = file.get();
    t.size = static_cast<std::uint64_t>(info.st_size);
    t.dir = remote_dir.empty() || remote_dir.back() != '/' ? remote_dir + "/" : remote_dir;
    t.temp_path = t.dir + remote_name + ".part";
    t.final_path = t.dir + remote_name;
    t.name = remote_name;
    return send_file(t, last_bytes_sent_);
}

std::unique_ptr<UploadConnection> make_upload_connection(UploadTarget target,
                                                         std::filesystem::path known_hosts_file,
                                                         UploadTimeouts timeouts,
                                                         UploadConnection::InfoLog info_log,
                                                         const std::atomic<bool>* cancel) {
    if (target.protocol == UploadProtocol::sftp) {
        return std::make_unique<SftpConnection>(std::move(target), std::move(known_hosts_file),
                                                timeouts, std::move(info_log), cancel);
    }
    return std::make_unique<FtpConnection>(std::move(target), timeouts, std::move(info_log),
                                           cancel);
}

}  // namespace nimbuswatch::net
