// The /api routes of accounts, albums, folder trees and listings, and the route dispatch.
#include <algorithm>

#include <fmt/format.h>

#include "fake-service/digest.hpp"
#include "fake-service/request_checks.hpp"
#include "fake-service/service_impl.hpp"

namespace tovrel::fake {

using json = nlohmann::json;

// Chooses a handler and its expected method from the path segments, then refuses in a fixed order:
// 404 for the path, 405 for the method, 406 for a missing Accept, 401 for the token. An unknown
// path is therefore 404 even without a token. Handlers rely on call.user being set here.
http::Response FakeService::Impl::dispatch_api(Call& call) {
  const auto& s = call.segments;
  const auto& method = call.req.method;
  const std::size_t n = s.size();
  using Route = http::Response (Impl::*)(Call&);
  Route route = nullptr;
  const char* want = "POST";
  // Shape shared by the folder and listing routes: kind, id, media, action and an optional folder
  // id, hence 4 or 5 segments.
  const bool target_path = n >= 4 && n <= 5 && kind_of_segment(s[0]) && media_of_segment(s[2]);
  if (n == 1 && s[0] == "login") {
    route = &Impl::route_login;
  } else if (n == 1 && s[0] == "logout") {
    route = &Impl::route_logout;
  } else if (n == 1 && s[0] == "user") {
    route = &Impl::route_user;
    want = "GET";
  } else if (n == 1 && s[0] == "albuns" && method == "GET") {
    route = &Impl::route_target_list;
    want = "GET";
  } else if (n == 1 && s[0] == "albuns") {
    // Any method but GET lands here with want still "POST", so a PUT on the same path ends in 405
    // rather than 404.
    route = &Impl::route_create_album;
  } else if (n == 3 && kind_of_segment(s[0]) && s[2] == "clone") {
    route = &Impl::route_clone;
  } else if (target_path && s[3] == "pastas") {
    // Only the four-segment GET reads the tree. A GET that also names a folder falls to the create
    // route and gets 405.
    if (n == 4 && method == "GET") {
      route = &Impl::route_tree;
      want = "GET";
    } else {
      route = &Impl::route_create_folder;
    }
  } else if (target_path && s[3] == "listar") {
    route = &Impl::route_listing;
    want = "GET";
  } else if (n == 2 && s[0] == "up" && s[1] == "init") {
    route = &Impl::route_init;
  } else if (n == 2 && s[0] == "up" && s[1] == "salvar-foto") {
    route = &Impl::route_photo;
  } else if (n == 2 && s[0] == "uploader" && s[1] == "startup") {
    route = &Impl::route_startup;
  } else if (n == 2 && s[0] == "uploads") {
    // These tests are independent, and a name that matches none leaves route null for the checks
    // below.
    if (s[1] == "url-pre-assinada") route = &Impl::route_upload_link_single;
    if (s[1] == "create-multipart") route = &Impl::route_upload_link_multipart;
    if (s[1] == "sign-part") route = &Impl::route_sign_part;
    if (s[1] == "complete-multipart") route = &Impl::route_complete;
    if (s[1] == "salvar-video") route = &Impl::route_video;
  } else if (n == 3 && s[0] == "uploads" && s[1] == "multipart" && s[2] == "abort") {
    route = &Impl::route_abort;
  }
  // Second pass, for paths under a target kind that the chain above did not claim.
  if (route == nullptr && n >= 2 && kind_of_segment(s[0])) {
    const bool album = s[0] == "albuns";
    // The fixed list names are tested before the general two-segment case, which would otherwise
    // take them for a target id. Each name counts only under its own kind.
    if (n == 2 && (album ? s[1] == "compartilhados"
                         : s[1] == "meus-eventos" || s[1] == "eventos-participantes")) {
      route = &Impl::route_target_list;
      want = "GET";
    } else if (n == 2) {
      route = &Impl::route_target_get;
      want = "GET";
    } else if (n == 3 && s[2] == "estatisticas") {
      route = &Impl::route_statistics;
      want = "GET";
    } else if (n == 4 && s[2] == "midias" && s[3] == "excluir") {
      route = &Impl::route_delete_media;
    }
  }
  if (route == nullptr) return message_reply(404, "Rota não encontrada");
  if (method != want) return message_reply(405, "Método não permitido");
  if (!call.req.header("Accept")) {
    return message_reply(406, "O cabeçalho Accept é obrigatório (application/json).");
  }
  // Login is the one route that needs no token. The lock ends with this block because the handlers
  // lock the same mutex themselves.
  if (route != &Impl::route_login) {
    std::lock_guard lock(mutex);
    const auto auth = call.req.header("Authorization").value_or("");
    // The 7 characters cut off are "Bearer " with its space; a header without that prefix is
    // treated like an unknown token.
    const auto it = auth.starts_with("Bearer ") ? tokens.find(auth.substr(7)) : tokens.end();
    if (it == tokens.end()) return message_reply(401, "Unauthenticated.");
    call.user = it->second;
  }
  return (this->*route)(call);
}

// Looks up a target and checks that the user may see it. A deleted target, or one reached through
// the wrong kind, is 404 just like an unknown id; only then does a missing right give 403. refusal
// is filled only when the result is null. The pointer leads into targets, so callers hold the
// mutex while they use it.
TargetState* FakeService::Impl::find_target(TargetKind kind, const std::string& id,
                                            std::size_t user, http::Response& refusal) {
  auto it = targets.find(id);
  if (it == targets.end() || it->second.target.deleted || it->second.target.kind != kind) {
    refusal = message_reply(404, not_found_text(kind));
    return nullptr;
  }
  const auto& shared = it->second.target.shared_with;
  // The range check comes first because user is an index into users. Access then needs the owner's
  // id or an entry in shared_with.
  if (user >= users.size() || (users[user].id != owner_of(it->second.target) &&
                               std::ranges::find(shared, users[user].id) == shared.end())) {
    refusal = message_reply(403, "This action is unauthorized.");
    return nullptr;
  }
  return &it->second;
}

// Returns null alike for an unknown id, a different key, another user's upload or one no longer
// open, so the caller cannot tell which it was. The pointer leads into uploads.
UploadState* FakeService::Impl::find_open_upload(const std::string& id, const std::string& key,
                                                 std::size_t user) {
  auto it = uploads.find(id);
  if (it == uploads.end() || it->second.info.key != key || it->second.user != user ||
      it->second.info.state != MultipartUpload::State::open) {
    return nullptr;
  }
  return &it->second;
}

http::Response FakeService::Impl::route_login(Call& call) {
  if (auto bad = check_json(call, {{"email", Type::string, true}, {"password", Type::string, true}},
                            false)) {
    return *bad;
  }
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    const auto email = call.json->at("email").get<std::string>();
    const auto password = call.json->at("password").get<std::string>();
    for (std::size_t i = 0; i < users.size(); ++i) {
      const auto& u = users[i];
      if (u.email != email || u.password != password) continue;
      std::string token;
      // A user who is already signed in gets the existing token back, so repeated logins share one
      // token until logout erases it.
      for (const auto& [value, index] : tokens) {
        if (index == i) token = value;
      }
      if (token.empty()) {
        token = fmt::format("{}|{}", u.id, random_hex(20));
        // The token maps to the position in users, not to the user's id; dispatch_api copies that
        // position into call.user.
        tokens[token] = i;
      }
      const json signed_in = {{"token", token}, {"user", user_json(u)}};
      if (options.shapes.login_bare) return json_reply(200, signed_in);
      return json_reply(200, {{"data", signed_in}});
    }
    return message_reply(401, "Credenciais inválidas");
  });
}

http::Response FakeService::Impl::route_logout(Call& call) {
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    // dispatch_api has already matched this header against "Bearer " and a known token, so it is
    // long enough for substr(7). Since logins share a token, this signs out each of them.
    tokens.erase(call.req.header("Authorization").value_or("").substr(7));
    return message_reply(200, "Logout realizado com sucesso");
  });
}

http::Response FakeService::Impl::route_user(Call& call) {
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    return json_reply(200, {{"data", user_json(users[call.user])}});
  });
}

http::Response FakeService::Impl::route_create_album(Call& call) {
  // The value of tipo is only checked, not used: the new album gets a fixed title and the caller
  // as owner.
  if (auto bad = check_json(call, {{"tipo", Type::integer, false}}, false)) return *bad;
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    Target t;
    t.title = "Novo álbum";
    t.owner = users[call.user].id;
    auto& created = add_target_locked(t);
    return json_reply(200, {{"data", album_json(created.target)}});
  });
}

http::Response FakeService::Impl::route_clone(Call& call) {
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    // The dispatch reaches this route only after kind_of_segment accepted the segment, so the
    // optional holds a value.
    const auto kind = *kind_of_segment(call.segments[0]);
    auto* source = find_target(kind, call.segments[1], call.user, refusal);
    if (source == nullptr) return refusal;
    // Copied by value, so the changes below leave the source as it was. Only the target record is
    // taken, not the TargetState around it.
    Target copy = source->target;
    copy.owner = users[call.user].id;
    // Clears what identifies the source before the copy is added as a target of its own.
    copy.id.clear();
    copy.slug.clear();
    copy.collection_id.reset();
    // "Festa" becomes "Festa (cópia)", while an untitled target stays untitled.
    if (copy.title) *copy.title += " (cópia)";
    auto& created = add_target_locked(copy);
    const char* key = options.shapes.clone_album_key ? "album" : "data";
    return json_reply(200, {{"success", true}, {key, album_json(created.target)}});
  });
}

http::Response FakeService::Impl::route_tree(Call& call) {
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    auto* t = find_target(*kind_of_segment(call.segments[0]), call.segments[1], call.user, refusal);
    if (t == nullptr) return refusal;
    // Denied access is answered with status 200 and an inactive subscription in place of the tree,
    // so it shows in the body and not in the status.
    if (t->target.access_denied) {
      return json_reply(
          200, {{"data", {{"is_subscribed", false}, {"subscription_status", "inactive"}}}});
    }
    const auto media = *media_of_segment(call.segments[2]);
    const auto& tree = t->tree(media);
    // Despite its name this is the flat list of all folders in the tree; the nesting is expressed
    // by parent_id alone, and children stays empty.
    json parents = json::array();
    for (const auto& f : tree.folders) {
      parents.push_back(
          {{"id", f.id}, {"nome", f.nome}, {"path", f.path}, {"parent_id", f.parent_id}});
    }
    json root = {{"id", tree.root_id},
                 {"nome", media == MediaKind::photo ? "Fotos" : "Vídeos"},
                 {"data_cadastro", "2024-01-15 10:00:00"},
                 {"nivel", 0},
                 {"parents", parents},
                 {"children", json::array()}};
    if (options.shapes.tree_bare) return json_reply(200, root);
    return json_reply(200, {{"data", root}});
  });
}

http::Response FakeService::Impl::route_create_folder(Call& call) {
  std::optional<std::int64_t> parent;
  if (call.segments.size() == 5) {
    // A folder segment that is not a number is refused before the body is looked at.
    parent = parse_int(call.segments[4]);
    if (!parent) return message_reply(404, "Pasta não encontrada");
  }
  if (auto bad = check_json(call, {{"nome", Type::string, true}}, false)) return *bad;
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    auto* t = find_target(*kind_of_segment(call.segments[0]), call.segments[1], call.user, refusal);
    if (t == nullptr) return refusal;
    const auto nome = call.json->at("nome").get<std::string>();
    // An empty name is refused only after the target lookup, so a wrong target is reported first.
    if (nome.empty()) return invalid_reply({{"nome", {"O campo nome é obrigatório."}}});
    auto& tree = t->tree(*media_of_segment(call.segments[2]));
    // Without a fifth segment the parent is passed as 0.
    auto folder = create_folder_locked(tree, nome, parent.value_or(0));
    if (!folder) return message_reply(404, "Pasta não encontrada");
    const json record = {{"id", folder->id}, {"nome", folder->nome}, {"id_pai", folder->parent_id}};
    // The same record can go out in an envelope, as a one-element list or bare, as the shape
    // option selects.
    switch (options.shapes.folder_created) {
      case Shapes::Created::object: return json_reply(200, {{"success", true}, {"data", record}});
      case Shapes::Created::list: return json_reply(200, {{"data", json::array({record})}});
      case Shapes::Created::bare: return json_reply(200, record);
    }
    return json_reply(200, record);
  });
}

// Answers one page of a folder's media. Query and folder id are checked before run_effect; the
// target and the folder's existence are checked inside it, under the lock.
http::Response FakeService::Impl::route_listing(Call& call) {
  // Built only to borrow its query_param lookup for the incoming query.
  RecordedRequest probe;
  probe.query = call.req.query;
  const auto page_text = probe.query_param("page");
  const auto per_text = probe.query_param("perPage");
  // Refused even when perPage is given as well.
  if (probe.query_param("per_page")) {
    return invalid_reply({{"per_page", {"Parâmetro desconhecido per_page: use perPage."}}});
  }
  if (!page_text || !per_text) {
    return invalid_reply({{"perPage", {"Os parâmetros page e perPage são obrigatórios."}}});
  }
  const auto page = parse_int(*page_text);
  const auto per_page = parse_int(*per_text);
  // perPage must be at least 1 because it is the divisor for the last page. A page below 1 is
  // accepted here and raised to 1 later.
  if (!page || !per_page || *per_page < 1) {
    return invalid_reply({{"perPage", {"Os parâmetros page e perPage devem ser inteiros."}}});
  }
  std::optional<std::int64_t> folder;
  if (call.segments.size() == 5) {
    folder = parse_int(call.segments[4]);
    if (!folder) return message_reply(404, "Pasta não encontrada");
  }
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    auto* t = find_target(*kind_of_segment(call.segments[0]), call.segments[1], call.user, refusal);
    if (t == nullptr) return refusal;
    const auto& tree = t->tree(*media_of_segment(call.segments[2]));
    const auto key = tree.folder_key(folder.value_or(0));
    if (!key) return message_reply(404, "Pasta não encontrada");
    // A folder that exists but has no media entry lists as empty, whereas an unknown folder was
    // already refused with 404. Being static, the empty vector outlives the reference bound to it.
    static const std::vector<json> kNone;
    const auto it = tree.media.find(*key);
    const auto& items = it == tree.media.end() ? kNone : it->second;
    const auto total = static_cast<std::int64_t>(items.size());
    const std::int64_t current = std::max<std::int64_t>(*page, 1);
    // Division rounded up: 45 items at 20 per page give (45 + 19) / 20 = 3 pages. An empty folder
    // still has one page.
    const std::int64_t last = std::max<std::int64_t>(1, (total + *per_page - 1) / *per_page);
    json data = json::array();
    // With those numbers page 3 starts at 40 and stops at 45, giving 5 items. Page 4 returns an
    // empty list while current_page still says 4.
    if (current <= last) {
      const auto from = (current - 1) * *per_page;
      for (auto i = from; i < std::min(total, from + *per_page); ++i) {
        data.push_back(items[static_cast<std::size_t>(i)]);
      }
    }
    json page_object = {{"data", data}};
    if (!options.shapes.listing_no_meta) {
      page_object["meta"] = {{"current_page", current},
                             {"last_page", last},
                             {"per_page", *per_page},
                             {"total", total}};
    }
    // The envelope puts the page object under a second data key, so the items then sit at
    // data.data.
    if (!options.shapes.listing_enveloped) return json_reply(200, page_object);
    return json_reply(200, {{"success", true}, {"data", page_object}});
  });
}

http::Response FakeService::Impl::route_startup(Call& call) {
  // The three fields are checked for presence and type, but the reply does not depend on their
  // values: it carries the current version_info, read under the lock.
  if (auto bad = check_json(call,
                            {{"app_version", Type::string, true},
                             {"system_info", Type::object, true},
                             {"metrics", Type::object, true}},
                            false)) {
    return *bad;
  }
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    return json_reply(
        200,
        {{"success", true}, {"message", "Informações recebidas"}, {"version_info", version_info}});
  });
}

}  // namespace tovrel::fake
