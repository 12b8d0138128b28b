#pragma once
// Hashes of the fake's object storage and the HMAC of its presigned links (OpenSSL EVP).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tovrel::fake {

// Incremental SHA-256 or MD5; hex() gives the lower-case digest and ends the hashing.
class Digest {
 public:
  enum class Kind { sha256, md5 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::string hex();
  std::string raw();  // binary digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);
std::string random_hex(std::size_t bytes);

}  // namespace tovrel::fake
