// The update checker against a local HTTPS server with its own test CA: the
// signed manifest, version comparison, verified downloads, the installer
// start, builds without updates and package builds.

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
#include "support/child_process.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"
#include "update/package_hint.h"
#include "update/release_key.h"

namespace nimbuswatch::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpsServer;
using test::QueuedResponse;
using test::SigningKey;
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
// with a release key made for the test and the system's temporary directory
// inside a test directory.
class UpdateCheckerTest : public ::testing::Test {
  protected:
    HttpsServer server;
    ScopedEnv ca{net::kCaFileVariable, server.ca_file().string()};
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    FakeShell shell{DesktopSystem::other};
    SigningKey release_key;

    UpdateSource source(const std::string& path = "/update.json") const {
        UpdateSource s;
        s.manifest_url = server.url(path);
        s.public_key = release_key.public_key();
        s.deb_architecture = "amd64";
        return s;
    }

    UpdateChecker checker(const std::string& current = "1.2.0") {
        return UpdateChecker(current, source(), shell);
    }

    // The manifest's bytes, then the answer for update.json.sig: by default
    // the release key's signature of exactly those bytes.
    void serve_signed(const std::string& body, std::optional<QueuedResponse> signature = {}) {
        QueuedResponse manifest;
        manifest.headers = {{"Content-Type", "application/json"}};
        manifest.body = body;
        server.enqueue(manifest);
        if (!signature) {
            signature = QueuedResponse{};
            signature->body = release_key.sign(body);
        }
        server.enqueue(*signature);
    }

    void serve_manifest(const json& manifest, const std::string& prefix = "") {
        serve_signed(prefix + manifest.dump());
    }

    int requests_to(const std::string& prefix) const {
        int n = 0;
        for (const auto& r : server.requests()) {
            n += r.path.rfind(prefix, 0) == 0;
        }
        return n;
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

TEST(UpdateDefaults, StockBuildOffersNoUpdates) {
    if (UpdateSource::from_build().configured()) {
        GTEST_SKIP() << "this build was configured with an update address and release key";
    }
    ::testing::internal::CaptureStdout();
    UpdateChecker stock("1.0.0");
    const CheckResult result = stock.check_for_updates();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Updates are not configured for this build\n");
    EXPECT_TRUE(result.not_configured);
    EXPECT_TRUE(result.failed());
    EXPECT_EQ(result.error, kUpdatesNotConfigured);
    EXPECT_TRUE(stock.get_changelog().empty());
}

TEST_F(UpdateCheckerTest, WithoutAddressOrUsableKeyNothingIsAsked) {
    UpdateSource no_url = source();
    no_url.manifest_url.clear();
    UpdateSource no_key = source();
    no_key.public_key.clear();
    UpdateSource bad_key = source();
    bad_key.public_key = "MCowBQYDK2VwAyEA";
    UpdateSource x25519_key = source();  // a valid key, but for key exchange
    x25519_key.public_key = "MCowBQYDK2VuAyEA0Cx+RCYhKoODOpV5X3b7yOyKdGTH+EWbVLKHBuJL9nI=";
    for (const UpdateSource& s : {no_url, no_key, bad_key, x25519_key}) {
        SCOPED_TRACE(s.manifest_url + " / " + s.public_key);
        UpdateChecker update("1.2.0", s, shell);
        ::testing::internal::CaptureStdout();
        const CheckResult result = update.check_for_updates();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Updates are not configured for this build\n");
        EXPECT_TRUE(result.not_configured);
        EXPECT_FALSE(update.download_update());
    }
    EXPECT_TRUE(server.requests().empty());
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
    ASSERT_EQ(requests.size(), 2 * std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].path, i % 2 == 0 ? "/update.json" : "/update.json.sig");
    }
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
        if (c.status == 200) {
            serve_signed(c.body);  // signed, so that the manifest itself is judged
        } else {
            server.enqueue_response(c.status, {}, c.body);
        }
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
    UpdateSource untrusted_source = source();
    untrusted_source.manifest_url = other.url("/update.json");
    UpdateChecker untrusted("1.0.0", untrusted_source, shell);
    EXPECT_TRUE(untrusted.check_for_updates().failed());
    EXPECT_TRUE(other.requests().empty());
    UpdateSource plain = source();
    plain.manifest_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/update.json";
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
    EXPECT_EQ(requests_to("/dl/"), 0);  // the file itself was never asked for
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
    // The download takes the stored manifest's file without asking for the
    // manifest again.
    serve_manifest(manifest_with({{"filename", "Setup.exe"}, {"sha256", sha256_hex(payload)}}));
    UpdateChecker update = checker();
    ASSERT_TRUE(update.check_for_updates().available);
    QueuedResponse file;
    file.body = payload;
    server.enqueue(file);
    EXPECT_TRUE(update.download_update());
    EXPECT_EQ(requests_to("/update.json"), 2);  // the manifest and its signature, once
    EXPECT_EQ(requests_to("/dl/"), 1);

    std::stop_source stop;
    stop.request_stop();
    server.enqueue(file);
    EXPECT_FALSE(update.download_update("installer", {}, stop.get_token()));
    EXPECT_THAT(update.last_error(), HasSubstr("cancelled"));
}

// Each way a manifest can fail to be the release's own is refused with its
// reason, and nothing of it is used: no "latest", no stored manifest, no
// download.
TEST_F(UpdateCheckerTest, ManifestWithoutTheReleaseKeysSignatureIsRefused) {
    const std::string payload = "installer bytes\n";
    const std::string body =
        manifest_with({{"filename", "Setup.exe"}, {"sha256", sha256_hex(payload)}}).dump();
    const SigningKey other_key;
    std::string changed = body;
    changed[changed.find("9.0.0")] = '8';  // one byte: 8.0.0, still newer

    QueuedResponse missing;
    missing.status = 404;
    QueuedResponse gone;
    gone.status = 410;
    QueuedResponse foreign;
    foreign.body = other_key.sign(body);
    QueuedResponse of_original;
    of_original.body = release_key.sign(body);
    QueuedResponse truncated;
    truncated.body = release_key.sign(body).substr(0, 80) + "\n";
    QueuedResponse not_base64;
    not_base64.body = std::string(86, '*') + "==";
    QueuedResponse raw_bytes;  // the signature itself, not its base64 text
    raw_bytes.body = std::string(64, '\x01');
    QueuedResponse huge;
    huge.body = std::string(10'000, 'A');
    QueuedResponse empty;
    struct Case {
        const char* name;
        std::string manifest;
        QueuedResponse signature;
        const char* reason;  // the line printed before the refusal
    };
    const Case cases[] = {
        {"no signature", body, missing, "update.json.sig: HTTP 404"},
        {"signature withdrawn", body, gone, "update.json.sig: HTTP 410"},
        {"signature of another key", body, foreign, "does not match the manifest"},
        {"one changed byte in the manifest", changed, of_original, "does not match the manifest"},
        {"signature cut short", body, truncated, "not base64 of 64 bytes"},
        {"signature not base64", body, not_base64, "not base64 of 64 bytes"},
        {"raw signature bytes", body, raw_bytes, "not base64 of 64 bytes"},
        {"empty signature", body, empty, "not base64 of 64 bytes"},
        {"oversized signature", body, huge, "longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateChecker update = checker();
        for (int attempt = 0; attempt < 2; ++attempt) {  // the check, then the download's own
            serve_signed(c.manifest, c.signature);
        }
        ::testing::internal::CaptureStdout();
        const CheckResult result = update.check_for_updates();
        const auto path = update.download_update();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.failed());
        EXPECT_FALSE(result.available);
        EXPECT_FALSE(result.not_configured);
        EXPECT_EQ(result.error, kNotSigned);
        EXPECT_THAT(out, HasSubstr("Update signature refused: "));
        EXPECT_THAT(out, HasSubstr(c.reason));
        EXPECT_THAT(out, HasSubstr("Update check failed: the update information is not signed "
                                   "by the Nimbuswatch release key\n"));
        EXPECT_THAT(out, ::testing::Not(HasSubstr("Version check:")));
        EXPECT_FALSE(update.latest_info());
        EXPECT_FALSE(path);
    }
    EXPECT_EQ(requests_to("/dl/"), 0);
    EXPECT_EQ(download_directories(), 0);

    // A signature the server cannot hand out is a failed check with its
    // reason, not a refusal of the manifest.
    serve_signed(body, QueuedResponse{500, {}, "down", 0.0, false, std::nullopt});
    UpdateChecker update = checker();
    const CheckResult failed = update.check_for_updates();
    EXPECT_TRUE(failed.failed());
    EXPECT_THAT(failed.error, HasSubstr("update.json.sig: HTTP 500"));
}

// A signed manifest is judged like any other: the signature covers the bytes
// as served (a byte-order mark included), and a version that is not newer is
// no update and is not downloaded (no rollback). A download whose digest
// differs from the signed one: DigestDecidesWhetherTheFileIsKept.
TEST_F(UpdateCheckerTest, SignedManifestStillNeedsANewerVersionAndTheSignedDigest) {
    const std::string payload = "installer bytes\n";
    const json entry = {{"filename", "Setup.exe"}, {"sha256", sha256_hex(payload)}};
    struct Case {
        const char* name;
        std::string current;
        std::string prefix;
        bool available;
        const char* download;  // "" when the download is kept
    };
    const Case cases[] = {
        {"newer, behind a byte-order mark", "1.2.0", "\xEF\xBB\xBF", true, ""},
        {"older version", "9.1.0", "", false, "No newer version to download"},
        {"same version", "9.0.0", "", false, "No newer version to download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_manifest(manifest_with(entry), c.prefix);
        UpdateChecker update = checker(c.current);
        ::testing::internal::CaptureStdout();
        const CheckResult result = update.check_for_updates();
        ASSERT_FALSE(result.failed()) << result.error;
        EXPECT_EQ(result.available, c.available);
        const int before = requests_to("/dl/");
        if (c.available) {
            QueuedResponse file;
            file.body = payload;
            server.enqueue(file);
        }
        const auto path = update.download_update();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(requests_to("/dl/"), before + (c.available ? 1 : 0));
        if (*c.download == '\0') {
            ASSERT_TRUE(path) << update.last_error();
            EXPECT_EQ(test::read_file(*path), payload);
            fs::remove_all(path->parent_path());
        } else {
            EXPECT_FALSE(path);
            EXPECT_THAT(out, HasSubstr(c.download));
            if (!c.available) {
                EXPECT_THAT(out, HasSubstr("Already on latest version: " + c.current));
            }
        }
    }
    EXPECT_EQ(download_directories(), 0);
    EXPECT_TRUE(shell.started.empty());
}

// The release step as a maintainer runs it: scripts/sign-update.sh signs
// with a private key kept outside the source tree, and the checker accepts
// exactly that file pair.
TEST_F(UpdateCheckerTest, SigningScriptMakesASignatureTheCheckerAccepts) {
    const fs::path key = tmp / "release.pem";
    release_key.write_private_pem(key);
    const std::string body = manifest_with({{"filename", "Setup.exe"}, {"sha256", "ab"}}).dump(2);
    test::write_file(tmp / "update.json", body);
    const fs::path script = test::source_dir() / "scripts" / "sign-update.sh";
    const auto run = [&](std::vector<std::string> args) {
        test::ChildOptions options;
        options.args = std::move(args);
        options.args.insert(options.args.begin(), script.string());
        return test::run_program("/bin/bash", options);
    };

    const test::RunResult signed_run = run({"sign", key.string(), (tmp / "update.json").string()});
    ASSERT_EQ(signed_run.status.exit_code, 0) << signed_run.err;
    const std::string signature = test::read_file(tmp / "update.json.sig");
    EXPECT_EQ(signature.size(), 89u) << signature;  // 88 base64 characters and a line feed
    const test::RunResult shown = run({"public-key", key.string()});
    EXPECT_EQ(shown.out, release_key.public_key() + "\n");

    QueuedResponse sig;
    sig.body = signature;
    serve_signed(body, sig);
    UpdateChecker update = checker();
    const CheckResult result = update.check_for_updates();
    EXPECT_FALSE(result.failed()) << result.error;
    EXPECT_TRUE(result.available);

    // A key inside the source tree is refused before anything is signed.
    const test::RunResult refused = run(
        {"sign", (test::source_dir() / "release.pem").string(), (tmp / "update.json").string()});
    EXPECT_EQ(refused.status.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("inside the source tree"));
}

// A copy installed by the Debian package reports the newer version with the
// package manager's command and never downloads or starts an installer.
TEST_F(UpdateCheckerTest, PackageBuildPointsToThePackageManager) {
    const std::string payload = "installer bytes\n";
    struct Case {
        const char* name;
        bool repository;
        const char* text;
    };
    const Case cases[] = {
        {"package file", false,
         "Install it with your package manager, for example: sudo apt install "
         "./nimbuswatch_9.0.0_amd64.deb"},
        {"repository configured", true,
         "Install it with your package manager, for example: sudo apt update && sudo apt "
         "upgrade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json manifest = manifest_with({{"filename", "Setup.exe"}, {"sha256", sha256_hex(payload)}});
        manifest["download_page"] = "https://example.org/nimbuswatch/releases";
        serve_manifest(manifest);
        UpdateSource packaged = source();
        packaged.package_build = true;
        UpdateChecker update("1.2.0", packaged, shell);
        int probes = 0;
        update.set_repository_probe([&] {
            ++probes;
            return c.repository;
        });
        const CheckResult result = update.check_for_updates();
        ASSERT_FALSE(result.failed()) << result.error;
        EXPECT_TRUE(result.available);
        ASSERT_TRUE(result.package_hint);
        EXPECT_EQ(result.package_hint->text, c.text);
        EXPECT_EQ(probes, 1);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(update.download_update());
        EXPECT_FALSE(update.install_update(tmp.path() / "Setup.exe"));
        EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                    HasSubstr("installed by its Debian package"));
    }
    EXPECT_EQ(requests_to("/dl/"), 0);
    EXPECT_TRUE(shell.started.empty());

    // Nothing newer: no hint, and apt is not asked.
    serve_manifest(manifest_with({}, "1.2.0"));
    UpdateSource packaged = source();
    packaged.package_build = true;
    UpdateChecker update("1.2.0", packaged, shell);
    update.set_repository_probe([] {
        ADD_FAILURE() << "apt asked without an update";
        return false;
    });
    const CheckResult current = update.check_for_updates();
    EXPECT_FALSE(current.available);
    EXPECT_FALSE(current.package_hint);
}

TEST(PackageHint, FileNameAndLinkComeOnlyFromPlainValues) {
    struct Case {
        const char* name;
        std::string version;
        std::string page;
        std::string base;
        std::string architecture;
        const char* command;
        const char* link;
    };
    const Case cases[] = {
        {"page preferred", "2.1.0~rc1", "https://example.org/get", "https://dl.example.org/",
         "arm64", "sudo apt install ./nimbuswatch_2.1.0~rc1_arm64.deb", "https://example.org/get"},
        {"download address when no page", "2.1.0", "", "https://dl.example.org/", "amd64",
         "sudo apt install ./nimbuswatch_2.1.0_amd64.deb", "https://dl.example.org/"},
        {"no https address, no link", "2.1.0", "javascript:alert(1)", "http://dl.example.org/",
         "amd64", "sudo apt install ./nimbuswatch_2.1.0_amd64.deb", ""},
        {"link with a quote", "2.1.0", "https://x.example/\"onclick=", "", "amd64",
         "sudo apt install ./nimbuswatch_2.1.0_amd64.deb", ""},
        {"version a shell would read", "2.1;rm -rf ~", "", "", "amd64",
         "sudo apt install ./nimbuswatch_<version>_amd64.deb", ""},
        {"unknown architecture", "2.1.0", "", "", "",
         "sudo apt install ./nimbuswatch_2.1.0_<architecture>.deb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateManifest manifest;
        manifest.version = c.version;
        manifest.download_page = c.page;
        manifest.download_base_url = c.base;
        const PackageHint hint = package_hint(manifest, false, c.architecture);
        EXPECT_EQ(hint.text,
                  std::string("Install it with your package manager, for example: ") + c.command);
        EXPECT_EQ(hint.link, c.link);
    }
}

TEST(PackageHint, RepositoryIsAnySourceBesideTheStatusFile) {
    struct Case {
        const char* name;
        const char* policy;
        bool repository;
    };
    const Case cases[] = {
        {"installed from a package file",
         "nimbuswatch:\n  Installed: 0.1.0\n  Candidate: 0.1.0\n  Version table:\n"
         " *** 0.1.0 100\n        100 /var/lib/dpkg/status\n",
         false},
        {"installed from a repository",
         "nimbuswatch:\n  Installed: 0.1.0\n  Candidate: 0.2.0\n  Version table:\n"
         "     0.2.0 500\n        500 https://apt.example.org bookworm/main amd64 Packages\n"
         " *** 0.1.0 100\n        100 /var/lib/dpkg/status\n",
         true},
        {"a version made of digits only",
         "nimbuswatch:\n  Installed: 5\n  Candidate: 5\n  Version table:\n"
         " *** 5 100\n        100 /var/lib/dpkg/status\n",
         false},
        {"a source line before the table is not the table",
         "Package files:\n 500 https://apt.example.org bookworm/main amd64 Packages\n", false},
        {"unknown package", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(policy_lists_repository(c.policy), c.repository);
    }
}

// The real child-process path, with an apt-cache of the test's own first on
// the search path.
TEST(PackageHint, AptCacheIsAskedThroughItsOwnProcess) {
    const TempDir bin;
    struct Case {
        const char* name;
        std::string script;
        bool repository;
    };
    const Case cases[] = {
        {"repository listed",
         "echo 'nimbuswatch:'; echo '  Version table:'; echo '     0.2.0 500';"
         "echo '        500 https://apt.example.org bookworm/main amd64 Packages'",
         true},
        {"local package only",
         "echo '  Version table:'; echo ' *** 0.1.0 100'; echo '        100 /var/lib/dpkg/status'",
         false},
        {"apt-cache fails",
         "echo '  Version table:'; echo '        500 https://apt.example.org x Packages'; exit 100",
         false},
        {"asks in C",
         "[ \"$LC_ALL\" = C ] && [ \"$1 $2\" = 'policy nimbuswatch' ] && echo '  Version "
         "table:' && echo '        500 https://apt.example.org x Packages'",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(bin / "apt-cache", "#!/bin/sh\n" + c.script + "\n");
        fs::permissions(bin / "apt-cache", fs::perms::owner_all);
        const ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
        EXPECT_EQ(apt_repository_configured(), c.repository);
    }
}

TEST(ReleaseKeyText, Base64IsStrict) {
    EXPECT_EQ(decode_base64("AAEC", 3), std::string("\0\1\2", 3));
    EXPECT_EQ(decode_base64("AAE=", 2), std::string("\0\1", 2));
    for (const char* bad : {"AAE", "AAE==", "AA=C", "AA EC", "AAE\n", "AAE-"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_base64(bad, 2) || decode_base64(bad, 3));
    }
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
        UpdateChecker update("1.2.0", source(), windows);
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
        UpdateChecker("1.0.0", {}, fake).open_download_folder(file);
        ASSERT_EQ(fake.started.size(), 1u);
        EXPECT_EQ(fake.started[0], argv);
    }
    FakeShell failing(DesktopSystem::other);
    failing.fail_start = true;
    ::testing::internal::CaptureStdout();
    UpdateChecker("1.0.0", {}, failing).open_download_folder(file);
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
    UpdateChecker update("1.2.0", source());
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
