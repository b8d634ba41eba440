#include "net/ftp_connection.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/curl_global.h"
#include "net/http_client.h"
#include "net/socket_watchdog.h"
#include "util/text.h"

namespace nimbuswatch::net {

using upload_detail::seconds_text;

namespace {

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

struct Call {
    std::string url;
    std::vector<std::string> quote;  // sent before the transfer
    std::FILE* upload = nullptr;     // set: upload this file to `url`
    curl_off_t upload_size = 0;
    bool hello = false;  // the login: may open the control connection
};

enum class Phase { connect, lookup, create, transfer, verify, rename };

int port_of(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    if (address->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return -1;
}

}  // namespace

// The kept libcurl handle (its connection cache holds the open control
// connection) and what its callbacks report back.
struct FtpConnection::Session {
    const UploadTarget& target;
    const UploadTimeouts& timeouts;
    const std::atomic<bool>* cancel;
    SocketWatchdog watchdog;

    CURL* curl = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string last_reply;  // last server reply line
    int control_fd = -1;
    bool allow_control_connect = false;
    bool refused_relogin = false;

    Session(const UploadTarget& t, const UploadTimeouts& to, const std::atomic<bool>* c)
        : target(t), timeouts(to), cancel(c), watchdog(c) {
        ensure_curl_initialized();
        curl = curl_easy_init();
    }
    ~Session() {
        if (curl != nullptr) {
            // QUIT on a live connection; a dead one ends at once.
            WatchdogScope scope(watchdog, std::chrono::milliseconds(2'000),
                                std::chrono::steady_clock::now() + std::chrono::seconds(2));
            curl_easy_cleanup(curl);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool tls() const { return target.protocol == UploadProtocol::ftps; }
    bool alive() const { return control_fd >= 0 && !watchdog.tripped(); }

    std::string escape(const std::string& piece) const {
        char* e = curl_easy_escape(curl, piece.c_str(), static_cast<int>(piece.size()));
        std::string out = e != nullptr ? e : "";
        curl_free(e);
        return out;
    }

    // URL of an absolute remote path, from the root rather than the login
    // directory; a directory path ends in "/".
    std::string url(const std::string& path) const {
        std::string host = target.host;
        if (host.find(':') != std::string::npos && host.front() != '[') {
            host = "[" + host + "]";
        }
        std::string out = "ftp://" + host + ":" + std::to_string(target.port) + "/%2F";
        for (const std::string& piece : util::split(path, '/')) {
            if (!piece.empty()) {
                out += "/" + escape(piece);
            }
        }
        if (!path.empty() && path.back() == '/') {
            out += "/";
        }
        return out;
    }

    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* s = static_cast<Session*>(user);
        const bool control = port_of(&address->addr) == s->target.port;
        if (control && !s->allow_control_connect) {
            s->refused_relogin = true;
            return CURL_SOCKET_BAD;
        }
        const int fd =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) {
            return CURL_SOCKET_BAD;
        }
        s->watchdog.add(fd);
        if (control) {
            s->control_fd = fd;
        }
        return fd;
    }

    // A data connection ends with our FIN and then waits for the server's:
    // closing it outright makes the kernel answer whatever the server still
    // sends (a TLS 1.3 session ticket) with a reset, and a reset makes the
    // server drop the end of the file it has not read yet. The wait is
    // bounded by the stall time (and ends at once when the watchdog fires).
    static int close_socket(void* user, curl_socket_t fd) {
        auto* s = static_cast<Session*>(user);
        const bool control = fd == s->control_fd;
        if (control) {
            s->control_fd = -1;
        } else if (::shutdown(fd, SHUT_WR) == 0) {
            const auto until = std::chrono::steady_clock::now() + s->timeouts.stall;
            char unread[4096];
            while (std::chrono::steady_clock::now() < until) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) < 0 ||
                    ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                     ::recv(fd, unread, sizeof unread, MSG_DONTWAIT) <= 0)) {
                    break;
                }
            }
        }
        s->watchdog.remove(fd);
        return ::close(fd);
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* s = static_cast<Session*>(user);
        return s->cancel != nullptr && s->cancel->load() ? 1 : 0;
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

    CURLcode run(const Call& call) {
        curl_easy_reset(curl);  // keeps the cached connection
        error_buffer[0] = '\0';
        refused_relogin = false;
        allow_control_connect = call.hello;
        CURL* c = curl;
        curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Session::open_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Session::close_socket);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Session::on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Session::discard);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Session::on_reply);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &last_reply);
        if (!target.username.empty()) {
            curl_easy_setopt(c, CURLOPT_USERNAME, target.username.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, target.password.c_str());
        }
        if (tls()) {
            curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
            if (target.ca_file.empty()) {
                curl_easy_setopt(c, CURLOPT_CAINFO, kSystemCaBundle);
                curl_easy_setopt(c, CURLOPT_CAPATH, kSystemCaDirectory);
            } else {
                curl_easy_setopt(c, CURLOPT_CAINFO, target.ca_file.c_str());
                curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
            }
        } else {
            curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
        }
        curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
        std::vector<std::string> quote;
        if (call.hello) {
            quote.emplace_back("*OPTS UTF8 ON");
        }
        quote.insert(quote.end(), call.quote.begin(), call.quote.end());
        Slist quote_list = make_slist(quote);
        if (quote_list) {
            curl_easy_setopt(c, CURLOPT_QUOTE, quote_list.get());
        }
        if (call.upload != nullptr) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &Session::read_file);
            curl_easy_setopt(c, CURLOPT_READDATA, call.upload);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, call.upload_size);
            curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
        } else {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        }
        last_reply.clear();
        if (call.hello) {
            WatchdogScope scope(watchdog, timeouts.connect,
                                std::chrono::steady_clock::now() + timeouts.connect);
            return curl_easy_perform(c);
        }
        WatchdogScope scope(watchdog, timeouts.stall);
        return curl_easy_perform(c);
    }

    // Failure kind and text of a curl result.
    UploadResult failure(CURLcode code, Phase phase) const {
        if (auto fired = upload_detail::watchdog_failure(watchdog.fired(), timeouts,
                                                         phase == Phase::connect)) {
            return *fired;
        }
        if (refused_relogin) {
            return {UploadFailure::transfer, "the server closed the connection"};
        }
        std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                     : std::string(curl_easy_strerror(code));
        if (!last_reply.empty() && detail.find(last_reply) == std::string::npos) {
            detail += " (server: " + last_reply + ")";
        }
        switch (code) {
            case CURLE_ABORTED_BY_CALLBACK:
                return {UploadFailure::cancelled, "transfer cancelled"};
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
                return {UploadFailure::connect, detail};
            case CURLE_OPERATION_TIMEDOUT:
                return {UploadFailure::connect,
                        "connection timed out after " + seconds_text(timeouts.connect) + " s"};
            case CURLE_LOGIN_DENIED:
                return {UploadFailure::login,
                        "login refused for user " +
                            (target.username.empty() ? std::string("anonymous") : target.username) +
                            ": " + detail};
            case CURLE_USE_SSL_FAILED:
                return {UploadFailure::certificate,
                        "the server does not offer TLS (AUTH TLS refused); nothing was sent: " +
                            detail};
            case CURLE_PEER_FAILED_VERIFICATION:
                return {UploadFailure::certificate,
                        "the server's certificate is not trusted: " + detail};
            case CURLE_SSL_CACERT_BADFILE:
                return {UploadFailure::certificate, "cannot read the CA file: " + detail};
            case CURLE_SSL_CONNECT_ERROR:
                return {UploadFailure::connect, "TLS handshake failed: " + detail};
            case CURLE_READ_ERROR:
                return {UploadFailure::local_file, "cannot read the local file: " + detail};
            default:
                break;
        }
        if (phase == Phase::lookup || phase == Phase::create) {
            return {UploadFailure::remote_directory, detail};
        }
        if (phase == Phase::connect) {
            return {UploadFailure::connect, detail};
        }
        return {UploadFailure::transfer, detail};
    }
};

FtpConnection::FtpConnection(UploadTarget target, UploadTimeouts timeouts, InfoLog info_log,
                             const std::atomic<bool>* cancel)
    : UploadConnection(std::move(target), timeouts, std::move(info_log), cancel) {}

FtpConnection::~FtpConnection() {
    close_session();
}

void FtpConnection::close_session() {
    session_.reset();
}

UploadResult FtpConnection::open_session(const std::string& remote_dir, const CreatedLog& created) {
    session_ = std::make_unique<Session>(target_, timeouts_, cancel_);
    if (session_->curl == nullptr) {
        return {UploadFailure::connect, "cannot start a transfer"};
    }
    Session& s = *session_;
    // Connecting: a request that only logs in (a folder URL asks for nothing
    // more).
    Call hello;
    hello.url = s.url("/");
    hello.hello = true;
    const CURLcode connected = s.run(hello);
    if (connected != CURLE_OK) {
        return s.failure(connected, Phase::connect);
    }
    if (remote_dir.find_first_not_of('/') == std::string::npos) {
        return {};
    }
    for (const std::string& level : upload_detail::directory_levels(remote_dir)) {
        Call lookup;
        lookup.url = s.url(level + "/");  // changing into it
        const CURLcode code = s.run(lookup);
        if (code == CURLE_OK) {
            continue;
        }
        if (code != CURLE_REMOTE_ACCESS_DENIED || !s.alive()) {
            UploadResult r = s.failure(code, Phase::lookup);
            if (r.failure == UploadFailure::remote_directory) {
                r.error = "cannot look up remote directory " + level + ": " + r.error;
            }
            return r;
        }
        Call make;
        make.url = s.url(level + "/");
        make.quote = {"MKD " + level};
        const CURLcode made = s.run(make);
        if (made != CURLE_OK) {
            UploadResult r = s.failure(made, Phase::create);
            if (r.failure == UploadFailure::remote_directory) {
                r.error = "cannot create remote directory " + level + ": " + r.error;
            }
            return r;
        }
        if (created) {
            created(level);
        }
    }
    return {};
}

UploadResult FtpConnection::send_file(const Transfer& t, std::uint64_t& bytes_sent) {
    Session& s = *session_;

    Call send;
    send.url = s.url(t.temp_path);
    send.upload = t.file;
    send.upload_size = static_cast<curl_off_t>(t.size);
    CURLcode code = s.run(send);
    curl_off_t sent = 0;
    curl_easy_getinfo(s.curl, CURLINFO_SIZE_UPLOAD_T, &sent);
    bytes_sent = static_cast<std::uint64_t>(sent);

    // Removes the ".part" file while the connection still allows it; a
    // leftover one is replaced by the next attempt.
    auto remove_temp = [&] {
        if (!s.alive() || cancelled()) {
            return;
        }
        Call remove;
        remove.url = s.url(t.dir);
        remove.quote = {"*DELE " + t.temp_path};
        s.run(remove);
    };
    if (code != CURLE_OK) {
        UploadResult r = s.failure(code, Phase::transfer);
        remove_temp();
        return r;
    }

    Call check;
    check.url = s.url(t.temp_path);
    code = s.run(check);
    if (code != CURLE_OK) {
        UploadResult r = s.failure(code, Phase::verify);
        r.error = "cannot check the size of " + t.temp_path + ": " + r.error;
        return r;
    }
    curl_off_t remote_size = -1;
    curl_easy_getinfo(s.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &remote_size);
    if (remote_size != static_cast<curl_off_t>(t.size)) {
        remove_temp();
        return {UploadFailure::size_mismatch, "remote file has " + std::to_string(remote_size) +
                                                  " bytes, the local file " +
                                                  std::to_string(t.size)};
    }

    Call rename;
    rename.url = s.url(t.dir);
    rename.quote = {"RNFR " + t.temp_path, "RNTO " + t.final_path};
    code = s.run(rename);
    if (code != CURLE_OK) {
        UploadResult r = s.failure(code, Phase::rename);
        r.error = "cannot rename " + t.temp_path + " to " + t.name + ": " + r.error;
        remove_temp();
        return r;
    }
    return {};
}

}  // namespace nimbuswatch::net
