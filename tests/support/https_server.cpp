#include "support/https_server.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/test_ca.h"

namespace nimbuswatch::test {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The sink script: under the source tree named by NIMBUSWATCH_TEST_SOURCE_DIR
// (set by ctest), else beside this file's own source folder.
std::filesystem::path sink_script() {
    const auto from_env = source_dir() / "tests" / "tools" / "https_sink.py";
    if (std::filesystem::exists(from_env)) {
        return from_env;
    }
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "https_sink.py";
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return {};
}

HttpsServer::HttpsServer() {
    const auto d = dir_.path();
    make_test_certificates(d);

    const auto out = d / "out";
    std::filesystem::create_directories(out / "static");
    ChildOptions sink_options;
    sink_options.args = {sink_script().string(), (d / "server.pem").string(),
                         (d / "server.key").string(), out.string(), "0"};
    sink_ = std::make_unique<ChildProcess>("/usr/bin/python3", std::move(sink_options));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(out / "port")) {
        if (sink_->wait(std::chrono::milliseconds(0))) {
            const std::string log = sink_->err();
            sink_.reset();
            throw std::runtime_error("https_sink.py ended at start: " + log);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("https_sink.py did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = std::stoi(read_file(out / "port"));
}

HttpsServer::~HttpsServer() {
    stop();
}

void HttpsServer::stop() {
    if (!sink_) {
        return;
    }
    sink_->send_signal(SIGTERM);
    if (!sink_->wait(std::chrono::seconds(3))) {
        sink_->kill_now();  // and the destructor reaps it
    }
    sink_.reset();
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::enqueue_response(int status, const std::map<std::string, std::string>& headers,
                                   const std::string& body, double delay_seconds) {
    nlohmann::json reply = {
        {"status", status}, {"headers", headers}, {"body", body}, {"delay", delay_seconds}};
    const auto queue = dir_.path() / "out" / "queue";
    std::filesystem::create_directories(queue);
    char name[32];
    std::snprintf(name, sizeof name, "%06d.json", queued_++);
    const auto tmp = queue / (std::string(".") + name);
    write_file(tmp, reply.dump());
    std::filesystem::rename(tmp, queue / name);
}

void HttpsServer::enqueue(const QueuedResponse& response) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    const std::string& in = response.body;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            b64 += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
        }
    }
    nlohmann::json reply = {{"status", response.status},
                            {"headers", response.headers},
                            {"body_b64", b64},
                            {"delay", response.delay_seconds},
                            {"no_length", response.no_length}};
    if (response.drop_after) {
        reply["drop_after"] = *response.drop_after;
    }
    const auto queue = dir_.path() / "out" / "queue";
    std::filesystem::create_directories(queue);
    char name[32];
    std::snprintf(name, sizeof name, "%06d.json", queued_++);
    const auto tmp = queue / (std::string(".") + name);
    write_file(tmp, reply.dump());
    std::filesystem::rename(tmp, queue / name);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    const auto dir = dir_.path() / "out" / "requests";
    std::vector<std::filesystem::path> metas;
    if (std::filesystem::exists(dir)) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() == ".meta") {
                metas.push_back(entry.path());
            }
        }
    }
    std::sort(metas.begin(), metas.end());
    std::vector<RecordedRequest> result;
    for (const auto& meta_path : metas) {
        const auto meta = nlohmann::json::parse(read_file(meta_path));
        RecordedRequest r;
        r.method = meta.at("method").get<std::string>();
        r.path = meta.at("path").get<std::string>();
        for (const auto& h : meta.at("headers")) {
            r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        }
        r.status = meta.at("status").get<int>();
        auto body_path = meta_path;
        body_path.replace_extension(".body");
        r.body = read_file(body_path);
        result.push_back(std::move(r));
    }
    return result;
}

}  // namespace nimbuswatch::test
