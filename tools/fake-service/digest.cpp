/*
 * Wraps OpenSSL's EVP hashing in an incremental digest and adds one-call helpers for hex hashes,
 * an HMAC and random hex text. update() feeds the context, and the first raw() or hex() finishes
 * it and stores the result, so later calls return the same value. The hex results all come from
 * to_hex().
 */
#include "fake-service/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace tovrel::fake {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  bool done = false;
  std::string result;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// If init fails, the throw still frees the context, since state_ is already built and its
// destructor runs.
Digest::Digest(Kind kind) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = kind == Kind::sha256 ? EVP_sha256() : EVP_md5();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) {
    throw std::runtime_error("digest init failed");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
  if (size > 0 && !state_->done) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Digest::raw() {
  // A context can be finalised only once, hence the stored result; update() ignores data from then
  // on.
  if (!state_->done) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, out, &len);
    state_->result.assign(reinterpret_cast<const char*>(out), len);
    state_->done = true;
  }
  return state_->result;
}

std::string Digest::hex() { return to_hex(raw()); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps the index in range for bytes above 0x7F: 0xAF gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Digest d(Digest::Kind::sha256);
  d.update(data);
  return d.hex();
}

std::string md5_hex(std::string_view data) {
  Digest d(Digest::Kind::md5);
  d.update(data);
  return d.hex();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The text is twice as long as the count: 16 bytes give 32 characters. If RAND_bytes fails,
// std::random_device fills the buffer.
std::string random_hex(std::size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1) {
    std::random_device rd;
    for (auto& c : buf) c = static_cast<char>(rd());
  }
  return to_hex(buf);
}

}  // namespace tovrel::fake
