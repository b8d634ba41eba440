#include "support/https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nimbuswatch::test {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const auto& kv) { return kv.first == name; });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& t : texts) {
        result.push_back(t.data());
    }
    result.push_back(nullptr);
    return result;
}

pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& extra_env,
            const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(extra_env);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env);
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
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

int run_program(const std::vector<std::string>& argv,
                const std::vector<std::pair<std::string, std::string>>& extra_env,
                const std::filesystem::path& stdout_file,
                const std::filesystem::path& stderr_file) {
    const pid_t pid = spawn(argv, extra_env, stdout_file, stderr_file);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpsServer::HttpsServer() {
    const auto d = dir_.path();
    const auto openssl = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (run_program(argv, {}, d / "openssl.out", d / "openssl.err") != 0) {
            throw std::runtime_error("openssl failed: " + read_file(d / "openssl.err"));
        }
    };
    write_file(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "30",
             "-subj", "/CN=Nimbuswatch Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj",
             "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
             "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
             (d / "server.pem").string(), "-days", "30", "-extfile", (d / "ext.cnf").string()});

    const auto out = d / "out";
    std::filesystem::create_directories(out / "static");
    pid_ = spawn({"/usr/bin/python3", sink_script().string(), (d / "server.pem").string(),
                  (d / "server.key").string(), out.string(), "0"},
                 {}, d / "sink.out", d / "sink.log");
    if (pid_ < 0) {
        throw std::runtime_error("cannot start tests/tools/https_sink.py");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(out / "port")) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("https_sink.py ended at start: " + read_file(d / "sink.log"));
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
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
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
