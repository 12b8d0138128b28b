/*
 * Tests derive from UploadFake, whose SetUp runs before each test body. It sets the time-outs,
 * starts the fake service and then asks it for the API base and the token, which is why those two
 * are optionals filled late. Retry waits are appended to a list under a mutex, and waits() copies
 * that list out. The free functions give a test bytes to send and a digest to compare.
 */
#pragma once
// The fake web service for the upload tests: the API base pointing at it, its token signed in,
// short client time-outs, retry waits recorded instead of slept, and files under the test folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake-service/fake_service.hpp"
#include "http/client.hpp"
#include "http/retry.hpp"
#include "support/http/client_settings.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"

namespace tovrel::test {

// The routes of a presigned upload: the URL asked of the API, then the bytes to storage.
inline constexpr std::string_view kPresign = "POST /api/uploads/url-pre-assinada";
inline constexpr std::string_view kPut = "PUT /storage/*";

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

inline std::string pattern_bytes(std::size_t size) {
  std::string s(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is (1792 + 1) & 0xFF = 1, so data moved by a whole block is noticed.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

class UploadFake : public ::testing::Test {
 protected:
  void SetUp() override {
    http::TestClientSettings s;
    s.api.connect_timeout = std::chrono::milliseconds(1000);
    s.api.total_timeout = std::chrono::milliseconds(2000);
    s.upload.connect_timeout = std::chrono::milliseconds(1000);
    s.upload.total_timeout = std::chrono::milliseconds(10000);
    http::set_client_settings_for_tests(s);
    fake_.start();
    api_.emplace("TOVREL_API_URL", fake_.api_url());
    token_.emplace(fake_.token());
    album_ = fake_.add_target({.title = "Casamento"}).id;
    event_ = fake_.add_target({.kind = fake::TargetKind::evento, .title = "Corrida"}).id;
    dir_ = fresh_dir("files");
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1"};
  ScopedEnv fallback_{"API_URL", std::nullopt};
  fake::FakeService fake_;
  std::optional<ScopedEnv> api_;
  std::optional<ScopedToken> token_;
  std::string album_;
  std::string event_;
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  // Declared last and so destroyed first, before the mutex and the list its callback uses through
  // this.
  http::ScopedRetryDeps retry_{
      http::RetryDeps{[this](std::stop_token, std::chrono::milliseconds d) {
                        std::lock_guard lock(mutex_);
                        waits_.push_back(d);
                        return true;
                      },
                      [](std::uint64_t) -> std::uint64_t { return 0; }}};
};

}  // namespace tovrel::test
