/*
 * Decodes a PNG with libpng's simplified API into one packed RGBA string, passing libpng's message
 * on when reading the header or the pixels fails.
 */
#include "asset-embed/png_rgba.hpp"

#include <png.h>

#include <cstring>

#include <fmt/format.h>

namespace tovrel::tools::assets {

std::expected<Rgba, std::string> read_png_rgba(const std::filesystem::path& file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    return std::unexpected(fmt::format("{}: {}", file.string(), image.message));
  }
  // Must precede PNG_IMAGE_SIZE, which derives its 4 bytes per pixel from this format.
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(fmt::format("{}: {}", file.string(), message));
  }
  return out;
}

}  // namespace tovrel::tools::assets
