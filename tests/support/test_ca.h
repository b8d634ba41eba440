#pragma once
// make_test_certificates: a fresh test CA and a server certificate for
// 127.0.0.1, ::1 and localhost, made with the openssl command. Writes
// ca.pem, ca.key, server.pem and server.key (P-256 keys, 30 days) into
// `dir`. Each call makes its own CA, so one server's CA trusts no other.
// Throws std::runtime_error when openssl fails. Any thread.

#include <filesystem>

namespace nimbuswatch::test {

void make_test_certificates(const std::filesystem::path& dir);

}  // namespace nimbuswatch::test
