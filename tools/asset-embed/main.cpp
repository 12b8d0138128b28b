// tovrel-asset-embed --dist DIR --icon PNG --out DIR --symbol NAME --function NAME --label TEXT
// Writes DIR/blob.bin (stamp and brotli streams), DIR/icon.rgba and DIR/index.cpp.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "asset-embed/bundle.hpp"
#include "asset-embed/png_rgba.hpp"

namespace {

using namespace tovrel::tools::assets;

constexpr std::uint32_t kIconSide = 32;

// Writes to a sibling ".part" file and renames it, so a failed write returns false with the old
// file at path untouched.
bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto temp = path.string() + ".part";
  {
    // The inner block closes the stream, flushing its buffer, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tovrel-asset-embed: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  // Arguments are read in pairs and a repeated name keeps its last value. A final name without a
  // value is dropped, so the loop below reports it as missing.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* key : {"--dist", "--icon", "--out", "--symbol", "--function", "--label"}) {
    if (!args.contains(key)) return fail(fmt::format("falta {}", key));
  }
  const std::filesystem::path out = args["--out"];

  auto files = read_dist(args["--dist"]);
  if (!files) return fail(files.error());
  auto bundle = bundle_files(std::move(*files), BundleSettings{});
  if (!bundle) return fail(bundle.error());
  auto icon = read_png_rgba(args["--icon"]);
  if (!icon) return fail(icon.error());
  // index_source takes one side for both width and height, so a non-square icon could not be
  // described.
  if (icon->width != kIconSide || icon->height != kIconSide) {
    return fail(fmt::format("o ícone padrão deve ter {0}x{0}, tem {1}x{2}", kIconSide, icon->width,
                            icon->height));
  }

  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  const IndexNames names{args["--symbol"], args["--function"], args["--label"]};
  // The index goes last: the || chain stops at the first failure, so index.cpp is replaced only
  // after both binaries it describes.
  if (!write_file(out / "blob.bin", bundle->blob) || !write_file(out / "icon.rgba", icon->pixels) ||
      !write_file(out / "index.cpp", index_source(*bundle, names, kIconSide))) {
    return fail(fmt::format("escrita em {} falhou", out.string()));
  }
  // The stored figure is the whole blob, including its 32-byte stamp.
  std::printf("tovrel-asset-embed: %s: %zu files, %llu bytes stored for %llu\n",
              names.label.c_str(), bundle->files.size(),
              static_cast<unsigned long long>(bundle->blob.size()),
              static_cast<unsigned long long>(bundle->total_size));
  return 0;
}
