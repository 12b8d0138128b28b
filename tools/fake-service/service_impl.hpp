#pragma once
// Inner state of FakeService: the model, the request log, the faults and the route handlers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake-service/fake_service.hpp"
#include "fake-service/http_server.hpp"

namespace tovrel::fake {

struct FaultState {
  explicit FaultState(Fault f) : fault(std::move(f)) {}
  Fault fault;
  std::size_t skipped = 0;  // matching requests let through before nth()
  std::size_t applied = 0;
  std::size_t barrier_waiting = 0;
  std::size_t barrier_generation = 0;

  bool exhausted() const { return fault.plan().count != 0 && applied >= fault.plan().count; }
};

struct TreeState {
  std::int64_t root_id = 0;
  std::vector<Folder> folders;
  std::map<std::int64_t, std::vector<nlohmann::json>> media;  // folder id (0: root) -> items

  const Folder* find(std::int64_t id) const;
  // The media key of a folder id: 0 for the root (absent, 0 or the root's id), the id for a
  // folder of this tree, nullopt for any other id.
  std::optional<std::int64_t> folder_key(std::int64_t id) const;
  std::size_t count() const;  // items in every folder
};

struct TargetState {
  Target target;
  std::uint64_t created = 0;  // order of creation, for the lists' date order
  TreeState photos;
  TreeState videos;
  TreeState& tree(MediaKind m) { return m == MediaKind::photo ? photos : videos; }
  const TreeState& tree(MediaKind m) const { return m == MediaKind::photo ? photos : videos; }
};

struct ObjectState {
  StoredObject meta;
  std::string bytes;           // StorageMode::memory
  std::filesystem::path file;  // StorageMode::directory
};

// The stored objects by key, with every name a key ends in after one of its "/" kept beside
// them, so that a registration finds its object in one look-up however many are stored.
class ObjectTable {
 public:
  using Map = std::map<std::string, ObjectState>;
  // The object of `key`, added empty when absent.
  ObjectState& slot(const std::string& key);
  Map::iterator find(const std::string& key) { return map_.find(key); }
  Map::const_iterator find(const std::string& key) const { return map_.find(key); }
  Map::iterator end() { return map_.end(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  bool contains(const std::string& key) const { return map_.contains(key); }
  // Whether some key ends in "/" + `name`.
  bool any_named(std::string_view name) const { return tails_.contains(std::string(name)); }

 private:
  Map map_;
  std::unordered_set<std::string> tails_;
};

struct PartState {
  StoredPart meta;
  std::string md5_raw;  // binary MD5, for the multipart ETag
  std::string bytes;
  std::filesystem::path file;
};

struct UploadState {
  MultipartUpload info;
  std::size_t user = 0;  // index in users of its creator
  std::map<int, PartState> parts;
  std::uint64_t completed_order = 0;  // 0 while not completed
  MultipartUpload snapshot() const;
};

// What the storage sink received from one PUT body.
struct Received {
  bool complete = false;
  std::uint64_t size = 0;
  std::string sha256;
  std::string md5;
  std::string bytes;           // memory mode
  std::filesystem::path file;  // directory mode: the written temporary file
};

// One request on its way through the pipeline.
struct Call {
  Call(const http::Request& r, http::Body& b) : req(r), body(b) {}
  const http::Request& req;
  http::Body& body;
  std::uint64_t seq = 0;
  std::shared_ptr<FaultState> fault;
  std::string raw;  // buffered body of API routes
  std::optional<nlohmann::json> json;
  std::string json_error;
  std::optional<HeaderList> form;
  std::vector<std::string> segments;  // percent-decoded path segments after "/api/"
  std::size_t user = 0;               // index in users, once authenticated
  bool fault_used = false;            // the fault acted; else it is given back at the end

  const Fault* rule() const { return fault ? &fault->fault : nullptr; }
};

// Reply helpers shared by the route files.
http::Response json_reply(int status, const nlohmann::json& body);
http::Response message_reply(int status, std::string_view message);
http::Response invalid_reply(const std::map<std::string, std::vector<std::string>>& errors);
http::Response xml_error(int status, std::string_view code, std::string_view message);
http::Response dropped_reply();
// A data: URL of a small drawn image, different per name.
std::string thumbnail_url(std::string_view name);
nlohmann::json to_json(const RecordedRequest& r);
nlohmann::json to_json(const StoredObject& o);
nlohmann::json to_json(const MultipartUpload& u);
nlohmann::json to_json(const Registration& r);
nlohmann::json to_json(const Target& t);
// A fault from its JSON form (see the control endpoint in fake_service.hpp); throws
// std::invalid_argument.
Fault fault_from_json(const nlohmann::json& j);
std::string now_text();

struct FakeService::Impl {
  explicit Impl(Options opts);
  ~Impl();

  void start();
  void stop();
  std::string base_url() const;

  // --- model (callers hold `mutex`) ---
  User add_user_locked(User user);
  TargetState& add_target_locked(Target target);
  TargetState& target_or_throw(std::string_view id);
  const TargetState& target_or_throw(std::string_view id) const;
  std::optional<Folder> create_folder_locked(TreeState& tree, std::string nome,
                                             std::int64_t parent_id);
  std::int64_t allocate_id();
  static nlohmann::json photo_json(std::int64_t id, std::string nome, std::int64_t folder);
  static nlohmann::json video_json(std::int64_t id, std::string nome, std::int64_t folder);
  nlohmann::json user_json(const User& user) const;
  nlohmann::json album_json(const Target& target) const;
  std::int64_t owner_of(const Target& target) const;
  // A target as the list and detail routes show it to `user`.
  nlohmann::json target_record(const TargetState& state, std::size_t user) const;

  struct PartRef {
    std::string upload_id;
    int number = 0;
  };
  std::string presign(std::string_view key, std::string_view content_type, std::chrono::seconds ttl,
                      const std::optional<PartRef>& part) const;
  std::string signature(std::string_view method, std::string_view key, std::string_view expires,
                        std::string_view content_type, const std::optional<PartRef>& part) const;

  // --- control endpoint (control.cpp) ---
  http::Response control(const http::Request& req, http::Body& body);

  // --- pipeline ---
  http::Response handle(const http::Request& req, http::Body& body);
  // Every request but the control ones and CORS preflights.
  http::Response handle_request(const http::Request& req, http::Body& body);
  http::Response dispatch_api(Call& call);
  // The target named by a path segment pair for the calling user, or the 404 (unknown, deleted,
  // other kind) or 403 (another user's) the service answers for it (lock held).
  TargetState* find_target(TargetKind kind, const std::string& id, std::size_t user,
                           http::Response& refusal);
  // The multipart upload `id` of `key` open for `user` (lock held).
  UploadState* find_open_upload(const std::string& id, const std::string& key, std::size_t user);
  // Aborts the upload and drops its parts (lock held).
  void give_up_locked(UploadState& upload);
  // An upload_gone fault of the call forgets the upload `id` (no lock held).
  void forget_upload_for_fault(Call& call, const std::string& id);

  // Routes (api_routes.cpp, upload_routes.cpp); authentication is already checked.
  http::Response route_login(Call& call);
  http::Response route_logout(Call& call);
  http::Response route_user(Call& call);
  http::Response route_create_album(Call& call);
  http::Response route_clone(Call& call);
  http::Response route_tree(Call& call);
  http::Response route_create_folder(Call& call);
  http::Response route_listing(Call& call);
  http::Response route_startup(Call& call);
  http::Response route_target_list(Call& call);
  http::Response route_target_get(Call& call);
  http::Response route_statistics(Call& call);
  http::Response route_delete_media(Call& call);
  http::Response route_init(Call& call);
  http::Response route_upload_link(Call& call, bool multipart);
  http::Response route_upload_link_single(Call& call) { return route_upload_link(call, false); }
  http::Response route_upload_link_multipart(Call& call) { return route_upload_link(call, true); }
  http::Response route_sign_part(Call& call);
  http::Response route_complete(Call& call);
  http::Response route_abort(Call& call);
  http::Response route_photo(Call& call);
  http::Response route_video(Call& call);
  // Checks and records a registration, adding its item to the listing (lock held).
  std::optional<http::Response> register_media(Registration& reg, std::size_t user);
  // Assembles a completed multipart upload into its object (no lock held).
  std::optional<ObjectState> assemble(const UploadState& upload);
  http::Response storage_put(Call& call);
  // Gate, barrier and delay of the call's fault; a reply when the request must not go on.
  std::optional<http::Response> hold(Call& call);
  // Hold, fault reply or the route's effect, as the call's fault says.
  http::Response run_effect(Call& call, const std::function<http::Response()>& effect);
  Received receive(http::Body& body, std::uint64_t declared);
  std::filesystem::path incoming_file();
  void finish(Call& call, const http::Response& res);

  FakeService* owner = nullptr;
  bool shutdown_asked = false;
  Options options;
  std::string secret;
  std::string scheme = "http";
  std::uint16_t port = 0;
  std::filesystem::path cert_path;
  std::string control_token;  // empty: the control routes are open
  std::unique_ptr<http::Server> server;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;  // log changes, gates, barriers, stop
  bool stopping = false;

  std::vector<User> users;
  std::map<std::string, std::size_t> tokens;  // token -> index in users
  std::string default_token;
  std::map<std::string, TargetState> targets;
  std::int64_t next_id = 1000;
  std::uint64_t next_created = 0;
  std::uint64_t next_file = 0;
  std::uint64_t next_completion = 1;
  ObjectTable objects;
  std::map<std::string, UploadState> uploads;
  // The newest completed multipart upload of (kind, target, file name): its id.
  std::unordered_map<std::string, std::string> newest_completed;
  void mark_completed_locked(UploadState& upload);
  std::string registered_key_locked(const Registration& reg) const;
  // The newest completed upload of the target under `file_name` (lock held), or null.
  const UploadState* newest_completed_locked(TargetKind kind, const std::string& target_id,
                                             const std::string& file_name) const;
  std::vector<Registration> registrations;
  nlohmann::json version_info;

  std::map<std::uint64_t, RecordedRequest> log;
  std::uint64_t next_seq = 1;
  std::uint64_t next_answer = 1;

  std::vector<std::shared_ptr<FaultState>> faults;
  std::set<std::string> open_gates;
};

}  // namespace tovrel::fake
