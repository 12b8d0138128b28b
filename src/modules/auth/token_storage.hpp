#pragma once
// The token file ".tovrel_token.enc" in the application data folder: a 12-byte nonce, the
// AES-256-GCM ciphertext of the token and the 16-byte tag. Its key is derived from the machine
// id with a fixed hash key, so anyone who can read the file and the machine id can read the
// token: the file's 0600 mode is what keeps other users out.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/local_filesystem.hpp"

namespace tovrel::modules::auth {

inline constexpr std::string_view kTokenFileName = ".tovrel_token.enc";
inline constexpr std::string_view kTokenFileNotFound = "Arquivo de token não encontrado";

using FileKey = std::array<std::uint8_t, 32>;

// Writes the token atomically (a 0600 temporary file, fsync, rename, fsync of the folder); a
// failed write leaves the previous file as it was.
std::expected<void, std::string> store_token_file(
    std::string_view token, const platform::FileSystem& fs = platform::real_filesystem());

// <app data folder>/.tovrel_token.enc. The folder is created (0700) when missing and tightened
// to 0700 when it exists, also when the caller only reads or deletes.
std::expected<std::filesystem::path, std::string> get_token_file_path(
    const platform::FileSystem& fs = platform::real_filesystem());

// Four chained SipHash-1-3 words of the machine id.
std::expected<FileKey, std::string> get_machine_key();
// The same derivation from a given id.
std::expected<FileKey, std::string> machine_key_for(std::string_view id);

// SipHash-1-3 of `data`; the word is the 8 output bytes read little-endian.
std::expected<std::uint64_t, std::string> siphash13(std::span<const std::uint8_t, 16> key,
                                                    std::span<const std::uint8_t> data);

// The decrypted text of the file at `path` (not normalised).
std::expected<std::string, std::string> read_token_file(
    const std::filesystem::path& path,
    const platform::FileSystem& fs = platform::real_filesystem());

// Removes the token file; an absent file counts as removed.
std::expected<void, std::string> remove_token_file(
    const platform::FileSystem& fs = platform::real_filesystem());

namespace detail {
// Pause after a write before its result is checked, in ms (50; the tests' support shortens it).
std::atomic<std::int64_t>& token_file_settle_delay_ms();
}  // namespace detail

}  // namespace tovrel::modules::auth
