// SHA-256 (OpenSSL EVP, hardware-accelerated where the processor can): the content fingerprints
// of photos, derived images and tile sets.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kalvo_tour {

/// SHA-256 fed block by block. Throws Error(run_failure) "SHA-256 fehlgeschlagen" when the
/// library fails (it does not for valid input).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  /// The digest of everything added, as 64 lower-case hex digits; ends the object's use.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

/// SHA-256 of a byte buffer as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kalvo_tour
