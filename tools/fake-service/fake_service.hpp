#pragma once
// A loopback fake of the web service and its object storage, for tests and local trials.
//
//   tovrel::fake::FakeService fake;          // or FakeService fake(options);
//   fake.start();                            // on 127.0.0.1 and [::1], one free port
//   ScopedEnv api("TOVREL_API_URL", fake.api_url());  // and NO_PROXY=127.0.0.1
//   auto album = fake.add_target({.title = "Casamento"});
//   ... run the client with fake.token() as its token ...
//   EXPECT_EQ(fake.requests_matching("POST /api/up/init").size(), 1u);
//
// Addresses: api_url() = http://127.0.0.1:PORT/api (the production base has the same "/api"
// path), presigned storage links under /storage/, the control endpoint under /_control/.
// With Options::tls the scheme is https and the certificate is written to Options::cert_file.
//
// Strict where the real service is strict:
// - the interface's own calls come from the page's origin: every /api reply to a request with an
//   Origin header carries CORS headers (Retry-After exposed), a preflight OPTIONS answers 204;
//   the list routes (albuns, albuns/compartilhados, events/meus-eventos,
//   events/eventos-participantes) page with page/perPage (all items without perPage) and filter
//   by order, search, tipo and status; thumbnails are data: URLs;
// - every /api request needs an Accept header, else 406; every /api route but "POST /api/login"
//   needs "Authorization: Bearer <known token>", else 401 {"message": "Unauthenticated."}; a
//   target, or a multipart upload, of another user answers 403 {"message": "This action is
//   unauthorized."} (an upload: 404 NoSuchUpload);
// - an unknown or deleted target answers 404 {"message": "Álbum não encontrado"} (or "Evento não
//   encontrado"); the segment must match the kind ("albuns" for albums, "events" for events);
//   an access-denied target makes the folder tree GET answer the subscription state instead;
// - JSON routes need Content-Type application/json and exactly the members and types the client
//   sends (target ids as strings, "partNumber" a number, abort's "upload_id"); form routes need
//   multipart/form-data with the fields in the client's order; else 422 {"message", "errors"};
//   a body that is not JSON, or repeats a key, answers 400; an unknown route 404, all with a JSON
//   "message"; listings need both "page" and "perPage" (422 without them or with "per_page");
//   a complete-multipart part's "content-length" must be "0" (422);
//   registrations name an object the storage holds (422, unless Options say otherwise);
// - presigned links carry "expires" (Unix seconds) and "sig" (HMAC-SHA256 over method, key,
//   expiry, content type and, for parts, upload id and part number). A wrong signature or a
//   different Content-Type answers 403 XML with Code SignatureDoesNotMatch; an expired link 403
//   with "AccessDenied" and "Request has expired"; a PUT without Content-Length 411, one that also
//   carries an Authorization header 400 InvalidArgument; a body that ends before its declared
//   length stores nothing and is logged as incomplete.
//
// Control endpoint (the binary's interface to what this class offers; not logged, no faults, no
// token): GET requests (?route=METHOD%20glob), POST clear-log, POST faults (one fault as JSON:
// route, nth, times, always, status, body, headers [[name, value]...], delay_ms,
// cut_reply_after, cut_request_after, stall_after_head, gate, barrier {parties, cap_ms},
// apply_then_fail, expired_presign, etag "missing"|"empty"|"unquoted"|"invalid_byte",
// upload_gone), GET
// unused-faults,
// POST clear-faults, POST gates/NAME/release, POST seed, POST shapes, POST version-info,
// POST revoke {token} (the service forgets a token: later calls with it answer 401),
// POST users, GET objects, GET uploads, GET registrations, GET targets, POST shutdown.
//
// Everything here is thread-safe; handlers run one thread per connection (no cap), so held
// requests never starve the others. stop() (and the destructor) end held and delayed handlers
// at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class TargetKind { album, evento };
enum class MediaKind { photo, video };

// Where stored objects and parts go: kept in memory (object_bytes() gives them back), streamed to
// files under Options::storage_dir, or only counted and hashed (for big transfers in benchmarks).
enum class StorageMode { memory, directory, count_only };

// Reply shapes the client must accept besides the default one.
struct Shapes {
  bool tree_bare = false;  // folder tree GET answers the root object without "data"
  enum class Created { object, list, bare };
  Created folder_created = Created::object;  // {"success","data":{..}} / {"data":[{..}]} / {..}
  bool listing_enveloped =
      false;                     // listing GET wraps its page {"data","meta"} in {"success","data"}
  bool listing_no_meta = false;  // listing pages carry no "meta"
  bool clone_album_key = false;  // clone replies put the album under "album" instead of "data"
  bool multipart_bare = false;   // create-multipart and sign-part answer the bare record
  bool login_bare = false;       // login answers {token, user} instead of {data: {token, user}}
  bool album_bare = false;       // one album's GET answers the record without "data"
};

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  StorageMode storage = StorageMode::memory;
  std::filesystem::path storage_dir{};  // StorageMode::directory; created when missing
  bool tls = false;
  // TLS only: the generated certificate (PEM) for 127.0.0.1 is written here; the client takes it
  // as its trust anchor. Empty: "fake-service-cert.pem" in the current folder.
  std::filesystem::path cert_file{};
  std::chrono::seconds presign_ttl{3600};
  // Complete-multipart refuses parts (but the last) smaller than this; 5 MiB mimics the store.
  std::uint64_t min_part_size = 0;
  // Registrations refuse (422) an object the storage does not hold: the single PUT's key, or a
  // completed multipart upload of the target created under the "arquivo" or original name.
  bool require_registered_object = true;
  Shapes shapes{};
  // A first user (User{} defaults) is added at construction; token() gives its token.
  bool seed_default_user = true;
  // A demo for people, not tests: a token drawn at start is written here (mode 0600), and the
  // control routes answer only a request that carries it as X-Control-Token. Empty: open.
  std::filesystem::path control_token_file{};
};

struct User {
  std::int64_t id = 0;  // 0: allocated
  std::string nome = "Fotógrafo Teste";
  std::string email = "foto@example.com";
  std::string password = "senha-secreta";
  std::string token{};  // empty: generated
  // Further members of the user record (moeda, is_pro, tipo, foto, ...) override the defaults.
  nlohmann::json extra = nlohmann::json::object();
};

struct Target {
  std::string id{};  // decimal text; empty: allocated (allocated ids skip 400, 401, 403, 404, 422)
  TargetKind kind = TargetKind::album;
  std::optional<std::string> title = "Álbum de teste";
  std::string slug{};  // empty: derived from the id
  std::optional<std::string> categoria{};
  bool deleted = false;        // answers 404 like an unknown target
  bool access_denied = false;  // the tree GET answers {"is_subscribed": false, ...}
  std::optional<std::string> collection_id{};
  std::int64_t owner = 0;  // the user id it belongs to; 0: the first user
  // Users who see it among the albums shared with them (or the events they take part in) and
  // may read it as the owner does.
  std::vector<std::int64_t> shared_with{};
  // Further members of its list and detail record (status, tipo, local, capa, ...) and, under
  // "estatisticas", of its statistics; they override the defaults.
  nlohmann::json extra = nlohmann::json::object();
};

// One folder of a target's photo or video tree, as the tree GET lists it.
struct Folder {
  std::int64_t id = 0;
  std::string nome{};
  std::string path{};          // names from the root joined by "/"
  std::int64_t parent_id = 0;  // 0 for a folder at the root
};

struct StoredObject {
  std::string key{};
  std::uint64_t size = 0;
  std::string sha256{};  // hex; empty for a multipart object in StorageMode::count_only
  std::string md5{};     // hex of the whole object (single PUT) or empty (multipart)
  std::string etag{};    // as the storage answered: "\"<md5>\"" or "\"<md5 of md5s>-N\""
  std::string content_type{};
  int parts = 0;  // 0 for a single PUT
};

struct StoredPart {
  int number = 0;
  std::uint64_t size = 0;
  std::string sha256{};
  std::string etag{};  // quoted MD5 hex, as answered
};

struct MultipartUpload {
  enum class State { open, completed, aborted };
  std::string upload_id{};
  std::string key{};
  std::string target_id{};
  TargetKind kind = TargetKind::album;
  std::string file_name{};  // "arquivo" of the create request
  std::string content_type{};
  State state = State::open;
  std::vector<StoredPart> parts{};  // by part number
};

struct Registration {
  MediaKind media = MediaKind::photo;
  std::string target_id{};
  TargetKind kind = TargetKind::album;
  std::string arquivo{};
  std::string original_name{};
  std::optional<std::int64_t> folder_id{};  // "sub"
  std::optional<std::string> collection_id{};
  bool substituir = false;
  bool object_found = false;  // a stored key ends in "/" + arquivo
  // The stored object the registration names: the single PUT's "<segment>/<id>/<arquivo>", else
  // the target's last completed multipart upload created with this arquivo or original name;
  // empty when neither exists.
  std::string object_key{};
  std::int64_t media_id = 0;
};

// One request as the fake saw it. Records appear when the request head has been read (so held
// requests can be waited for) and are completed when answered.
struct RecordedRequest {
  std::uint64_t seq = 0;         // arrival order, from 1
  std::uint64_t answer_seq = 0;  // answer order, from 1; 0 while unanswered or when none came
  std::uint64_t connection = 0;  // same number = same TCP connection
  std::string method{};
  std::string path{};    // as sent (percent-encoded), without the query
  std::string query{};   // as sent, without "?"
  HeaderList headers{};  // in the order sent
  std::string body{};    // raw body; empty for storage PUTs
  std::uint64_t body_size = 0;
  std::string body_sha256{};             // storage PUTs only
  std::optional<nlohmann::json> json{};  // the body, when it parsed as JSON
  HeaderList form{};                     // multipart/form-data fields in order (name, value)
  bool incomplete = false;               // the body ended before its declared length
  bool answered = false;
  int status = 0;       // 0: no reply (dropped or cut before the head)
  std::string fault{};  // what was applied, e.g. "status 503", "delay 2000ms"; empty when none

  std::optional<std::string> header(std::string_view name) const;  // ASCII case-insensitive
  // The query value of `name` (percent-decoded), when present.
  std::optional<std::string> query_param(std::string_view name) const;
};

// "METHOD glob": the method ("*" for any) and a glob over the path as sent, where "*" matches any
// run of characters ("/" included) and "?" one character. E.g. "PUT /storage/*",
// "GET /api/albuns/*/fotos/listar*".
bool route_matches(std::string_view route, std::string_view method, std::string_view path);

enum class EtagFault { none, missing, empty, unquoted, invalid_byte };

// A scripted failure for the requests matching a route. Faults are consulted in the order they
// were added: the first one on a route that still has requests to take owns the next matching
// request (letting it pass untouched while nth() is not reached yet), so faults added one after
// another on the same route apply one after another. A request the service refuses before the
// route's effect (401, 403, 406, 422...) does not use a fault up: the next one gets it.
//
//   fake.add_fault(Fault("POST /api/uploads/url-pre-assinada").status(503).times(3));
//   fake.add_fault(Fault("PUT /storage/*").nth(2).cut_request_after(1024));
//   fake.add_fault(Fault("GET /api/albuns/*").delay(std::chrono::seconds(2)));
class Fault {
 public:
  explicit Fault(std::string route);

  Fault& nth(std::size_t n);    // the n-th matching request (from 1); earlier ones pass
  Fault& times(std::size_t k);  // k consecutive matching requests (default 1)
  Fault& always();              // every matching request from then on

  // Replaces the reply (the route's effect is not applied, unless apply_then_fail()).
  Fault& status(int code, std::string body = {});
  Fault& header(std::string name, std::string value);  // added to the replaced or normal reply
  // Replaces the body (status 200 unless status() says otherwise): "success": false, broken
  // JSON, trailing garbage, duplicate keys, wrong types...
  Fault& body(std::string raw);
  Fault& delay(std::chrono::milliseconds d);  // before handling; ends at once on stop()
  // Declares the full Content-Length but closes the connection after this many body bytes.
  Fault& cut_reply_after(std::size_t body_bytes);
  // Stops reading the request body after this many bytes and closes without a reply.
  Fault& cut_request_after(std::size_t body_bytes);
  // Sends the reply's status line and headers, then nothing more until the client hangs up or
  // the fake stops.
  Fault& stall_after_head();
  Fault& gate(std::string name);  // held until release_gate(name) (or stop)
  // Held until `parties` requests wait at this fault together; 503 for those still waiting when
  // `cap` runs out.
  Fault& barrier(std::size_t parties, std::chrono::milliseconds cap);
  // The effect is applied (folder created, object stored, upload completed...), then the reply
  // is the status()/body() of this fault or, without one, lost: the connection closes.
  Fault& apply_then_fail();
  // Presign and sign-part hand out a link that has already expired; on a storage PUT the link is
  // treated as expired.
  Fault& expired_presign();
  Fault& etag(EtagFault kind);  // storage PUT replies: ETag missing, empty, unquoted or broken
  // Sign-part, complete-multipart and part PUTs: the service forgets the multipart upload the
  // request names before handling it (as an expiry rule would), so the route answers as for an
  // upload that no longer exists, unless status()/body() replace that reply.
  Fault& upload_gone();

  // What the fault does, for the service and for inspection.
  struct Plan {
    std::string route;
    std::size_t skip = 0;
    std::size_t count = 1;  // 0: always
    std::optional<int> status;
    std::optional<std::string> body;
    HeaderList headers;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> cut_reply;
    std::optional<std::size_t> cut_request;
    bool stall_after_head = false;
    std::string gate;
    std::size_t barrier_parties = 0;
    std::chrono::milliseconds barrier_cap{0};
    bool apply_then_fail = false;
    bool expired_presign = false;
    EtagFault etag = EtagFault::none;
    bool upload_gone = false;
  };
  const Plan& plan() const { return plan_; }
  const std::string& route() const { return plan_.route; }
  std::string describe() const;

 private:
  Plan plan_;
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 and serves until stop(); throws std::runtime_error when it cannot (a test
  // tool: a failed start should fail the test loudly).
  void start();
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;             // http(s)://127.0.0.1:PORT
  std::string api_url() const;              // base_url() + "/api"
  std::string storage_url() const;          // base_url() + "/storage"
  std::string control_url() const;          // base_url() + "/_control"
  std::filesystem::path cert_file() const;  // TLS: the certificate written at start
  const std::string& token() const;         // the default user's token

  // --- model -------------------------------------------------------------------------------
  User add_user(User user);
  void revoke_token(std::string_view token);
  // Adds a target with an empty photo and video tree (their roots get ids).
  Target add_target(Target target);
  std::optional<Target> target(std::string_view id) const;
  std::vector<Target> targets() const;
  void set_target_deleted(std::string_view id, bool deleted);
  void set_access_denied(std::string_view id, bool denied);

  std::int64_t root_folder_id(std::string_view target_id, MediaKind media) const;
  // Adds a folder under `parent_id` (absent, 0 or the root's id: at the root).
  Folder add_folder(std::string_view target_id, MediaKind media, std::string nome,
                    std::optional<std::int64_t> parent_id = std::nullopt);
  std::vector<Folder> folders(std::string_view target_id, MediaKind media) const;

  // Adds one listing item to a folder (absent or 0: the target's root). The item is given as the
  // listing shows it (any members, even broken ones); "id" is allocated when missing and
  // "id_pasta" set from the folder when missing. Answers the item as stored.
  nlohmann::json add_media(std::string_view target_id, MediaKind media,
                           std::optional<std::int64_t> folder_id, nlohmann::json item);
  // A complete photo or video item named `nome` with every listing field.
  static nlohmann::json photo_item(std::string nome);
  static nlohmann::json video_item(std::string nome);
  std::vector<nlohmann::json> media(std::string_view target_id, MediaKind media,
                                    std::optional<std::int64_t> folder_id = std::nullopt) const;

  // Applies a seed document (the binary's --seed file, POST /_control/seed):
  //   {"users": [{"id", "nome", "email", "password", "token", "extra"}...],
  //    "targets": [{"id", "kind": "album"|"evento", "title", "slug", "categoria", "deleted",
  //                 "access_denied", "collection_id", "owner": user id, "shared_with": [ids],
  //                 "extra": {record members},
  //                 "folders": {"photo": ["A", "A/B"], "video": [...]},   // paths, parents first
  //                 "media": {"photo": {"": [items], "A/B": [items]}, "video": {...}}}...]}
  // where an item is a name (a complete item of that name) or an item object; a target without
  // "owner" belongs to the seed's first user, else to the fake's first user. Throws
  // std::invalid_argument with the reason on a malformed seed.
  void apply_seed(const nlohmann::json& seed);

  // The whole model (users, targets with their folder trees and media, the objects stored in
  // files, the registrations and the id counters) as one document, and that document put back
  // in place of the current model. Throws nlohmann's exceptions on a malformed document.
  nlohmann::json state() const;
  void restore_state(const nlohmann::json& state);

  void set_shapes(Shapes shapes);
  // The "version_info" of the start-up reply (a sensible block with min 2.0.0 by default).
  void set_version_info(nlohmann::json version_info);

  // --- storage -----------------------------------------------------------------------------
  // Stores an object as a single PUT of `bytes` would, for tests that register without a transfer.
  StoredObject put_object(std::string key, std::string bytes,
                          std::string content_type = "application/octet-stream");
  std::optional<StoredObject> object(std::string_view key) const;
  std::vector<StoredObject> objects() const;
  // The stored bytes (memory and directory modes).
  std::optional<std::string> object_bytes(std::string_view key) const;
  std::vector<MultipartUpload> multipart_uploads() const;
  std::vector<Registration> registrations() const;
  // A valid presigned PUT link for `key`, as the presign route would hand out (ttl may be
  // negative for an expired one).
  std::string presigned_url(std::string_view key, std::string_view content_type,
                            std::chrono::seconds ttl = std::chrono::seconds(3600)) const;

  // --- request log -------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_matching(std::string_view route) const;
  // Waits until `pred` holds for the whole log; false on time-out.
  bool wait_for_requests(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                         std::chrono::milliseconds timeout) const;
  // Waits until at least `count` requests matching `route` have arrived.
  bool wait_for_requests(std::string_view route, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  void clear_log();

  // --- faults ------------------------------------------------------------------------------
  void add_fault(Fault fault);
  // Descriptions of faults that still wait for requests (an always() fault counts as used once
  // it applied once). A last check: EXPECT_THAT(fake.unused_faults(), IsEmpty()).
  std::vector<std::string> unused_faults() const;
  void clear_faults();
  void release_gate(std::string_view name);  // also lets later requests through that gate

  // Waits up to `wait` for POST /_control/shutdown; true once it came (the binary's main loop).
  bool shutdown_requested(std::chrono::milliseconds wait) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_{};
};

}  // namespace tovrel::fake
