#pragma once
// Replies of the remote folder calls: a target's folder tree (one media kind) and a created
// folder. Records are objects (keys not listed ignored) or arrays of their values in order; a
// key given twice makes the reply unreadable.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::http::folders {

// One folder of a tree's flat list.
struct FolderPath {
  std::optional<std::int64_t> id;
  std::string name;  // "name", or "nome" in its place
  std::string path;
  std::optional<std::int64_t> parent_id;  // "parent_id", or "id_pai"; absent or 0 at the root
};

struct FolderRootResponse {
  std::int64_t id = 0;
  std::string nome;
  std::optional<std::string> data_cadastro;
  std::optional<std::int64_t> nivel;
  std::vector<FolderPath> parents;
  std::vector<nlohmann::json> children;  // read, not used
};

struct FolderRootWrapper {
  FolderRootResponse data;
};

struct CreatedFolder {
  std::int64_t id = 0;
  std::string nome;
  std::optional<std::int64_t> id_pai;
};

struct FolderCreateResponse {
  std::optional<bool> success;
  CreatedFolder data;
};

struct FolderCreateListResponse {
  std::vector<CreatedFolder> data;
};

std::expected<FolderPath, std::string> read_folder_path(const nlohmann::json& value);
std::expected<FolderRootResponse, std::string> read_folder_root(const nlohmann::json& value);
std::expected<FolderRootWrapper, std::string> read_folder_root_wrapper(const nlohmann::json& value);
std::expected<CreatedFolder, std::string> read_created_folder(const nlohmann::json& value);
std::expected<FolderCreateResponse, std::string> read_folder_create_response(
    const nlohmann::json& value);
std::expected<FolderCreateListResponse, std::string> read_folder_create_list_response(
    const nlohmann::json& value);

// The flat folder list of a tree reply: a wrapped tree, else "AccessDenied" for the user's
// subscription state in place of a tree, else a bare tree; else "JSON parse error: <message of
// the bare reading>. Resposta: <body>".
std::expected<std::vector<FolderPath>, std::string> parse_folder_list_response(
    std::string_view body);

// The created folder of a 2xx creation reply: {"data": folder}, {"data": [folder, ...]} with at
// least one, or the bare folder; else the parse error of the bare reading, as above.
std::expected<CreatedFolder, std::string> parse_created_folder_response(std::string_view body);

}  // namespace tovrel::http::folders
