/*
 * Turns the outcome of each module recovery call into one line of text for the user, putting what
 * was attempted in front of the module's own reason when it fails.
 */
#include "interface/upload/recovery.hpp"

#include <fmt/format.h>

#include "modules/upload/recovery.hpp"

namespace tovrel::interface::upload {

std::expected<std::string, std::string> force_recover_all_uploads() {
  auto recovered = modules::upload::force_recover_all_uploading();
  if (!recovered) return std::unexpected("Erro na recuperação forçada: " + recovered.error());
  return fmt::format("Forçado: {} uploads voltaram para pending", *recovered);
}

std::expected<std::string, std::string> recover_stalled_uploads() {
  auto recovered = modules::upload::recover_stalled_uploads();
  if (!recovered) return std::unexpected("Erro ao recuperar uploads: " + recovered.error());
  // Zero is a success with its own sentence here, whereas the forced variant above prints its
  // count even when it is 0.
  if (*recovered == 0) return std::string("Nenhum upload travado encontrado");
  return fmt::format("Recuperados {} uploads travados", *recovered);
}

}  // namespace tovrel::interface::upload
