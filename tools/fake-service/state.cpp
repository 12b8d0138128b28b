// The model as one JSON document and back, for the demo service that keeps what was uploaded
// to it across restarts (the binary's --state-file). Folder and media ids are kept as they
// were: the uploader remembers them.
#include <mutex>

#include "fake-service/fake_service.hpp"
#include "fake-service/service_impl.hpp"

namespace tovrel::fake {

using nlohmann::json;

namespace {

// Written as a word, not the enum's number, so a stored document does not depend on the order of
// TargetKind's values.
std::string target_word(TargetKind kind) { return kind == TargetKind::evento ? "evento" : "album"; }
// Inverse of target_word. Any string other than "evento" reads as album; a value that is not a
// string throws.
TargetKind target_kind(const json& j) {
  return j.get<std::string>() == "evento" ? TargetKind::evento : TargetKind::album;
}

// An absent value becomes an explicit null, so the key is still in the document and restore_state
// can read it with at(), which throws on a missing key.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}
// Inverse of optional_json: null gives nullopt, anything else must convert to T or get() throws.
template <class T>
std::optional<T> optional_of(const json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<T>();
}

// JSON object keys are strings, so the media map's integer folder ids are written as text: the
// items of folder 1004 go under "1004", those of the root under "0".
json tree_json(const TreeState& tree) {
  json folders = json::array();
  for (const auto& f : tree.folders) {
    folders.push_back(
        {{"id", f.id}, {"nome", f.nome}, {"path", f.path}, {"parent_id", f.parent_id}});
  }
  json media = json::object();
  for (const auto& [folder, items] : tree.media) media[std::to_string(folder)] = items;
  return {{"root_id", tree.root_id}, {"folders", folders}, {"media", media}};
}

// Inverse of tree_json. The folders keep their order, and their ids are taken from the document
// instead of being allocated anew.
TreeState tree_of(const json& j) {
  TreeState tree;
  tree.root_id = j.at("root_id").get<std::int64_t>();
  for (const auto& f : j.at("folders")) {
    tree.folders.push_back({f.at("id").get<std::int64_t>(), f.at("nome").get<std::string>(),
                            f.at("path").get<std::string>(),
                            f.at("parent_id").get<std::int64_t>()});
  }
  // std::stoll turns the key back into the folder id, "1004" into 1004, and throws when the key
  // does not start with a number.
  for (const auto& [folder, items] : j.at("media").items()) {
    tree.media[std::stoll(folder)] = items.get<std::vector<json>>();
  }
  return tree;
}

}  // namespace

// The lock is held from the first user to the last counter, so the document shows one moment of
// the model. Multipart uploads, the request log, faults and gates are not written.
json FakeService::state() const {
  std::lock_guard lock(impl_->mutex);
  const auto& m = *impl_;
  json users = json::array();
  for (const auto& u : m.users) {
    users.push_back({{"id", u.id},
                     {"nome", u.nome},
                     {"email", u.email},
                     {"password", u.password},
                     {"token", u.token},
                     {"extra", u.extra}});
  }
  json targets = json::array();
  // The map runs in id order, which says nothing about age, so `created` is stored with each
  // target to keep the order of creation.
  for (const auto& [id, t] : m.targets) {
    const auto& g = t.target;
    targets.push_back({{"id", g.id},
                       {"kind", target_word(g.kind)},
                       {"title", optional_json(g.title)},
                       {"slug", g.slug},
                       {"categoria", optional_json(g.categoria)},
                       {"deleted", g.deleted},
                       {"access_denied", g.access_denied},
                       {"collection_id", optional_json(g.collection_id)},
                       {"owner", g.owner},
                       {"shared_with", g.shared_with},
                       {"extra", g.extra},
                       {"created", t.created},
                       {"photos", tree_json(t.photos)},
                       {"videos", tree_json(t.videos)}});
  }
  json objects = json::array();
  for (const auto& [key, o] : m.objects) {
    // Bytes kept in memory are not part of the state; a file is.
    if (o.file.empty()) continue;
    // Only the path goes into the document. The bytes stay in the file, which has to be there
    // still when the state is restored.
    objects.push_back({{"key", o.meta.key},
                       {"size", o.meta.size},
                       {"sha256", o.meta.sha256},
                       {"md5", o.meta.md5},
                       {"etag", o.meta.etag},
                       {"content_type", o.meta.content_type},
                       {"parts", o.meta.parts},
                       {"file", o.file.string()}});
  }
  json registrations = json::array();
  for (const auto& r : m.registrations) {
    registrations.push_back({{"media", r.media == MediaKind::video ? "video" : "photo"},
                             {"target_id", r.target_id},
                             {"kind", target_word(r.kind)},
                             {"arquivo", r.arquivo},
                             {"original_name", r.original_name},
                             {"folder_id", optional_json(r.folder_id)},
                             {"collection_id", optional_json(r.collection_id)},
                             {"substituir", r.substituir},
                             {"object_found", r.object_found},
                             {"object_key", r.object_key},
                             {"media_id", r.media_id}});
  }
  // The counters go along so that numbering continues after a restart. Without next_id a new
  // service would start again from 1000 and could give out ids that restored folders or media
  // already have.
  return {{"users", users},       {"targets", targets},
          {"objects", objects},   {"registrations", registrations},
          {"next_id", m.next_id}, {"next_created", m.next_created}};
}

// Users, tokens, targets and registrations are replaced, while objects are merged: one already
// stored under another key stays, one under the same key is overwritten. The mutex is not
// recursive, so only members that expect the lock to be held, such as add_user_locked, may be
// called from here.
void FakeService::restore_state(const json& state) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  m.users.clear();
  // Tokens map to positions in `users`, so they cannot outlive the list cleared above.
  m.tokens.clear();
  m.default_token.clear();
  m.targets.clear();
  m.registrations.clear();
  for (const auto& u : state.at("users")) {
    // `extra` may be missing and then becomes an empty object; the other fields are required.
    m.add_user_locked({u.at("id").get<std::int64_t>(), u.at("nome").get<std::string>(),
                       u.at("email").get<std::string>(), u.at("password").get<std::string>(),
                       u.at("token").get<std::string>(), u.value("extra", json::object())});
  }
  for (const auto& t : state.at("targets")) {
    TargetState s;
    auto& g = s.target;
    g.id = t.at("id").get<std::string>();
    g.kind = target_kind(t.at("kind"));
    g.title = optional_of<std::string>(t.at("title"));
    g.slug = t.at("slug").get<std::string>();
    g.categoria = optional_of<std::string>(t.at("categoria"));
    g.deleted = t.at("deleted").get<bool>();
    g.access_denied = t.at("access_denied").get<bool>();
    g.collection_id = optional_of<std::string>(t.at("collection_id"));
    g.owner = t.at("owner").get<std::int64_t>();
    g.shared_with = t.at("shared_with").get<std::vector<std::int64_t>>();
    g.extra = t.value("extra", json::object());
    s.created = t.at("created").get<std::uint64_t>();
    s.photos = tree_of(t.at("photos"));
    s.videos = tree_of(t.at("videos"));
    // Keyed by id: if the document holds an id twice, the later entry wins.
    m.targets.insert_or_assign(g.id, std::move(s));
  }
  for (const auto& o : state.at("objects")) {
    ObjectState s;
    // Filled by position, so the order here must be that of StoredObject's fields. Swapping two of
    // the strings would still compile.
    s.meta = {o.at("key").get<std::string>(),    o.at("size").get<std::uint64_t>(),
              o.at("sha256").get<std::string>(), o.at("md5").get<std::string>(),
              o.at("etag").get<std::string>(),   o.at("content_type").get<std::string>(),
              o.at("parts").get<int>()};
    s.file = o.at("file").get<std::string>();
    // slot() is the table's one way to add a key, and the table also keeps the name endings that
    // any_named() looks up. `bytes` stays empty, as the content is in the file.
    m.objects.slot(s.meta.key) = std::move(s);
  }
  // Copied back as records and not run through register_media, which would add each item to a
  // listing again; the trees restored above already hold them.
  for (const auto& r : state.at("registrations")) {
    Registration reg;
    reg.media = r.at("media").get<std::string>() == "video" ? MediaKind::video : MediaKind::photo;
    reg.target_id = r.at("target_id").get<std::string>();
    reg.kind = target_kind(r.at("kind"));
    reg.arquivo = r.at("arquivo").get<std::string>();
    reg.original_name = r.at("original_name").get<std::string>();
    reg.folder_id = optional_of<std::int64_t>(r.at("folder_id"));
    reg.collection_id = optional_of<std::string>(r.at("collection_id"));
    reg.substituir = r.at("substituir").get<bool>();
    reg.object_found = r.at("object_found").get<bool>();
    reg.object_key = r.at("object_key").get<std::string>();
    reg.media_id = r.at("media_id").get<std::int64_t>();
    m.registrations.push_back(std::move(reg));
  }
  // Set last, so the stored counters hold whatever the loading above may have done to them.
  m.next_id = state.at("next_id").get<std::int64_t>();
  m.next_created = state.at("next_created").get<std::uint64_t>();
}

}  // namespace tovrel::fake
