// The update checker against a local HTTPS server with its own test CA: the
// manifest, version comparison, verified downloads and the installer start.

#include "update/update_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace nimbuswatch::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpsServer;
using test::QueuedResponse;
using test::TempDir;
using ::testing::HasSubstr;

using test::ScopedEnv;

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string out;
    for (unsigned char b : digest) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Records what the checker asks the system to start.
class FakeShell final : public DesktopShell {
  public:
    explicit FakeShell(DesktopSystem system) : system_(system) {}
    DesktopSystem system() const override { return system_; }
    void start_detached(const std::vector<std::string>& argv) override {
        started.push_back(argv);
        if (fail_start) {
            throw std::runtime_error("no such program");
        }
    }
    std::intptr_t shell_execute(const std::string& verb, const fs::path& file,
                                const std::string& parameters) override {
        executed.push_back({verb, file.string(), parameters});
        const std::intptr_t result = results.empty() ? 42 : results.front();
        if (!results.empty()) {
            results.erase(results.begin());
        }
        return result;
    }

    DesktopSystem system_;
    bool fail_start = false;
    std::vector<std::intptr_t> results;
    std::vector<std::vector<std::string>> started;
    std::vector<std::vector<std::string>> executed;
};

// A checker pointed at a fresh server that trusts only that server's CA,
// with the system's temporary directory inside a test directory.
class UpdateCheckerTest : public ::testing::Test {
  protected:
    HttpsServer server;
    ScopedEnv ca{net::kCaFileVariable, server.ca_file().string()};
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    FakeShell shell{DesktopSystem::other};

    UpdateChecker checker(const std::string& current = "1.2.0") {
        return UpdateChecker(current, server.url("/update.json"), shell);
    }

    void serve_manifest(const json& manifest, const std::string& prefix = "") {
        server.enqueue_response(200, {{"Content-Type", "application/json"}},
                                prefix + manifest.dump());
    }

    // A manifest whose installer entry is `entry` (download_base_url on the
    // server's /dl/).
    json manifest_with(const json& entry, const std::string& version = "9.0.0") {
        return json{{"version", version},
                    {"changelog", {"First", "Second"}},
                    {"download_base_url", server.url("/dl/")},
                    {"files", {{"installer", entry}}}};
    }

    // Download directories left in the temporary directory.
    int download_directories() const {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            count += entry.path().filename().string().rfind("nimbuswatch-update-", 0) == 0;
        }
        return count;
    }
};

TEST(UpdateVersions, CompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},       {"1.2.1", "1.2.0", 1},
        {"2.0.0-rc1", "2.0.0", 0}, {"1.10.0", "1.9.9", 1},
        {"1.0.0", "1.0.1", -1},    {" 1 . 2 ", "1.2", 0},
        {"007.1", "7.1", 0},       {"99999999999999999999999.0", "99999999999999999999998.9", 1},
        {"dev", "0", 0},           {"0.0.1", "dev", 1},
        {"v1.0", "0.0.1", -1},     {"1..2", "0", 0},
        {"2a", "1", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(UpdateChecker::_compare_versions(c.a, c.b), c.expected);
        EXPECT_EQ(UpdateChecker::_compare_versions(c.b, c.a), -c.expected);
    }
}

TEST(UpdateVersions, UnparsableVersionWarnsAndCountsAsZero) {
    ::testing::internal::CaptureStdout();
    bool ok = true;
    EXPECT_EQ(UpdateChecker::parse_version("v1.2-beta", &ok), std::vector<std::string>{"0"});
    EXPECT_FALSE(ok);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("Warning: Could not parse version 'v1.2'\n"));
}

TEST(UpdateDefaults, DefaultAddressIsAnHttpsManifest) {
    const std::string url = UpdateChecker::DEFAULT_UPDATE_URL;
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 12), "/update.json") << url;
    EXPECT_EQ(UpdateChecker("1.0.0").update_url(), url);
    EXPECT_EQ(UpdateChecker("1.0.0", "").update_url(), url);
    EXPECT_TRUE(UpdateChecker("1.0.0").get_changelog().empty());
}

TEST_F(UpdateCheckerTest, ManifestVersionsDecideWhetherAnUpdateIsOffered) {
    struct Case {
        const char* name;
        std::optional<std::string> latest;  // none: no "version" key
        const char* current;
        bool bom;
        bool available;
    };
    const Case cases[] = {
        {"same version, shorter", "1.2", "1.2.0", false, false},
        {"newer patch", "1.2.1", "1.2.0", false, true},
        {"newer patch behind a byte-order mark", "1.2.1", "1.2.0", true, true},
        {"release candidate of the same", "2.0.0-rc1", "2.0.0", false, false},
        {"running a dev build", "0.0.1", "dev", false, true},
        {"no version in the manifest", std::nullopt, "1.2.0", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json manifest = {{"changelog", {"Fixed a thing"}}};
        if (c.latest) {
            manifest["version"] = *c.latest;
        }
        serve_manifest(manifest, c.bom ? "\xEF\xBB\xBF" : "");
        UpdateChecker update = checker(c.current);
        ::testing::internal::CaptureStdout();
        const CheckResult result = update.check_for_updates();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(result.failed()) << result.error;
        EXPECT_EQ(result.available, c.available);
        EXPECT_EQ(update.get_changelog(), std::vector<std::string>{"Fixed a thing"});
        const std::string latest = c.latest.value_or("0.0.0");
        EXPECT_THAT(out, HasSubstr("Version check: Current=" + std::string(c.current) +
                                   ", Latest=" + latest + ", Comparison="));
        EXPECT_THAT(
            out,
            HasSubstr(c.available ? "Update available: " + std::string(c.current) + " -> " + latest
                                  : "Already on latest version: " + std::string(c.current)));
        if (std::string(c.current) == "dev") {
            EXPECT_THAT(out, HasSubstr("Warning: Could not parse version 'dev'"));
        }
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, "/update.json");
    EXPECT_EQ(requests.back().header("User-Agent"), "Nimbuswatch/1.2.0");
}

TEST_F(UpdateCheckerTest, FailedChecksAreReportedAsFailedNotAsLatest) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* reason;
    };
    const Case cases[] = {
        {"not found", 404, "", "HTTP 404"},
        {"not JSON", 200, "{\"version\": ", "parse"},
        {"not an object", 200, "[\"1.0\"]", "not a JSON object"},
        {"numeric version", 200, R"({"version": 2})", "\"version\" is not a text"},
        {"changelog not a list", 200, R"({"version": "2.0", "changelog": "x"})",
         "\"changelog\" is not a list"},
        {"changelog of numbers", 200, R"({"changelog": [1]})", "\"changelog\" holds"},
        {"files not an object", 200, R"({"files": []})", "\"files\" is not an object"},
        {"bad UTF-8", 200, "{\"version\": \"1.\xff\"}", "parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedResponse answer;
        answer.status = c.status;
        answer.body = c.body;
        server.enqueue(answer);
        UpdateChecker update = checker();
        ::testing::internal::CaptureStdout();
        const CheckResult result = update.check_for_updates();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.failed());
        EXPECT_FALSE(result.available);
        EXPECT_THAT(result.error, HasSubstr(c.reason));
        EXPECT_THAT(out, HasSubstr("Update check failed: "));
        EXPECT_THAT(out, ::testing::Not(HasSubstr("latest version")));
    }

    HttpsServer other;  // a CA we do not trust
    UpdateChecker untrusted("1.0.0", other.url("/update.json"), shell);
    EXPECT_TRUE(untrusted.check_for_updates().failed());
    EXPECT_TRUE(other.requests().empty());
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/update.json";
    const CheckResult http = UpdateChecker("1.0.0", plain, shell).check_for_updates();
    EXPECT_TRUE(http.failed());
    EXPECT_THAT(http.error, HasSubstr("HTTPS"));
}

TEST_F(UpdateCheckerTest, DownloadReportsProgressAgainstTheBestKnownTotal) {
    const std::string payload(200'000, 'x');
    struct Case {
        const char* name;
        bool no_length;
        std::optional<std::uint64_t> size;
        std::uint64_t expected_total;
    };
    const Case cases[] = {
        {"Content-Length", false, 1, payload.size()},
        {"size from the manifest", true, 5'000'000, 5'000'000},
        {"nothing known", true, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json entry = {{"filename", "Setup.bin"}, {"sha256", sha256_hex(payload)}};
        if (c.size) {
            entry["size"] = *c.size;
        }
        serve_manifest(manifest_with(entry));
        QueuedResponse file;
        file.body = payload;
        file.no_length = c.no_length;
        server.enqueue(file);

        UpdateChecker update = checker();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        const auto path = update.download_update(
            "installer",
            [&](std::uint64_t got, std::uint64_t total) { calls.emplace_back(got, total); });
        ASSERT_TRUE(path) << update.last_error();
        EXPECT_EQ(test::read_file(*path), payload);
        EXPECT_EQ(path->filename(), "Setup.bin");
        EXPECT_EQ(path->parent_path().parent_path(), tmp.path());
        struct stat info {};
        ASSERT_EQ(::stat(path->parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_FALSE(calls.empty());
        EXPECT_GT(calls.front().first, 0u);
        EXPECT_EQ(calls.back().first, payload.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, c.expected_total);
            if (i > 0) {
                EXPECT_GT(calls[i].first, calls[i - 1].first);
            }
        }
    }
}

TEST_F(UpdateCheckerTest, DigestDecidesWhetherTheFileIsKept) {
    const std::string payload = "installer bytes\n";
    struct Case {
        const char* name;
        std::string digest;
        bool kept;
    };
    const Case cases[] = {
        {"digest in capitals", upper(sha256_hex(payload)), true},
        {"wrong digest", sha256_hex("something else"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_manifest(manifest_with({{"filename", "Setup.exe"}, {"sha256", c.digest}}));
        QueuedResponse file;
        file.body = payload;
        server.enqueue(file);
        UpdateChecker update = checker();
        ::testing::internal::CaptureStdout();
        const auto path = update.download_update();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(path.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(test::read_file(*path), payload);
            fs::remove_all(path->parent_path());
        } else {
            EXPECT_THAT(out, HasSubstr("Hash mismatch! Expected: " + c.digest +
                                       ", Got: " + sha256_hex(payload)));
            EXPECT_FALSE(update.install_update(tmp.path() / "Setup.exe"));
        }
        EXPECT_EQ(download_directories(), 0);
    }
    EXPECT_TRUE(shell.started.empty());
}

TEST_F(UpdateCheckerTest, EntryWithoutDigestDownloadsNothing) {
    for (const json& digest : {json(nullptr), json("")}) {
        SCOPED_TRACE(digest.dump());
        json entry = {{"filename", "Setup.exe"}};
        if (!digest.is_null()) {
            entry["sha256"] = digest;
        }
        serve_manifest(manifest_with(entry));
        UpdateChecker update = checker();
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(update.download_update());
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("no SHA-256"));
    }
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path, "/update.json");  // the file itself was never asked for
    }
    EXPECT_EQ(download_directories(), 0);
}

TEST_F(UpdateCheckerTest, OnlyTheFinalNameComponentIsUsedLocally) {
    const std::string payload = "#!/bin/sh\n";
    serve_manifest(
        manifest_with({{"filename", "../x/Setup.exe"}, {"sha256", sha256_hex(payload)}}));
    QueuedResponse file;
    file.body = payload;
    server.enqueue(file);
    UpdateChecker update = checker();
    const auto path = update.download_update();
    ASSERT_TRUE(path) << update.last_error();
    EXPECT_EQ(path->filename(), "Setup.exe");
    EXPECT_EQ(path->parent_path().parent_path(), tmp.path());
    EXPECT_EQ(server.requests().back().path, "/dl/../x/Setup.exe");

    for (const char* bad : {"..", "x/.", "dir/", "a\\..", ""}) {
        SCOPED_TRACE(bad);
        serve_manifest(manifest_with({{"filename", bad}, {"sha256", sha256_hex(payload)}}));
        UpdateChecker other = checker();
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(other.download_update());
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Download failed: "));
    }
}

TEST_F(UpdateCheckerTest, FailedDownloadsLeaveNothingAndSayWhy) {
    const std::string payload(100'000, 'y');
    struct Case {
        const char* name;
        QueuedResponse answer;
        const char* reason;
    };
    QueuedResponse not_found;
    not_found.status = 404;
    QueuedResponse dropped;
    dropped.body = payload;
    dropped.drop_after = 1000;
    const Case cases[] = {
        {"HTTP 404", not_found, "HTTP 404"},
        {"connection dropped", dropped, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_manifest(manifest_with({{"filename", "Setup.exe"}, {"sha256", sha256_hex(payload)}}));
        server.enqueue(c.answer);
        UpdateChecker update = checker();
        ::testing::internal::CaptureStdout();
        const auto path = update.download_update();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(path);
        EXPECT_THAT(out, HasSubstr(std::string("Download failed: ") + c.reason));
        EXPECT_EQ(download_directories(), 0);
    }
}

TEST_F(UpdateCheckerTest, WrongShapedEntriesFailTheDownloadWithoutThrowing) {
    const json entries[] = {
        json("Setup.exe"),
        json{{"filename", 5}, {"sha256", "ab"}},
        json{{"filename", "Setup.exe"}, {"sha256", 12}},
        json{{"filename", "Setup.exe"}, {"sha256", "ab"}, {"size", "big"}},
        json{{"filename", "Setup.exe"}, {"sha256", "ab"}, {"size", -1}},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.dump());
        serve_manifest(manifest_with(entry));
        UpdateChecker update = checker();
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(update.download_update());
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Download failed: "));
    }
    serve_manifest(manifest_with({{"filename", "Setup.exe"}, {"sha256", "ab"}}));
    UpdateChecker update = checker();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(update.download_update("portable"));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("No portable file in update manifest"));
    EXPECT_EQ(download_directories(), 0);
}

TEST_F(UpdateCheckerTest, StoredManifestIsReusedAndAStopCancels) {
    const std::string payload = "abc";
    // The check finds nothing newer; the download still takes the stored
    // manifest's file without asking for the manifest again.
    serve_manifest(
        manifest_with({{"filename", "Setup.exe"}, {"sha256", sha256_hex(payload)}}, "1.2.0"));
    UpdateChecker update = checker();
    ASSERT_FALSE(update.check_for_updates().available);
    QueuedResponse file;
    file.body = payload;
    server.enqueue(file);
    EXPECT_TRUE(update.download_update());
    EXPECT_EQ(server.requests().size(), 2u);

    std::stop_source stop;
    stop.request_stop();
    server.enqueue(file);
    EXPECT_FALSE(update.download_update("installer", {}, stop.get_token()));
    EXPECT_THAT(update.last_error(), HasSubstr("cancelled"));
}

TEST_F(UpdateCheckerTest, InstallStartsOnlyTheVerifiedFile) {
    const std::string payload = "#!/bin/sh\nexit 0\n";
    serve_manifest(manifest_with({{"filename", "Setup.sh"}, {"sha256", sha256_hex(payload)}}));
    QueuedResponse file;
    file.body = payload;
    server.enqueue(file);
    UpdateChecker update = checker();
    const auto path = update.download_update();
    ASSERT_TRUE(path);

    const fs::path elsewhere = tmp.path() / "other.sh";
    test::write_file(elsewhere, payload);
    EXPECT_FALSE(update.install_update(elsewhere));
    EXPECT_TRUE(shell.started.empty());

    test::write_file(*path, payload + "# changed\n");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(update.install_update(*path));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("Failed to launch installer: the file changed"));
    EXPECT_TRUE(shell.started.empty());

    test::write_file(*path, payload);
    EXPECT_TRUE(update.install_update(*path));
    ASSERT_EQ(shell.started.size(), 1u);
    EXPECT_EQ(shell.started[0], std::vector<std::string>{path->string()});
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(UpdateCheckerTest, WindowsAsksTheShellAndReportsTheRealResult) {
    const std::string payload = "MZ";
    struct Case {
        const char* name;
        std::vector<std::intptr_t> results;
        bool launched;
        std::size_t executions;
    };
    const Case cases[] = {
        {"elevated start", {42}, true, 1},
        {"fallback opens it", {5, 42}, true, 2},
        {"both fail", {5, 2}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell windows(DesktopSystem::windows);
        windows.results = c.results;
        serve_manifest(manifest_with({{"filename", "Setup.exe"}, {"sha256", sha256_hex(payload)}}));
        QueuedResponse file;
        file.body = payload;
        server.enqueue(file);
        UpdateChecker update("1.2.0", server.url("/update.json"), windows);
        const auto path = update.download_update();
        ASSERT_TRUE(path);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(update.install_update(*path), c.launched);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(windows.executed.size(), c.executions);
        EXPECT_EQ(windows.executed[0],
                  (std::vector<std::string>{"runas", path->string(),
                                            "/SILENT /NORESTART /CLOSEAPPLICATIONS"}));
        if (c.executions > 1) {
            EXPECT_THAT(out, HasSubstr("ShellExecuteW failed with code: 5"));
            EXPECT_EQ(windows.executed[1], (std::vector<std::string>{"", path->string(), ""}));
        }
        if (!c.launched) {
            EXPECT_THAT(out, HasSubstr("Failed to launch installer: "));
            ASSERT_EQ(windows.started.size(), 1u);  // the folder is shown instead
            EXPECT_EQ(windows.started[0],
                      (std::vector<std::string>{"explorer", "/select,", path->string()}));
        } else {
            EXPECT_TRUE(windows.started.empty());
        }
    }
}

TEST_F(UpdateCheckerTest, DownloadFolderOpensWithEachSystemsTool) {
    const fs::path file = "/tmp/dir/Setup.exe";
    const std::pair<DesktopSystem, std::vector<std::string>> cases[] = {
        {DesktopSystem::windows, {"explorer", "/select,", file.string()}},
        {DesktopSystem::macos, {"open", "-R", file.string()}},
        {DesktopSystem::other, {"xdg-open", "/tmp/dir"}},
    };
    for (const auto& [system, argv] : cases) {
        FakeShell fake(system);
        UpdateChecker("1.0.0", "", fake).open_download_folder(file);
        ASSERT_EQ(fake.started.size(), 1u);
        EXPECT_EQ(fake.started[0], argv);
    }
    FakeShell failing(DesktopSystem::other);
    failing.fail_start = true;
    ::testing::internal::CaptureStdout();
    UpdateChecker("1.0.0", "", failing).open_download_folder(file);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("Failed to open folder: no such program"));
}

// The real system shell: the downloaded script runs by itself, without
// arguments, once its digest matched, and outlives the call.
TEST_F(UpdateCheckerTest, VerifiedInstallerScriptReallyStarts) {
    const fs::path marker = tmp.path() / "installer-ran";
    const std::string payload = "#!/bin/sh\necho \"$#\" > '" + marker.string() + ".tmp'\nmv '" +
                                marker.string() + ".tmp' '" + marker.string() + "'\n";
    serve_manifest(manifest_with({{"filename", "setup.sh"}, {"sha256", sha256_hex(payload)}}));
    QueuedResponse file;
    file.body = payload;
    server.enqueue(file);
    UpdateChecker update("1.2.0", server.url("/update.json"));
    const auto path = update.download_update();
    ASSERT_TRUE(path);
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_TRUE(update.install_update(*path)) << update.last_error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(test::read_file(marker), "0\n");  // no arguments
}

}  // namespace
}  // namespace nimbuswatch::update
