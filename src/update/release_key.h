#pragma once
// ReleaseKey: the Ed25519 public key that signs the update manifest, and the
// check of a manifest's detached signature against it (OpenSSL EVP).
//
// The key is written as the base64 text of its DER SubjectPublicKeyInfo, the
// one line between the BEGIN/END lines of `openssl pkey -pubout`; a signature
// is the 64-byte Ed25519 signature over the manifest's exact bytes, as one
// line of base64 (a trailing line break is allowed).
//
// Thread contract: immutable after parse(); verify() may be called from any
// thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace nimbuswatch::update {

class ReleaseKey {
  public:
    // The key, or none when `base64_der` is not an Ed25519 public key.
    static std::optional<ReleaseKey> parse(std::string_view base64_der);

    // Why a signature was refused ("" when it verifies): "it is not base64
    // of 64 bytes" or "it does not match the manifest".
    std::string verify(std::string_view data, std::string_view signature_text) const;

  private:
    explicit ReleaseKey(evp_pkey_st* key);
    std::shared_ptr<evp_pkey_st> key_;
};

// Strict base64 (standard alphabet, padded, no blanks inside) of exactly
// `size` bytes; none otherwise.
std::optional<std::string> decode_base64(std::string_view text, std::size_t size);

}  // namespace nimbuswatch::update
