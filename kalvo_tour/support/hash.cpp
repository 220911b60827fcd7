/*
 * Wraps an OpenSSL digest context that is set up on construction, fed through add and finalised by
 * one hex call; sha256_hex runs that sequence for a single buffer.
 */
#include "kalvo_tour/support/hash.hpp"

#include <openssl/evp.h>

#include "kalvo_tour/support/errors.hpp"

namespace kalvo_tour {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_MD_CTX_free(ctx_);
    fail_run("SHA-256 fehlgeschlagen");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::add(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) fail_run("SHA-256 fehlgeschlagen");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) fail_run("SHA-256 fehlgeschlagen");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x3A gives '3', then 'a'.
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.add(bytes);
  return digest.hex();
}

}  // namespace kalvo_tour
