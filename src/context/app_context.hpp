#pragma once
// The read-only application context the shell is built from: the configuration, the embedded
// interface with its script hashes, and the default window icon. Built once at start.
#include <expected>
#include <string>

#include "context/app_config.hpp"
#include "context/asset_table.hpp"

namespace tovrel::context {

class AppContext {
 public:
  AppContext(const AppConfig& config, const EmbeddedBuild& build)
      : config_(&config), build_(&build) {}

  const AppConfig& config() const { return *config_; }
  const AssetTable& assets() const { return build_->assets; }
  const RgbaImage& default_icon() const { return build_->default_icon; }

 private:
  const AppConfig* config_;
  const EmbeddedBuild* build_;
};

inline constexpr std::uint32_t kDefaultIconSide = 32;

// Checks the embedded build (index and blob of one build, an entry page, a 32 x 32 RGBA icon);
// a failure names what is wrong.
std::expected<AppContext, std::string> build_app_context(const AppConfig& config,
                                                         const EmbeddedBuild& build);

}  // namespace tovrel::context
