/*
 * Implements the in-process side of a fake HTTP service: seeding users, targets, folders, media
 * and objects, scripting faults, and reading back what was received. The work is done on a shared
 * Impl; the accessors for targets, objects and the request log lock its mutex and return copies,
 * so a caller can use a result without the lock. Helpers whose names end in _locked are called
 * with that mutex already held. Waiting methods sleep on one condition variable and look at the
 * log or a flag again when woken. Faults are put together with a chained builder and then queued
 * by add_fault().
 */
#include "fake-service/fake_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "fake-service/digest.hpp"
#include "fake-service/http_server.hpp"
#include "fake-service/service_impl.hpp"

namespace tovrel::fake {

using json = nlohmann::json;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return http::find_header(headers, name);
}

// Returns the first parameter whose decoded name matches. A name without '=' gives an empty
// string, while an absent one gives nullopt: for "a=1&b", b yields "" and c yields nullopt.
// Splitting is done before decoding, so an escaped & or = stays part of its name or value.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view rest(query);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto param = rest.substr(0, amp);
    const auto eq = param.find('=');
    if (http::query_decode(param.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : http::query_decode(param.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

namespace {

// Matches with '?' for one character and '*' for a run of them, '/' included, so a star spans path
// segments. star remembers the last '*' and mark the text position it has swallowed up to. For
// "a*c" against "abcbc", c first matches at index 2 but the text goes on, so the star grows until
// c matches at index 4.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry the pattern after it. Going back to
      // the last star alone is enough, since an earlier one would gain nothing by growing.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool route_matches(std::string_view route, std::string_view method, std::string_view path) {
  const auto space = route.find(' ');
  if (space == std::string_view::npos) return glob_match(route, path);
  const auto want = route.substr(0, space);
  auto glob = route.substr(space + 1);
  while (!glob.empty() && glob.front() == ' ') glob.remove_prefix(1);
  return (want == "*" || want == method) && glob_match(glob, path);
}

// --- Fault ---------------------------------------------------------------------------------

Fault::Fault(std::string route) { plan_.route = std::move(route); }

// Turns a 1-based position into matches to skip: nth(3) gives skip 2, and 0 is taken as 1 so the
// subtraction cannot wrap around.
Fault& Fault::nth(std::size_t n) {
  plan_.skip = n > 0 ? n - 1 : 0;
  return *this;
}
// Count 0 is the mark set by always(), so times(0) is raised to 1. Of times() and always(), the
// later call wins.
Fault& Fault::times(std::size_t k) {
  plan_.count = std::max<std::size_t>(k, 1);
  return *this;
}
Fault& Fault::always() {
  plan_.count = 0;
  return *this;
}
// An empty body here leaves an earlier body() in place; to set an empty one, call body() itself.
Fault& Fault::status(int code, std::string body) {
  plan_.status = code;
  if (!body.empty()) plan_.body = std::move(body);
  return *this;
}
Fault& Fault::header(std::string name, std::string value) {
  plan_.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Fault& Fault::body(std::string raw) {
  plan_.body = std::move(raw);
  return *this;
}
Fault& Fault::delay(std::chrono::milliseconds d) {
  plan_.delay = d;
  return *this;
}
// Zero is a real value and not "off": the plan field is unset until this is called.
Fault& Fault::cut_reply_after(std::size_t body_bytes) {
  plan_.cut_reply = body_bytes;
  return *this;
}
Fault& Fault::cut_request_after(std::size_t body_bytes) {
  plan_.cut_request = body_bytes;
  return *this;
}
Fault& Fault::stall_after_head() {
  plan_.stall_after_head = true;
  return *this;
}
Fault& Fault::gate(std::string name) {
  plan_.gate = std::move(name);
  return *this;
}
Fault& Fault::barrier(std::size_t parties, std::chrono::milliseconds cap) {
  plan_.barrier_parties = parties;
  plan_.barrier_cap = cap;
  return *this;
}
Fault& Fault::apply_then_fail() {
  plan_.apply_then_fail = true;
  return *this;
}
Fault& Fault::expired_presign() {
  plan_.expired_presign = true;
  return *this;
}
Fault& Fault::etag(EtagFault kind) {
  plan_.etag = kind;
  return *this;
}
Fault& Fault::upload_gone() {
  plan_.upload_gone = true;
  return *this;
}

// Text for unused_faults(), such as "status 503, delay 200ms". It lists effects only, not skip or
// count, with header names but no values and at most 40 bytes of the body. A fault with no effect
// set reads "pass".
std::string Fault::describe() const {
  std::vector<std::string> parts;
  if (plan_.status) parts.push_back(fmt::format("status {}", *plan_.status));
  if (plan_.body) parts.push_back(fmt::format("body {}", plan_.body->substr(0, 40)));
  for (const auto& [name, value] : plan_.headers) parts.push_back(fmt::format("header {}", name));
  if (plan_.delay.count() > 0) parts.push_back(fmt::format("delay {}ms", plan_.delay.count()));
  if (plan_.cut_reply) parts.push_back(fmt::format("cut reply after {}", *plan_.cut_reply));
  if (plan_.cut_request) parts.push_back(fmt::format("cut request after {}", *plan_.cut_request));
  if (plan_.stall_after_head) parts.push_back("stall after head");
  if (!plan_.gate.empty()) parts.push_back(fmt::format("gate {}", plan_.gate));
  if (plan_.barrier_parties > 0) parts.push_back(fmt::format("barrier {}", plan_.barrier_parties));
  if (plan_.apply_then_fail) parts.push_back("apply then fail");
  if (plan_.expired_presign) parts.push_back("expired presign");
  if (plan_.upload_gone) parts.push_back("upload gone");
  switch (plan_.etag) {
    case EtagFault::none: break;
    case EtagFault::missing: parts.push_back("etag missing"); break;
    case EtagFault::empty: parts.push_back("etag empty"); break;
    case EtagFault::unquoted: parts.push_back("etag unquoted"); break;
    case EtagFault::invalid_byte: parts.push_back("etag invalid byte"); break;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out.empty() ? "pass" : out;
}

// --- FakeService ---------------------------------------------------------------------------

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // control() calls the public methods through this pointer, so it must be set before start() lets
  // requests in.
  impl_->owner = this;
}

FakeService::~FakeService() { stop(); }

void FakeService::start() { impl_->start(); }
void FakeService::stop() { impl_->stop(); }

std::uint16_t FakeService::port() const { return impl_->port; }
std::string FakeService::base_url() const { return impl_->base_url(); }
std::string FakeService::api_url() const { return impl_->base_url() + "/api"; }
std::string FakeService::storage_url() const { return impl_->base_url() + "/storage"; }
std::string FakeService::control_url() const { return impl_->base_url() + "/_control"; }
std::filesystem::path FakeService::cert_file() const { return impl_->cert_path; }
const std::string& FakeService::token() const { return impl_->default_token; }

User FakeService::add_user(User user) {
  std::lock_guard lock(impl_->mutex);
  return impl_->add_user_locked(std::move(user));
}

// Only the token lookup entry goes; the user stays in users. An unknown token is ignored.
void FakeService::revoke_token(std::string_view token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.erase(std::string(token));
}

Target FakeService::add_target(Target target) {
  std::lock_guard lock(impl_->mutex);
  return impl_->add_target_locked(std::move(target)).target;
}

std::optional<Target> FakeService::target(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->targets.find(std::string(id));
  if (it == impl_->targets.end()) return std::nullopt;
  return it->second.target;
}

std::vector<Target> FakeService::targets() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Target> out;
  for (const auto& [id, t] : impl_->targets) out.push_back(t.target);
  return out;
}

void FakeService::set_target_deleted(std::string_view id, bool deleted) {
  std::lock_guard lock(impl_->mutex);
  impl_->target_or_throw(id).target.deleted = deleted;
}

void FakeService::set_access_denied(std::string_view id, bool denied) {
  std::lock_guard lock(impl_->mutex);
  impl_->target_or_throw(id).target.access_denied = denied;
}

std::int64_t FakeService::root_folder_id(std::string_view target_id, MediaKind media) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->target_or_throw(target_id).tree(media).root_id;
}

// No parent is passed on as 0, the root. A parent that cannot be found throws instead of falling
// back to the root.
Folder FakeService::add_folder(std::string_view target_id, MediaKind media, std::string nome,
                               std::optional<std::int64_t> parent_id) {
  std::lock_guard lock(impl_->mutex);
  auto& tree = impl_->target_or_throw(target_id).tree(media);
  auto folder = impl_->create_folder_locked(tree, std::move(nome), parent_id.value_or(0));
  if (!folder) throw std::invalid_argument("unknown parent folder");
  return *folder;
}

std::vector<Folder> FakeService::folders(std::string_view target_id, MediaKind media) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->target_or_throw(target_id).tree(media).folders;
}

// Fills in id and id_pasta only when the item lacks them, so values given by the caller win; an
// item that is not an object is kept as it is. Key 0 is the root and is written as null: folder 7
// gives id_pasta 7, no folder gives null. The returned json equals the stored one.
json FakeService::add_media(std::string_view target_id, MediaKind media,
                            std::optional<std::int64_t> folder_id, json item) {
  std::lock_guard lock(impl_->mutex);
  auto& tree = impl_->target_or_throw(target_id).tree(media);
  const auto folder = tree.folder_key(folder_id.value_or(0));
  if (!folder) throw std::invalid_argument("unknown folder");
  if (item.is_object()) {
    if (!item.contains("id")) item["id"] = impl_->allocate_id();
    if (!item.contains("id_pasta")) {
      item["id_pasta"] = *folder == 0 ? json(nullptr) : json(*folder);
    }
  }
  tree.media[*folder].push_back(item);
  return item;
}

json FakeService::photo_item(std::string nome) { return Impl::photo_json(0, std::move(nome), 0); }
json FakeService::video_item(std::string nome) { return Impl::video_json(0, std::move(nome), 0); }

// An unknown folder and a folder with no media both give an empty list, whereas add_media() throws
// for the first. An unknown target throws in both.
std::vector<json> FakeService::media(std::string_view target_id, MediaKind media,
                                     std::optional<std::int64_t> folder_id) const {
  std::lock_guard lock(impl_->mutex);
  auto& tree = impl_->target_or_throw(target_id).tree(media);
  const auto folder = tree.folder_key(folder_id.value_or(0));
  if (!folder) return {};
  auto it = tree.media.find(*folder);
  return it == tree.media.end() ? std::vector<json>{} : it->second;
}

// Applies the seed entry by entry through the public add methods. The caller must not hold the
// mutex, since each of them locks it. Nothing is rolled back: if the third target is bad, the
// users and the first two targets stay, and other threads can see a seed half applied.
void FakeService::apply_seed(const json& seed) {
  auto fail = [](const std::string& why) { throw std::invalid_argument("seed: " + why); };
  if (!seed.is_object()) fail("not an object");
  // A missing or null member gives the fallback, and another type throws. flag below is stricter:
  // null is refused there.
  auto text = [&](const json& o, const char* key, std::string fallback) {
    if (!o.contains(key) || o[key].is_null()) return fallback;
    if (!o[key].is_string()) fail(fmt::format("{} must be a string", key));
    return o[key].get<std::string>();
  };
  auto flag = [&](const json& o, const char* key) {
    if (!o.contains(key)) return false;
    if (!o[key].is_boolean()) fail(fmt::format("{} must be a boolean", key));
    return o[key].get<bool>();
  };
  // Targets without an owner belong to the seed's first user (else to the fake's first).
  std::int64_t seed_owner = 0;
  for (const auto& u : seed.value("users", json::array())) {
    if (!u.is_object()) fail("a user must be an object");
    User user;
    if (u.contains("id")) {
      if (!u["id"].is_number_integer()) fail("user id must be an integer");
      user.id = u["id"].get<std::int64_t>();
    }
    user.nome = text(u, "nome", user.nome);
    user.email = text(u, "email", user.email);
    user.password = text(u, "password", user.password);
    user.token = text(u, "token", "");
    if (u.contains("extra")) user.extra = u["extra"];
    // The id is read from the returned user, since the seed may leave it out. Only the first user
    // finds seed_owner still 0 and sets it.
    const auto added_user = add_user(user);
    if (seed_owner == 0) seed_owner = added_user.id;
  }
  for (const auto& t : seed.value("targets", json::array())) {
    if (!t.is_object()) fail("a target must be an object");
    Target target;
    target.id = text(t, "id", "");
    const auto kind = text(t, "kind", "album");
    if (kind != "album" && kind != "evento") fail("kind must be album or evento");
    target.kind = kind == "evento" ? TargetKind::evento : TargetKind::album;
    // Three cases: no title member keeps the Target default, null clears the title, and a string
    // sets it.
    if (t.contains("title")) {
      target.title =
          t["title"].is_null() ? std::nullopt : std::optional<std::string>(text(t, "title", ""));
    }
    target.slug = text(t, "slug", "");
    if (t.contains("categoria") && !t["categoria"].is_null()) {
      target.categoria = text(t, "categoria", "");
    }
    if (t.contains("collection_id") && !t["collection_id"].is_null()) {
      target.collection_id = text(t, "collection_id", "");
    }
    target.deleted = flag(t, "deleted");
    target.access_denied = flag(t, "access_denied");
    target.owner = seed_owner;
    if (t.contains("owner")) {
      if (!t["owner"].is_number_integer()) fail("owner must be a user id");
      target.owner = t["owner"].get<std::int64_t>();
    }
    for (const auto& id : t.value("shared_with", json::array())) {
      if (!id.is_number_integer()) fail("shared_with must list user ids");
      target.shared_with.push_back(id.get<std::int64_t>());
    }
    if (t.contains("extra")) {
      if (!t["extra"].is_object()) fail("extra must be an object");
      target.extra = t["extra"];
    }
    // The target has to exist before its folders and media, which look it up by id. added.id is
    // used because the seed may omit the id.
    const auto added = add_target(target);
    for (const auto& [word, media] :
         {std::pair{"photo", MediaKind::photo}, std::pair{"video", MediaKind::video}}) {
      // Maps each folder path to its id, with "" for the root. It is rebuilt for photo and for
      // video, because the two trees are separate.
      std::map<std::string, std::int64_t> by_path = {{"", 0}};
      const auto folders_of = t.value("folders", json::object());
      for (const auto& path : folders_of.value(word, json::array())) {
        if (!path.is_string()) fail("folder paths must be strings");
        const auto p = path.get<std::string>();
        // Splits at the last slash: "A/B/C" has it at index 3, giving parent "A/B" and name "C".
        // The parent must already be in by_path, so a seed lists parents before children.
        const auto slash = p.rfind('/');
        const auto parent = slash == std::string::npos ? std::string() : p.substr(0, slash);
        const auto name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (name.empty() || !by_path.contains(parent)) fail("folder " + p + " has no parent");
        by_path[p] = add_folder(added.id, media, name, by_path[parent]).id;
      }
      // Held in a named value because items() only refers to it; a temporary could be gone before
      // the loop ran.
      const auto media_of = t.value("media", json::object()).value(word, json::object());
      for (const auto& [path, items] : media_of.items()) {
        if (!by_path.contains(path)) fail("media folder " + path + " is unknown");
        if (!items.is_array()) fail("media of " + path + " must be a list");
        for (const auto& item : items) {
          json value = item;
          if (item.is_string()) {
            value = media == MediaKind::photo ? photo_item(item.get<std::string>())
                                              : video_item(item.get<std::string>());
          }
          add_media(added.id, media, by_path[path], value);
        }
      }
    }
  }
}

void FakeService::set_shapes(Shapes shapes) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.shapes = shapes;
}

void FakeService::set_version_info(json version_info) {
  std::lock_guard lock(impl_->mutex);
  impl_->version_info = std::move(version_info);
}

// Hashing the content comes before the lock, so a large object does not hold up other threads for
// that long, and meta is filled before bytes is moved from. The etag is the MD5 in double quotes,
// and parts is 0.
StoredObject FakeService::put_object(std::string key, std::string bytes, std::string content_type) {
  const std::string md5 = md5_hex(bytes);
  StoredObject meta{
      key, bytes.size(), sha256_hex(bytes), md5, "\"" + md5 + "\"", std::move(content_type), 0};
  std::lock_guard lock(impl_->mutex);
  ObjectState& o = impl_->objects.slot(key);
  o.meta = meta;
  // An earlier object under this key may have left data, so both fields are emptied before the
  // storage mode fills one. count_only fills neither and keeps metadata alone.
  o.bytes.clear();
  o.file.clear();
  if (impl_->options.storage == StorageMode::memory) {
    o.bytes = std::move(bytes);
  } else if (impl_->options.storage == StorageMode::directory) {
    const auto dir = impl_->options.storage_dir / "objects";
    std::filesystem::create_directories(dir);
    // Hashing the key gives a file name of 64 hex digits, whatever slashes or length the key has.
    // The same key maps to the same file, which trunc overwrites.
    o.file = dir / sha256_hex(key);
    std::ofstream(o.file, std::ios::binary | std::ios::trunc) << bytes;
  }
  return meta;
}

std::optional<StoredObject> FakeService::object(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->objects.find(std::string(key));
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second.meta;
}

std::vector<StoredObject> FakeService::objects() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredObject> out;
  for (const auto& [key, o] : impl_->objects) out.push_back(o.meta);
  return out;
}

std::optional<std::string> FakeService::object_bytes(std::string_view key) const {
  std::filesystem::path file;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->objects.find(std::string(key));
    if (it == impl_->objects.end()) return std::nullopt;
    if (impl_->options.storage == StorageMode::memory) return it->second.bytes;
    if (impl_->options.storage == StorageMode::count_only) return std::nullopt;
    // Only the path is copied under the lock; the read happens after it is released, so a slow
    // disk does not block other threads.
    file = it->second.file;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<MultipartUpload> FakeService::multipart_uploads() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<MultipartUpload> out;
  for (const auto& [id, u] : impl_->uploads) out.push_back(u.snapshot());
  return out;
}

std::vector<Registration> FakeService::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registrations;
}

std::string FakeService::presigned_url(std::string_view key, std::string_view content_type,
                                       std::chrono::seconds ttl) const {
  return impl_->presign(key, content_type, ttl, std::nullopt);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  out.reserve(impl_->log.size());
  for (const auto& [seq, r] : impl_->log) out.push_back(r);
  return out;
}

std::vector<RecordedRequest> FakeService::requests_matching(std::string_view route) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& [seq, r] : impl_->log) {
    if (route_matches(route, r.method, r.path)) out.push_back(r);
  }
  return out;
}

// pred runs with the mutex held, so it must not call back into methods that lock it, such as
// requests(). It is tried before the first wait, so a condition already met returns true even with
// a zero timeout.
bool FakeService::wait_for_requests(
    const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // A fixed deadline, so wake-ups for other reasons do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Copied again on each round, because waiting gives up the lock and the log may have changed.
    std::vector<RecordedRequest> snapshot;
    snapshot.reserve(impl_->log.size());
    for (const auto& [seq, r] : impl_->log) snapshot.push_back(r);
    if (pred(snapshot)) return true;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      snapshot.clear();
      for (const auto& [seq, r] : impl_->log) snapshot.push_back(r);
      return pred(snapshot);
    }
  }
}

bool FakeService::wait_for_requests(std::string_view route, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  const std::string pattern(route);
  return wait_for_requests(
      [&](const std::vector<RecordedRequest>& log) {
        // At least count matches are enough, so extra requests do not fail the wait, and count 0
        // succeeds at once.
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) {
                 return route_matches(pattern, r.method, r.path);
               })) >= count;
      },
      timeout);
}

void FakeService::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void FakeService::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::make_shared<FaultState>(std::move(fault)));
}

std::vector<std::string> FakeService::unused_faults() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& f : impl_->faults) {
    if (!f->exhausted() && !(f->fault.plan().count == 0 && f->applied > 0)) {
      out.push_back(fmt::format("{}: {}", f->fault.route(), f->fault.describe()));
    }
  }
  return out;
}

// Only the faults go; gates released earlier stay in open_gates.
void FakeService::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

// The name is stored, so the release is remembered and not just signalled. notify_all is needed
// because different kinds of waiter share the variable, and waking a single one could pick the
// wrong one.
void FakeService::release_gate(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  impl_->open_gates.insert(std::string(name));
  impl_->cv.notify_all();
}

// Returns the flag as it stands when the wait ends, so a wait of 0 is a plain poll. Once raised,
// the flag is not lowered here.
bool FakeService::shutdown_requested(std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->shutdown_asked; });
}

}  // namespace tovrel::fake
