#pragma once
// SigningKey: a throwaway Ed25519 key made at test time, to sign update
// manifests the way scripts/sign-update.sh does (one line of base64 over the
// exact bytes). Used from one test thread.

#include <filesystem>
#include <memory>
#include <string>

struct evp_pkey_st;

namespace nimbuswatch::test {

class SigningKey {
  public:
    SigningKey();  // a new key; throws std::runtime_error when OpenSSL cannot make one

    // The public key as the build setting takes it (base64 DER).
    std::string public_key() const;
    // The content of an update.json.sig for `data`.
    std::string sign(const std::string& data) const;
    // The private key as an unencrypted PEM file (mode 0600).
    void write_private_pem(const std::filesystem::path& path) const;

  private:
    std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace nimbuswatch::test
