#include "asset-embed/bundle.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "context/asset_server.hpp"
#include "context/csp.hpp"
#include "shared/text.hpp"

namespace tovrel::tools::assets {
namespace {

bool has_extension(std::string_view key, std::string_view ext) {
  return key.size() > ext.size() &&
         shared::to_lower_ascii(key.substr(key.size() - ext.size())) == ext;
}

std::expected<std::string, std::string> compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected("brotli falhou");
  }
  out.resize(size);
  return out;
}

bool has_src_attribute(std::string_view tag) {
  const std::string lower = shared::to_lower_ascii(tag);
  for (std::size_t at = lower.find("src"); at != std::string::npos;
       at = lower.find("src", at + 1)) {
    const bool word_start = at > 0 && (lower[at - 1] == ' ' || lower[at - 1] == '\t' ||
                                       lower[at - 1] == '\n' || lower[at - 1] == '\r');
    std::size_t after = at + 3;
    while (after < lower.size() && (lower[after] == ' ' || lower[after] == '\t')) ++after;
    const bool attribute_end = after >= lower.size() || lower[after] == '=' ||
                               lower[after] == ' ' || lower[after] == '>' || lower[after] == '/';
    if (word_start && attribute_end) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<SourceFile>, std::string> read_dist(const std::filesystem::path& dist) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dist / "index.html", ec)) {
    return std::unexpected(fmt::format("{} não tem index.html", dist.string()));
  }
  std::vector<SourceFile> files;
  for (auto it = std::filesystem::recursive_directory_iterator(dist, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return std::unexpected(fmt::format("leitura de {} falhou", it->path().string()));
    files.push_back(
        {"/" + it->path().lexically_relative(dist).generic_string(), std::move(bytes).str()});
  }
  if (ec)
    return std::unexpected(fmt::format("listagem de {} falhou: {}", dist.string(), ec.message()));
  return files;
}

std::expected<Bundle, std::string> bundle_files(std::vector<SourceFile> files,
                                                const BundleSettings& settings) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  if (std::adjacent_find(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.key == b.key;
      }) != files.end()) {
    return std::unexpected("chave repetida");
  }
  if (std::none_of(files.begin(), files.end(),
                   [](const auto& f) { return f.key == context::kEntryPageKey; })) {
    return std::unexpected("falta a página de entrada /index.html");
  }

  std::vector<std::expected<std::string, std::string>> streams(files.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    const unsigned count = std::max(1u, std::min<unsigned>(settings.threads, files.size()));
    for (unsigned t = 0; t < count; ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
          streams[i] = compress(files[i].bytes, settings.quality);
        }
      });
    }
  }

  Bundle bundle;
  std::string body;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!streams[i])
      return std::unexpected(fmt::format("{}: {}", files[i].key, streams[i].error()));
    const auto& f = files[i];
    BundledFile out;
    out.key = f.key;
    out.mime = context::asset_mime_type(f.key, f.bytes);
    out.offset = body.size();
    out.stored_size = streams[i]->size();
    out.size = f.bytes.size();
    out.script = has_extension(f.key, ".js") || has_extension(f.key, ".mjs");
    if (out.script) bundle.script_sources.push_back(context::sha256_source(f.bytes));
    if (has_extension(f.key, ".html")) {
      for (const auto& script : inline_scripts(f.bytes)) {
        out.inline_script_sources.push_back(context::sha256_source(script));
      }
    }
    body += *streams[i];
    bundle.total_size += out.size;
    bundle.files.push_back(std::move(out));
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  bundle.stamp.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  bundle.blob = bundle.stamp + body;
  return bundle;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string lower = shared::to_lower_ascii(html);
  std::size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const std::size_t name_end = at + 7;
    if (name_end < lower.size() && lower[name_end] != '>' && lower[name_end] != ' ' &&
        lower[name_end] != '\t' && lower[name_end] != '\n' && lower[name_end] != '\r' &&
        lower[name_end] != '/') {
      at = name_end;
      continue;
    }
    const std::size_t tag_end = lower.find('>', name_end);
    if (tag_end == std::string::npos) break;
    const std::size_t close = lower.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(html.substr(at, tag_end - at))) {
      out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    at = close + 8;
  }
  return out;
}

std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += "\"sv";
  return out;
}

std::string index_source(const Bundle& bundle, const IndexNames& names, std::uint32_t icon_side) {
  std::string s;
  s += fmt::format("// Generated by tovrel-asset-embed from {}: do not edit.\n", names.label);
  s += "#include <array>\n#include <string_view>\n\n#include \"context/asset_table.hpp\"\n\n";
  s += fmt::format(
      "extern \"C\" const char {0}_blob[];\nextern \"C\" const char {0}_blob_end[];\n"
      "extern \"C\" const char {0}_icon[];\n\n",
      names.symbol);
  s += "namespace tovrel::context {\nnamespace {\nusing namespace std::string_view_literals;\n\n";
  s += fmt::format("constexpr std::array<AssetEntry, {}> kEntries{{{{\n", bundle.files.size());
  for (const auto& f : bundle.files) {
    s += fmt::format("    {{{}, {}, {}, {}, {}}},\n", cpp_literal(f.key), f.offset, f.stored_size,
                     f.size, cpp_literal(f.mime));
  }
  s += "}};\n\n";
  s += fmt::format("constexpr std::array<std::string_view, {}> kScripts{{{{\n",
                   bundle.script_sources.size());
  for (const auto& h : bundle.script_sources) s += fmt::format("    {},\n", cpp_literal(h));
  s += "}};\n\n";
  std::vector<const BundledFile*> pages;
  for (const auto& f : bundle.files) {
    if (!f.inline_script_sources.empty()) pages.push_back(&f);
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    s += fmt::format("constexpr std::array<std::string_view, {}> kPage{}{{{{\n",
                     pages[i]->inline_script_sources.size(), i);
    for (const auto& h : pages[i]->inline_script_sources)
      s += fmt::format("    {},\n", cpp_literal(h));
    s += "}};\n";
  }
  s += fmt::format("constexpr std::array<PageHashes, {}> kPages{{{{\n", pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    s += fmt::format("    {{{}, kPage{}}},\n", cpp_literal(pages[i]->key), i);
  }
  s += "}};\n\n";
  s += fmt::format("constexpr std::string_view kStamp = {};\n\n}}  // namespace\n\n",
                   cpp_literal(bundle.stamp));
  s += fmt::format(
      "const EmbeddedBuild& {0}() {{\n"
      "  static const EmbeddedBuild build{{\n"
      "      AssetTable({1}, kEntries, kStamp,\n"
      "                 std::string_view({2}_blob, static_cast<std::size_t>({2}_blob_end - {2}_blob)),\n"
      "                 kScripts, kPages),\n"
      "      RgbaImage{{{3}, {3}, std::string_view({2}_icon, {4})}}}};\n"
      "  return build;\n"
      "}}\n\n}}  // namespace tovrel::context\n",
      names.function, cpp_literal(names.label), names.symbol, icon_side,
      std::size_t{icon_side} * icon_side * 4);
  return s;
}

}  // namespace tovrel::tools::assets
