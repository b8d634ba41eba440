#include "update/release_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace nimbuswatch::update {

namespace {

constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kKeyDerBytes = 44;

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, std::size_t size) {
    const std::size_t padding = (3 - size % 3) % 3;
    if (text.size() != 4 * ((size + 2) / 3)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool pad = i >= text.size() - padding;
        if (pad ? text[i] != '=' : !base64_char(text[i])) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n != static_cast<int>(out.size())) {
        return std::nullopt;
    }
    out.resize(size);  // EVP_DecodeBlock counts the padding as zero bytes
    return out;
}

ReleaseKey::ReleaseKey(evp_pkey_st* key) : key_(key, &EVP_PKEY_free) {}

std::optional<ReleaseKey> ReleaseKey::parse(std::string_view base64_der) {
    const std::optional<std::string> der = decode_base64(base64_der, kKeyDerBytes);
    if (!der) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    if (key == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    if (EVP_PKEY_id(key) != EVP_PKEY_ED25519 ||
        p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return ReleaseKey(key);
}

std::string ReleaseKey::verify(std::string_view data, std::string_view signature_text) const {
    while (!signature_text.empty() &&
           (signature_text.back() == '\n' || signature_text.back() == '\r')) {
        signature_text.remove_suffix(1);
    }
    const std::optional<std::string> signature = decode_base64(signature_text, kSignatureBytes);
    if (!signature) {
        return "it is not base64 of 64 bytes";
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool verified =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                         signature->size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    if (!verified) {
        ERR_clear_error();
        return "it does not match the manifest";
    }
    return {};
}

}  // namespace nimbuswatch::update
