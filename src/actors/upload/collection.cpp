#include "actors/upload/collection.hpp"

#include "database/repositories/targets.hpp"
#include "http/upload/collection.hpp"
#include "runtime/keyed_locks.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {
namespace {

// The web client's collection lines, under its target as before the id moved out of it.
constexpr std::string_view kTarget = "app::http::upload::collection";

// One lock per target id around the read, the start and the store of its collection id.
runtime::KeyedLocks& collection_locks() {
  static auto* locks = new runtime::KeyedLocks;
  return *locks;
}

}  // namespace

std::expected<std::string, std::string> ensure_collection_id(std::string_view target_id,
                                                             std::string_view target_type,
                                                             std::stop_token stop) {
  const auto guard = collection_locks().lock(std::string(target_id));
  auto stored = database::repositories::get_target_collection_id(target_id);
  if (stored && *stored) return std::move(**stored);
  if (!stored) {
    telemetry::debug(kTarget,
                     "[HTTP] - erro ao buscar collection_id no banco, tentando iniciar collection",
                     {{"target_id", target_id},
                      {"target_type", target_type},
                      telemetry::error_field("error", stored.error())});
  }

  auto started = http::upload::init_collection(target_id, target_type, stop);
  if (!started) return started;
  if (auto saved = database::repositories::set_target_collection_id(target_id, *started); !saved) {
    telemetry::debug(kTarget,
                     "[HTTP] - erro ao salvar collection_id no banco, mas continuando com o upload",
                     {{"target_id", target_id},
                      {"target_type", target_type},
                      {"collection_id", *started},
                      telemetry::error_field("error", saved.error())});
  }
  return started;
}

}  // namespace tovrel::actors::upload
