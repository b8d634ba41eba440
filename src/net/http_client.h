#pragma once
// HTTP(S) requests over libcurl, shared by the Discord notifier and the
// updater.
//
// Every call is blocking and self-contained (one curl handle per call), so any
// thread may call at any time. Certificate and host-name checks are always on.
//
// Trusted certificate authorities: the system bundle
// /etc/ssl/certs/ca-certificates.crt (and the hashed directory /etc/ssl/certs),
// set explicitly so that CURL_CA_BUNDLE, SSL_CERT_FILE and SSL_CERT_DIR in the
// environment change nothing. When the environment variable
// NIMBUSWATCH_CA_FILE names a PEM file, that file is trusted INSTEAD of the
// system authorities (concatenate the system bundle into it to trust both).
// Tests use it to trust their own test CA and nothing else.
//
// Error texts never contain the request's URL (webhook URLs hold tokens).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nimbuswatch::net {

inline constexpr const char* kCaFileVariable = "NIMBUSWATCH_CA_FILE";
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kSystemCaDirectory = "/etc/ssl/certs";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // "GET", "POST", "PUT", ...
    std::string url;             // http:// or https:// only
    Headers headers;
    std::string body;  // sent with a Content-Length when not empty or method is not GET
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest wait for any data from the server once connected; the transfer
    // is abandoned when nothing arrives for this long.
    std::chrono::milliseconds read_timeout{10'000};
    bool follow_redirects = true;
    long max_redirects = 10;
    // Send the path exactly as written ("/a/../b" stays), instead of
    // resolving "." and ".." segments first.
    bool path_as_is = false;
    // Responses longer than this are abandoned (0: no limit). For downloads
    // it limits the file size.
    std::uint64_t max_body_bytes = 64ull * 1024 * 1024;
};

// Why a request got no HTTP answer.
enum class HttpFailure {
    none,          // an answer arrived (any status)
    invalid_url,   // malformed address or a scheme other than http/https
    resolve,       // host name not found
    connect,       // connection refused, unreachable, or connect time-out
    tls,           // TLS handshake failed or the certificate was not trusted
    read_timeout,  // connected, then the server went silent
    too_large,     // body over max_body_bytes
    aborted,       // the progress callback asked to stop
    io,            // local file error (downloads)
    other,         // any other transfer error
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::none;
    std::string error;   // readable failure text without the URL; empty on an answer
    long status = 0;     // final status after redirects
    std::string reason;  // reason phrase of the final status line ("Not Found")
    Headers headers;     // headers of the final answer, names as sent
    std::string body;    // not filled by download_to_file

    bool answered() const { return failure == HttpFailure::none; }
    bool ok() const { return answered() && status >= 200 && status < 300; }
    // Transport failures before any byte of an answer: name resolution,
    // connection and TLS.
    bool connect_failed() const {
        return failure == HttpFailure::resolve || failure == HttpFailure::connect ||
               failure == HttpFailure::tls;
    }
    // First header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
};

// Bytes received so far and the expected total (0 when unknown). Return
// false to abandon the transfer.
using ProgressCallback = std::function<bool(std::uint64_t received, std::uint64_t total)>;

HttpResponse perform(const HttpRequest& request);

// How download_to_file treats files already there.
enum class DownloadCreate {
    replace,    // an old ".part" file and an old target are replaced
    exclusive,  // neither may exist: the ".part" file is created exclusively
                // (O_EXCL) and the finished file is linked into place without
                // replacing anything (an io failure otherwise)
};

// Streams a 2xx answer's body into `target` (through "<target>.part", renamed
// when complete). On any failure or a non-2xx status nothing is left at
// `target` or at the ".part" file and `target` is untouched.
HttpResponse download_to_file(const HttpRequest& request, const std::filesystem::path& target,
                              const ProgressCallback& progress = {},
                              DownloadCreate create = DownloadCreate::replace);

// The CA file in force for the next request (NIMBUSWATCH_CA_FILE or the system bundle).
std::string ca_file();

// Standard reason phrase of a status code ("" when unknown); used when the
// server sends none (HTTP/2).
std::string standard_reason(long status);

}  // namespace nimbuswatch::net
