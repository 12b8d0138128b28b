#pragma once
// On-demand recovery of uploads stuck in 'uploading': all of them, or the stalled ones. Both
// answer a text, on success and on failure.
#include <expected>
#include <string>

namespace tovrel::interface::upload {

// "Forçado: N uploads voltaram para pending"
std::expected<std::string, std::string> force_recover_all_uploads();
// "Nenhum upload travado encontrado" or "Recuperados N uploads travados"
std::expected<std::string, std::string> recover_stalled_uploads();

}  // namespace tovrel::interface::upload
