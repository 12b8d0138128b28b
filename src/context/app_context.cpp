/*
 * Builds the application context only from an embedded build whose asset table and default icon
 * pass their checks.
 */
#include "context/app_context.hpp"

#include <fmt/format.h>

namespace tovrel::context {

std::expected<AppContext, std::string> build_app_context(const AppConfig& config,
                                                         const EmbeddedBuild& build) {
  if (auto valid = build.assets.validate(); !valid) {
    return std::unexpected(
        fmt::format("tabela de arquivos da interface inválida: {}", valid.error()));
  }
  const auto& icon = build.default_icon;
  // The icon needs 32 * 32 * 4 = 4096 bytes, so a cut-off pixel buffer fails even with the right
  // width and height.
  if (icon.width != kDefaultIconSide || icon.height != kDefaultIconSide ||
      icon.pixels.size() != std::size_t{kDefaultIconSide} * kDefaultIconSide * 4) {
    return std::unexpected(fmt::format("ícone padrão inválido: {}x{}, {} bytes", icon.width,
                                       icon.height, icon.pixels.size()));
  }
  // The context stores just pointers; config and build must outlive it.
  return AppContext(config, build);
}

}  // namespace tovrel::context
