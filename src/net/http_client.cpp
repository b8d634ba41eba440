#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "net/curl_global.h"
#include "util/text.h"

namespace nimbuswatch::net {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string seconds_text(std::chrono::milliseconds ms) {
    return util::format_float(static_cast<double>(ms.count()) / 1000.0);
}

// Per-transfer state shared with the curl callbacks.
struct Transfer {
    HttpResponse* response = nullptr;
    CURL* handle = nullptr;
    std::uint64_t max_body = 0;
    std::uint64_t received = 0;
    std::FILE* file = nullptr;  // downloads: body of a 2xx answer goes here
    const ProgressCallback* progress = nullptr;
    HttpFailure own_failure = HttpFailure::none;  // set when a callback stops the transfer
    std::string own_error;
    // The read time-out: how long the server may stay silent once connected.
    std::chrono::milliseconds read_timeout{0};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = std::chrono::steady_clock::now();
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (1xx) or redirect answer ends here.
        t->response->headers.clear();
        t->response->reason.clear();
        const auto first_space = line.find(' ');
        if (first_space != std::string::npos) {
            const auto second_space = line.find(' ', first_space + 1);
            if (second_space != std::string::npos) {
                t->response->reason = util::trim(line.substr(second_space + 1));
            }
        }
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
        t->response->headers.emplace_back(util::trim(line.substr(0, colon)),
                                          util::trim(line.substr(colon + 1)));
    }
    return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    t->received += bytes;
    if (t->max_body != 0 && t->received > t->max_body) {
        t->own_failure = HttpFailure::too_large;
        t->own_error = "answer larger than " + std::to_string(t->max_body) + " bytes";
        return 0;
    }
    if (t->file != nullptr) {
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) {
            if (std::fwrite(data, 1, bytes, t->file) != bytes) {
                t->own_failure = HttpFailure::io;
                t->own_error =
                    std::string("cannot write the downloaded file: ") + std::strerror(errno);
                return 0;
            }
            return bytes;
        }
        // An error page: keep a little of it in memory, never in the file.
        constexpr size_t kErrorBodyLimit = 64 * 1024;
        const size_t room = t->response->body.size() < kErrorBodyLimit
                                ? kErrorBodyLimit - t->response->body.size()
                                : 0;
        t->response->body.append(data, std::min(room, bytes));
        return bytes;
    }
    t->response->body.append(data, bytes);
    return bytes;
}

// Called by curl at least once a second: ends a transfer on which nothing
// has moved for the read time-out (the connection and TLS set-up have their
// own time-out and do not count).
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t up_now) {
    auto* t = static_cast<Transfer*>(user);
    const auto clock_now = std::chrono::steady_clock::now();
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 || now != t->last_down || up_now != t->last_up) {
        t->last_down = now;
        t->last_up = up_now;
        t->last_activity = clock_now;
    } else if (t->read_timeout.count() > 0 && clock_now - t->last_activity >= t->read_timeout) {
        t->own_failure = HttpFailure::read_timeout;
        t->own_error = "read timed out: no data for " + seconds_text(t->read_timeout) + " s";
        return 1;
    }
    if (t->progress != nullptr && *t->progress) {
        if (!(*t->progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total))) {
            t->own_failure = HttpFailure::aborted;
            t->own_error = "transfer cancelled";
            return 1;
        }
    }
    return 0;
}

bool scheme_is(const std::string& url, const char* scheme) {
    return util::starts_with_ci(url, scheme);
}

// Maps a curl result to a failure kind and a URL-free text.
void classify(CURL* handle, CURLcode code, const HttpRequest& request, HttpResponse& response) {
    const std::string base = curl_easy_strerror(code);
    long os_errno = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    const std::string os_text =
        os_errno != 0 ? std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")" : "";
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            response.failure = HttpFailure::invalid_url;
            response.error = "malformed or unsupported address";
            return;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            response.failure = HttpFailure::resolve;
            response.error = base;
            return;
        case CURLE_COULDNT_CONNECT:
            response.failure = HttpFailure::connect;
            response.error = base + os_text;
            return;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            if (pretransfer == 0) {
                response.failure = HttpFailure::connect;
                response.error =
                    "connection timed out after " + seconds_text(request.connect_timeout) + " s";
            } else {
                response.failure = HttpFailure::read_timeout;
                response.error =
                    "read timed out: no data for " + seconds_text(request.read_timeout) + " s";
            }
            return;
        }
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = 0;
            curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify);
            response.failure = HttpFailure::tls;
            response.error = "certificate verify failed";
            if (verify != 0) {
                response.error += std::string(": ") + X509_verify_cert_error_string(verify);
            }
            return;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            response.failure = HttpFailure::tls;
            response.error = base;
            return;
        case CURLE_ABORTED_BY_CALLBACK:
            response.failure = HttpFailure::aborted;
            response.error = "transfer cancelled";
            return;
        default:
            response.failure = HttpFailure::other;
            response.error = base + os_text;
            return;
    }
}

HttpResponse run(const HttpRequest& request, Transfer& t) {
    HttpResponse& response = *t.response;
    if (!scheme_is(request.url, "https://") && !scheme_is(request.url, "http://")) {
        response.failure = HttpFailure::invalid_url;
        response.error = "malformed or unsupported address";
        return response;
    }
    const std::string cafile = ca_file();
    if (std::getenv(kCaFileVariable) != nullptr) {
        std::ifstream probe(cafile);
        if (!probe) {
            response.failure = HttpFailure::tls;
            response.error =
                std::string("cannot read the CA file named by ") + kCaFileVariable + ": " + cafile;
            return response;
        }
    }

    ensure_curl_initialized();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        response.failure = HttpFailure::other;
        response.error = "cannot start an HTTP transfer";
        return response;
    }
    CURL* h = handle.get();
    t.handle = h;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     scheme_is(request.url, "https://") ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, cafile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH,
                     std::getenv(kCaFileVariable) != nullptr ? nullptr : kSystemCaDirectory);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    t.read_timeout = request.read_timeout;
    t.last_activity = std::chrono::steady_clock::now();

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const std::string method = util::to_upper(request.method);
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        if (response.reason.empty()) {
            response.reason = standard_reason(response.status);
        }
        return response;
    }
    if (t.own_failure != HttpFailure::none) {
        response.failure = t.own_failure;
        response.error = t.own_error;
    } else {
        classify(h, code, request, response);
    }
    return response;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
    const std::string wanted = util::to_lower(name);
    for (const auto& [key, value] : headers) {
        if (util::to_lower(key) == wanted) {
            return value;
        }
    }
    return {};
}

std::string ca_file() {
    const char* named = std::getenv(kCaFileVariable);
    return named != nullptr ? std::string(named) : std::string(kSystemCaBundle);
}

HttpResponse perform(const HttpRequest& request) {
    HttpResponse response;
    Transfer t;
    t.response = &response;
    t.max_body = request.max_body_bytes;
    return run(request, t);
}

HttpResponse download_to_file(const HttpRequest& request, const std::filesystem::path& target,
                              const ProgressCallback& progress, DownloadCreate create) {
    HttpResponse response;
    const bool exclusive = create == DownloadCreate::exclusive;
    std::filesystem::path part = target;
    part += ".part";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), exclusive ? "wbx" : "wb"));
    if (!file) {
        response.failure = HttpFailure::io;
        response.error = std::string("cannot create the download file: ") + std::strerror(errno);
        return response;
    }
    Transfer t;
    t.response = &response;
    t.max_body = request.max_body_bytes;
    t.file = file.get();
    t.progress = &progress;
    run(request, t);

    bool written = std::fflush(file.get()) == 0;
    written = (std::fclose(file.release()) == 0) && written;
    std::error_code ec;
    if (!response.ok()) {
        std::filesystem::remove(part, ec);
        return response;
    }
    if (!written) {
        std::filesystem::remove(part, ec);
        response.failure = HttpFailure::io;
        response.error = "cannot write the downloaded file";
        return response;
    }
    if (exclusive) {
        // link() never replaces an existing file.
        if (::link(part.c_str(), target.c_str()) != 0) {
            ec = std::error_code(errno, std::generic_category());
        }
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
    } else {
        std::filesystem::rename(part, target, ec);
    }
    if (ec) {
        std::filesystem::remove(part, ec);
        response.failure = HttpFailure::io;
        response.error = "cannot move the downloaded file into place: " + ec.message();
    }
    return response;
}

std::string standard_reason(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

}  // namespace nimbuswatch::net
