#pragma once
// Decoding of a PNG file into 8-bit RGBA pixels, for the default window icon.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tovrel::tools::assets {

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // width * height * 4 bytes, row by row
};

std::expected<Rgba, std::string> read_png_rgba(const std::filesystem::path& file);

}  // namespace tovrel::tools::assets
