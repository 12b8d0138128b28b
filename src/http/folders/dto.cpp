/*
 * Turns JSON replies about folders into typed records, trying several reply shapes in a fixed
 * order. Each record reader opens the value as named fields, chains the field reads and lets
 * finish hand over either the filled record or an error. The two parse functions go from the
 * wrapped shapes to the bare one and, when none fits, report the error of the bare reading. The
 * readers are also passed as function pointers, so larger records are built from smaller ones.
 */
#include "http/folders/dto.hpp"

#include <utility>

#include "http/client.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace tovrel::http::folders {
namespace {

// Adapts a reader of one item to a reader of an array, in the form the field readers take. The
// first unreadable item fails the whole list, so a caller does not get a partial one.
template <class T, class Read>
struct ListReader {
  Read read;
  std::expected<std::vector<T>, std::string> operator()(const nlohmann::json& value) const {
    if (!value.is_array()) {
      return std::unexpected(shared::json_detail::invalid_type(value, "a sequence"));
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto read_item = read(item);
      if (!read_item) return std::unexpected(std::move(read_item.error()));
      out.push_back(std::move(*read_item));
    }
    return out;
  }
};

// Lets a caller name only the item type while the reader's type is deduced.
template <class T, class Read>
ListReader<T, Read> list_of(Read read) {
  return {read};
}

// One strict reading of the whole body as the record `read` reads.
template <class Read>
auto read_body(std::string_view body, Read read) -> decltype(read(nlohmann::json())) {
  // Syntax errors and record errors leave through the same error string, so callers can try
  // another shape without telling them apart.
  auto parsed = shared::parse_strict(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read(*parsed);
}

// Tree keys win over subscription keys: {"is_subscribed": false} matches, but the same object with
// a "children" key does not.
bool is_subscription_state(const nlohmann::json& v) {
  return v.is_object() && (v.contains("is_subscribed") || v.contains("subscription_status")) &&
         !v.contains("children") && !v.contains("parents");
}

}  // namespace

std::expected<FolderPath, std::string> read_folder_path(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct FolderPath");
  if (!fields) return std::unexpected(std::move(fields.error()));
  FolderPath folder;
  // The order of the chain matters as well as the keys, because a record may arrive as an array of
  // values. Problems in a field surface at finish, not between the calls.
  fields->optional("id", folder.id)
      .required({"name", "nome"}, folder.name)
      .defaulted("path", folder.path)
      .optional({"parent_id", "id_pai"}, folder.parent_id);
  return fields->finish(std::move(folder));
}

std::expected<FolderRootResponse, std::string> read_folder_root(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct FolderRootResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  FolderRootResponse root;
  // Only id and nome are required, so a tree without "parents" reads as one with an empty folder
  // list.
  fields->required("id", root.id)
      .required("nome", root.nome)
      .optional("data_cadastro", root.data_cadastro)
      .optional("nivel", root.nivel)
      .defaulted("parents", root.parents, list_of<FolderPath>(&read_folder_path))
      .defaulted("children", root.children);
  return fields->finish(std::move(root));
}

std::expected<FolderRootWrapper, std::string> read_folder_root_wrapper(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct FolderRootWrapper");
  if (!fields) return std::unexpected(std::move(fields.error()));
  FolderRootWrapper wrapper;
  // A bare tree has no "data" key and fails here, which is what sends parse_folder_list_response
  // on to its next shape.
  fields->required("data", wrapper.data, &read_folder_root);
  return fields->finish(std::move(wrapper));
}

std::expected<CreatedFolder, std::string> read_created_folder(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct CreatedFolder");
  if (!fields) return std::unexpected(std::move(fields.error()));
  CreatedFolder folder;
  fields->required("id", folder.id).required("nome", folder.nome).optional("id_pai", folder.id_pai);
  return fields->finish(std::move(folder));
}

std::expected<FolderCreateResponse, std::string> read_folder_create_response(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct FolderCreateResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  FolderCreateResponse reply;
  // An array of folder objects under "data" does not fit this record;
  // parse_created_folder_response then tries the list form.
  fields->optional("success", reply.success).required("data", reply.data, &read_created_folder);
  return fields->finish(std::move(reply));
}

std::expected<FolderCreateListResponse, std::string> read_folder_create_list_response(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct FolderCreateListResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  FolderCreateListResponse reply;
  fields->required("data", reply.data, list_of<CreatedFolder>(&read_created_folder));
  return fields->finish(std::move(reply));
}

std::expected<std::vector<FolderPath>, std::string> parse_folder_list_response(
    std::string_view body) {
  // A failure here is dropped on purpose: it only means that the body is not a wrapped tree.
  if (auto wrapped = read_body(body, &read_folder_root_wrapper)) {
    return std::move(wrapped->data.parents);
  }
  // A plain reading: this test must not fail on a repeated key.
  const auto plain = nlohmann::json::parse(body, nullptr, false);
  // Broken JSON gives a discarded value instead of an exception; it is not an object, so it passes
  // on to the bare reading for its error text.
  if (plain.is_object()) {
    const auto data = plain.find("data");
    // The state may sit under "data" or at the top level. {"data": {"is_subscribed": false}} lacks
    // id and nome, so without this test it would end as a parse error instead of an access error.
    if (is_subscription_state(data != plain.end() ? *data : plain)) {
      return std::unexpected(std::string(kAccessDenied));
    }
  }
  auto bare = read_body(body, &read_folder_root);
  if (!bare) return std::unexpected(json_parse_error_text(bare.error(), shared::lossy_utf8(body)));
  return std::move(bare->parents);
}

std::expected<CreatedFolder, std::string> parse_created_folder_response(std::string_view body) {
  if (auto reply = read_body(body, &read_folder_create_response)) return std::move(reply->data);
  // An empty list must not reach front(): {"data": []} falls through to the bare reading and ends
  // as its error. With several folders, the first is taken.
  if (auto list = read_body(body, &read_folder_create_list_response); list && !list->data.empty()) {
    return std::move(list->data.front());
  }
  auto bare = read_body(body, &read_created_folder);
  if (!bare) return std::unexpected(json_parse_error_text(bare.error(), shared::lossy_utf8(body)));
  return bare;
}

}  // namespace tovrel::http::folders
