#include "actors/monitoring/discovery/services.hpp"

#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {

namespace {
constexpr std::string_view kTarget = "monitoring.discovery";
}

DiscoveryServices bound_discovery_services() {
  DiscoveryServices services;
  services.scan = [](const std::string&, const std::string&, const std::string&,
                     const Sender<ChecksumMessage>&,
                     bool) -> std::expected<ScanStats, std::string> {
    return std::unexpected(std::string("Scanner de diretórios indisponível"));
  };
  services.start_watching = [](DiscoveryActor&, const std::string&, const std::string&,
                               bool) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Erro ao iniciar watching: watcher indisponível"));
  };
  services.handle_path_not_found = [](const std::shared_ptr<platform::AppHandle>&,
                                      const std::string& target_id, const std::string& path) {
    telemetry::warn(kTarget, "[Discovery] Limpeza de pasta removida indisponível",
                    {{"target_id", target_id}, {"path", path}});
  };
  return services;
}

}  // namespace tovrel::actors::monitoring::discovery
