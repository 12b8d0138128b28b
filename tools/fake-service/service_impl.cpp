/*
 * Runs the fake service's request pipeline, its in-memory model and its storage uploads. handle
 * splits off control routes and CORS preflights; handle_request logs the rest, picks at most one
 * fault rule, and passes the call to storage_put or dispatch_api, after which finish logs the
 * outcome. storage_put does its work through run_effect, where a fault can delay, replace or drop
 * the answer. One mutex guards the log, faults, uploads and objects, and cv wakes those waiting
 * for a change. The helpers ending in _locked take no lock themselves, so their caller must hold
 * it once the server runs.
 */
#include "fake-service/service_impl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "fake-service/digest.hpp"
#include "fake-service/tls.hpp"

namespace tovrel::fake {

using json = nlohmann::json;

namespace {

// Limit for bodies under /api/, which are held in memory whole; storage uploads are streamed by
// receive and do not come under it.
constexpr std::size_t kMaxApiBody = 64 * 1024 * 1024;

// Allocated ids never hit a status number: an id such as 404 in a URL looks like a status to
// the client's error classifier.
bool status_like(std::int64_t id) {
  return id == 400 || id == 401 || id == 403 || id == 404 || id == 422;
}

std::string json_content_type() { return "application/json"; }

// Splits a multipart body into name and value pairs, in body order and with repeated names kept,
// since check_form judges the order. A body that breaks the framing, or a part without a name,
// gives nullopt for the whole form.
std::optional<HeaderList> parse_form(std::string_view body, std::string_view content_type) {
  auto b = content_type.find("boundary=");
  if (b == std::string_view::npos) return std::nullopt;
  // The 9 is the length of "boundary=". From boundary="abc"; x=y the cut at the semicolon leaves
  // "abc" in quotes, the quotes go next, and the delimiter becomes --abc.
  std::string_view boundary = content_type.substr(b + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + std::string(boundary);
  // Text before the first delimiter is skipped.
  auto pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += delim.size();
  HeaderList fields;
  while (true) {
    // pos stands just behind a delimiter here: "--" closes the form, and a line break opens
    // another part.
    if (body.substr(pos, 2) == "--") return fields;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(pos, head_end - pos);
    std::optional<std::string> name;
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const auto line = head.substr(0, eol);
      const auto colon = line.find(':');
      // Wraps the header name in a one-entry list so that http::find_header does the name
      // comparison.
      if (colon != std::string_view::npos &&
          http::find_header({{std::string(line.substr(0, colon)), ""}}, "Content-Disposition")) {
        const auto n = line.find("name=\"");
        if (n != std::string_view::npos) {
          const auto end = line.find('"', n + 6);
          if (end == std::string_view::npos) return std::nullopt;
          name = std::string(line.substr(n + 6, end - n - 6));
        }
      }
      // The last header line has no line break of its own, because head stops before the blank
      // line.
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    if (!name) return std::nullopt;
    const auto value_start = head_end + 4;
    // The line break before the delimiter belongs to the framing, so it is searched for together
    // with the delimiter and left out of the value. An empty value is found right at value_start.
    const auto next = body.find("\r\n" + delim, value_start);
    if (next == std::string_view::npos) return std::nullopt;
    fields.emplace_back(*name, std::string(body.substr(value_start, next - value_start)));
    // Skips the line break (2) and the delimiter, which restores the position the top of the loop
    // expects.
    pos = next + 2 + delim.size();
  }
}

// The answer that stands in for the real one. A plan with just a status gets a JSON message with
// its reason phrase; a plan with just a body gets status 200.
http::Response fault_reply(const Fault& f) {
  http::Response res;
  res.status = f.plan().status.value_or(200);
  if (f.plan().body) {
    res.body = *f.plan().body;
  } else {
    res.body = json{{"message", std::string(http::reason_phrase(res.status))}}.dump();
  }
  // handle_request appends the plan's headers later, so a content type among them must suppress
  // the default here or the reply would carry two.
  bool has_type = false;
  for (const auto& [name, value] : f.plan().headers) {
    if (http::find_header({{name, ""}}, "Content-Type")) has_type = true;
  }
  if (!has_type) res.headers.emplace_back("Content-Type", json_content_type());
  return res;
}

}  // namespace

http::Response json_reply(int status, const json& body) {
  http::Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", json_content_type());
  // Texts from outside (names, bodies in the log) need not be UTF-8: replace, never throw.
  res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return res;
}

http::Response message_reply(int status, std::string_view message) {
  return json_reply(status, json{{"message", std::string(message)}});
}

// The map is sorted by field, so the message is the first text of the alphabetically first field
// that has one: errors on "nome" and "album" give the text of "album". An empty map gives the
// general message.
http::Response invalid_reply(const std::map<std::string, std::vector<std::string>>& errors) {
  json list = json::object();
  std::string first;
  for (const auto& [field, texts] : errors) {
    list[field] = texts;
    if (first.empty() && !texts.empty()) first = texts.front();
  }
  return json_reply(
      422, json{{"message", first.empty() ? "Dados inválidos." : first}, {"errors", list}});
}

// Both texts are inserted as they stand, so they must hold no XML markup characters.
http::Response xml_error(int status, std::string_view code, std::string_view message) {
  http::Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "application/xml");
  res.body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
      "<RequestId>{}</RequestId></Error>",
      code, message, random_hex(8));
  return res;
}

// Asks for the connection to be cut without an answer. finish leaves such a request marked as
// unanswered, and no CORS or fault headers are added to it.
http::Response dropped_reply() {
  http::Response res;
  res.drop = true;
  return res;
}

// UTC with the fraction fixed at zero. gmtime_r fills a local struct, whereas gmtime would share
// one buffer between the server threads. The text takes 27 characters plus the terminator.
std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return buf;
}

// --- model ---------------------------------------------------------------------------------

const Folder* TreeState::find(std::int64_t id) const {
  // The pointer leads into the folders vector, so it holds only until a folder is added or
  // removed. The root is not in the list and gives null.
  for (const auto& f : folders) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// The root has two spellings, 0 and root_id, which both become 0, the value stored as a folder's
// parent. With root_id 17, the ids 0 and 17 give 0, a known folder gives itself, and an unknown
// one gives nullopt.
std::optional<std::int64_t> TreeState::folder_key(std::int64_t id) const {
  if (id == 0 || id == root_id) return 0;
  if (find(id) != nullptr) return id;
  return std::nullopt;
}

// Sums over the folders, since media is grouped by folder.
std::size_t TreeState::count() const {
  std::size_t n = 0;
  for (const auto& [folder, items] : media) n += items.size();
  return n;
}

// The live parts carry bytes and file paths as well; the copy takes just their metadata. It is
// cleared first so that nothing already in info.parts is listed twice.
MultipartUpload UploadState::snapshot() const {
  MultipartUpload out = info;
  out.parts.clear();
  for (const auto& [n, p] : parts) out.parts.push_back(p.meta);
  return out;
}

// The random secret keys the upload signatures. The default user can be added without the lock
// because no other thread knows this object yet.
FakeService::Impl::Impl(Options opts) : options(std::move(opts)), secret(random_hex(32)) {
  version_info = {{"min_version", "2.0.0"},         {"recommended_version", "2.6.2"},
                  {"latest_version", "2.6.2"},      {"update_required", false},
                  {"update_available", false},      {"force_update", false},
                  {"store_url", nullptr},           {"release_notes", nullptr},
                  {"feature_flags", json::object()}};
  if (options.seed_default_user) default_token = add_user_locked(User{}).token;
}

// The server's handler captures this, so the server must be gone before the members are destroyed.
FakeService::Impl::~Impl() { stop(); }

// next_id holds the last id given out. After 399 the values 400 and 401 are passed over and 402 is
// returned; the next call passes over 403 and 404 and returns 405. Users, targets, roots and
// folders draw on this one counter.
std::int64_t FakeService::Impl::allocate_id() {
  do {
    ++next_id;
  } while (status_like(next_id));
  return next_id;
}

// Fills in a missing id and token and returns the completed copy. tokens stores the index into
// users, which survives growth of the vector but would go wrong if an earlier user were erased.
// The first token seen becomes the default.
User FakeService::Impl::add_user_locked(User user) {
  if (user.id == 0) user.id = allocate_id();
  if (user.token.empty()) user.token = fmt::format("{}|{}", user.id, random_hex(20));
  users.push_back(user);
  tokens[user.token] = users.size() - 1;
  if (default_token.empty()) default_token = user.token;
  return user;
}

// A target with an id already in use replaces the old one, folders and media included. If the last
// id was 11, a target without an id becomes 12 with slug "album-12" or "evento-12", and its photo
// and video roots become 13 and 14.
TargetState& FakeService::Impl::add_target_locked(Target target) {
  if (target.id.empty()) target.id = std::to_string(allocate_id());
  if (target.slug.empty()) {
    target.slug =
        fmt::format("{}-{}", target.kind == TargetKind::evento ? "evento" : "album", target.id);
  }
  TargetState state;
  state.target = target;
  // Keeps the order of creation apart from the ids, which the caller may choose freely.
  state.created = ++next_created;
  state.photos.root_id = allocate_id();
  state.videos.root_id = allocate_id();
  auto [it, inserted] = targets.insert_or_assign(target.id, std::move(state));
  return it->second;
}

// Throws for an unknown id; inside a request the server's handler turns that into a 500 reply.
TargetState& FakeService::Impl::target_or_throw(std::string_view id) {
  auto it = targets.find(std::string(id));
  if (it == targets.end()) throw std::invalid_argument(fmt::format("unknown target {}", id));
  return it->second;
}

const TargetState& FakeService::Impl::target_or_throw(std::string_view id) const {
  auto it = targets.find(std::string(id));
  if (it == targets.end()) throw std::invalid_argument(fmt::format("unknown target {}", id));
  return it->second;
}

// An unknown parent gives nullopt before an id is spent or the tree is touched. Names are not
// compared, so siblings may share one.
std::optional<Folder> FakeService::Impl::create_folder_locked(TreeState& tree, std::string nome,
                                                              std::int64_t parent_id) {
  const auto parent_key = tree.folder_key(parent_id);
  if (!parent_key) return std::nullopt;
  Folder folder;
  folder.id = allocate_id();
  folder.nome = std::move(nome);
  folder.parent_id = *parent_key;
  // parent points into tree.folders, so the path must be built before push_back, which may move
  // the vector. A folder "B" under "A" gets the path "A/B".
  const Folder* parent = *parent_key == 0 ? nullptr : tree.find(*parent_key);
  folder.path = parent == nullptr ? folder.nome : parent->path + "/" + folder.nome;
  tree.folders.push_back(folder);
  return folder;
}

namespace {

// An item for add_media (id 0) leaves id and folder to be filled in there.
json seed_item(json item, std::int64_t id) {
  if (id == 0) {
    item.erase("id");
    item.erase("id_pasta");
  }
  return item;
}

}  // namespace

// A folder of 0 or less means the root and is written as null. With id 0 seed_item removes both id
// and id_pasta, whatever folder was passed.
json FakeService::Impl::photo_json(std::int64_t id, std::string nome, std::int64_t folder) {
  json item = {{"id", id},
               {"nome", nome},
               {"mini_url", thumbnail_url(nome)},
               {"med_url", thumbnail_url(nome)},
               {"arquivo_url", fmt::format("https://cdn.example.test/original/{}", nome)},
               {"preco", {{"default", 12.5}}},
               {"capa_album", false},
               {"id_pasta", folder > 0 ? json(folder) : json(nullptr)},
               {"created_at", now_text()},
               {"updated_at", now_text()}};
  return seed_item(std::move(item), id);
}

// Treats id 0 and the root folder as photo_json does.
json FakeService::Impl::video_json(std::int64_t id, std::string nome, std::int64_t folder) {
  json item = {{"id", id},
               {"nome", nome},
               {"arquivo_url", fmt::format("https://cdn.example.test/video/{}", nome)},
               {"thumbnail_url", thumbnail_url(nome)},
               {"preco", nullptr},
               {"duracao", 42},
               {"tamanho", 1048576},
               {"id_pasta", folder > 0 ? json(folder) : json(nullptr)},
               {"processing", false},
               {"created_at", now_text()},
               {"updated_at", now_text()}};
  return seed_item(std::move(item), id);
}

// Describes a user as the API does, with fixed values for what the model does not hold.
json FakeService::Impl::user_json(const User& user) const {
  std::string initials;
  for (std::size_t i = 0; i < user.nome.size(); ++i) {
    // Takes the first letter of up to two words: "Ana Maria Souza" gives "AM". A word that starts
    // with a non-ASCII letter is passed over, since one byte of a UTF-8 sequence is no valid text:
    // "Édson Lima" gives "L".
    if ((i == 0 || user.nome[i - 1] == ' ') && user.nome[i] != ' ' && initials.size() < 2 &&
        static_cast<unsigned char>(user.nome[i]) < 0x80) {
      initials.push_back(user.nome[i]);
    }
  }
  json out = {{"id", user.id},           {"nome", user.nome},
              {"email", user.email},     {"foto", nullptr},
              {"avatar", nullptr},       {"initials", initials},
              {"moeda", "BRL"},          {"is_pro", false},
              {"tipo", "fotografo"},     {"created_at", now_text()},
              {"updated_at", now_text()}};
  // Written last, so a key in extra overrides the standard one of the same name.
  if (user.extra.is_object()) {
    for (const auto& [key, value] : user.extra.items()) out[key] = value;
  }
  return out;
}

// Absent optional values are sent as null, so the keys are present for every target.
json FakeService::Impl::album_json(const Target& t) const {
  return {{"id", t.id},
          {"title", t.title ? json(*t.title) : json(nullptr)},
          {"slug", t.slug},
          {"type", t.kind == TargetKind::evento ? "evento" : "album"},
          {"categoria", t.categoria ? json(*t.categoria) : json(nullptr)}};
}

// Signs one value per line: method, key, expiry, content type and, for a part, upload id and
// number. presign and storage_put both call this, so a change to the order or the fields applies
// to both, and a URL for one part does not fit another.
std::string FakeService::Impl::signature(std::string_view method, std::string_view key,
                                         std::string_view expires, std::string_view content_type,
                                         const std::optional<PartRef>& part) const {
  std::string text = fmt::format("{}\n{}\n{}\n{}", method, key, expires, content_type);
  if (part) text += fmt::format("\n{}\n{}", part->upload_id, part->number);
  return hmac_sha256_hex(secret, text);
}

// The expiry is an absolute Unix time: at 1000 with a ttl of 60 the URL says 1060. The raw key is
// signed although the URL carries it percent-encoded, because storage_put decodes the path before
// checking. The content type is signed but not part of the URL, so the client must send exactly
// that header.
std::string FakeService::Impl::presign(std::string_view key, std::string_view content_type,
                                       std::chrono::seconds ttl,
                                       const std::optional<PartRef>& part) const {
  const auto expires = std::to_string(static_cast<long long>(std::time(nullptr)) + ttl.count());
  const auto sig = signature("PUT", key, expires, content_type, part);
  std::string url = fmt::format("{}/storage/{}?", base_url(), http::percent_encode_path(key));
  if (part) url += fmt::format("uploadId={}&partNumber={}&", part->upload_id, part->number);
  url += fmt::format("expires={}&sig={}", expires, sig);
  return url;
}

// --- lifecycle -----------------------------------------------------------------------------

std::string FakeService::Impl::base_url() const {
  // Valid after start, which sets the scheme and takes the port from the running server.
  return fmt::format("{}://127.0.0.1:{}", scheme, port);
}

// Does nothing when already running. Files and folders are prepared before the server exists, so a
// failure there throws without a port having been opened.
void FakeService::Impl::start() {
  if (server) return;
  // A TLS write to a peer that already hung up raises SIGPIPE, which would end the whole test
  // process; the write error is handled as a closed connection instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Uploads are written to incoming and then renamed into parts or objects. The three share one
  // parent because rename does not work across filesystems.
  if (options.storage == StorageMode::directory) {
    if (options.storage_dir.empty()) throw std::runtime_error("storage_dir is required");
    std::error_code ec;
    for (const char* sub : {"objects", "parts", "incoming"}) {
      std::filesystem::create_directories(options.storage_dir / sub, ec);
      if (ec) throw std::runtime_error(fmt::format("cannot create {}: {}", sub, ec.message()));
    }
  }
  // Each start makes a new token, which handle then demands on control routes; without a file the
  // token stays empty and handle asks for none.
  if (!options.control_token_file.empty()) {
    control_token = random_hex(32);
    const auto& file = options.control_token_file;
    ::unlink(file.c_str());
    // The old file is unlinked first because the mode 0600 applies only to a file that open
    // creates. O_EXCL makes the call fail if something has taken the name in between.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string text = control_token + "\n";
    // A short write counts as failure, since half a token would lock out its reader.
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!written) throw std::runtime_error(fmt::format("cannot write {}", file.string()));
  }
  std::optional<http::TlsIdentity> identity;
  if (options.tls) {
    auto made = make_loopback_identity();
    if (!made) throw std::runtime_error(made.error());
    identity = *made;
    cert_path = options.cert_file.empty() ? std::filesystem::path("fake-service-cert.pem")
                                          : options.cert_file;
    // Holds the certificate alone, for clients that need to trust this server.
    std::ofstream out(cert_path, std::ios::binary | std::ios::trunc);
    out << identity->cert_pem;
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", cert_path.string()));
    scheme = "https";
  }
  {
    // Clears what an earlier stop left behind; otherwise hold would drop requests as soon as they
    // waited.
    std::lock_guard lock(mutex);
    stopping = false;
  }
  server = std::make_unique<http::Server>([this](const http::Request& req, http::Body& body) {
    try {
      return handle(req, body);
    } catch (const std::exception& e) {
      // A fault of the fake itself: answer it rather than end the process.
      return message_reply(500, std::string("erro interno do serviço falso: ") + e.what());
    }
  });
  auto started = server->start(options.port, identity ? &*identity : nullptr);
  // A server that failed to start is discarded, or the check at the top would take it for a
  // running one and later calls would do nothing.
  if (!started) {
    server.reset();
    throw std::runtime_error(started.error());
  }
  port = server->port();
}

// The flag is raised and announced before the server stops, so that requests parked in hold wake
// up and give up instead of keeping their threads. The lock is released first because those
// threads need it to leave their wait. A second call finds no server and does no harm.
void FakeService::Impl::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    cv.notify_all();
  }
  if (server) server->stop();
  server.reset();
}

// --- pipeline ------------------------------------------------------------------------------

http::Response FakeService::Impl::handle(const http::Request& req, http::Body& body) {
  // Control requests do not go through handle_request, so they neither enter its log nor use up a
  // fault.
  if (req.path.starts_with("/_control/")) {
    // In a demo only the one who can read the token file may look inside or steer.
    if (!control_token.empty() && req.header("X-Control-Token") != control_token) {
      return json_reply(403, json{{"message", "control token required"}});
    }
    return control(req, body);
  }
  // The interface calls the service from its own origin (the window's app://localhost, the
  // bridge's loopback page), as the service allows.
  const auto origin = req.header("Origin");
  // Preflights are answered before handle_request as well: the browser sends them by itself, and a
  // fault meant for the real request must not be spent on one.
  if (origin && req.method == "OPTIONS" && req.path.starts_with("/api/")) {
    http::Response preflight;
    preflight.status = 204;
    preflight.headers = {
        {"Access-Control-Allow-Origin", *origin},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
        {"Access-Control-Allow-Headers", req.header("Access-Control-Request-Headers").value_or("")},
        {"Access-Control-Max-Age", "600"},
        {"Vary", "Origin"}};
    return preflight;
  }
  auto res = handle_request(req, body);
  // Added to error replies too, since a page cannot read a status without them. Retry-After must
  // be exposed by name because browsers hide it from scripts otherwise.
  if (origin && req.path.starts_with("/api/") && !res.drop) {
    res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    res.headers.emplace_back("Access-Control-Expose-Headers", "Retry-After");
    res.headers.emplace_back("Vary", "Origin");
  }
  return res;
}

// Works in three stages: log the request and claim a fault, read the body and route it, then
// settle the fault and log the answer. The lock is taken in short stretches and not held while the
// body is read or the route runs.
http::Response FakeService::Impl::handle_request(const http::Request& req, http::Body& body) {
  Call call(req, body);
  {
    std::lock_guard lock(mutex);
    // Number and fault are assigned under one lock, so parallel requests meet the rules in the
    // order of their seq.
    call.seq = next_seq++;
    RecordedRequest record;
    record.seq = call.seq;
    record.connection = req.connection;
    record.method = req.method;
    record.path = req.path;
    record.query = req.query;
    record.headers = req.headers;
    // The first live rule that matches takes the request, even if it merely counts it as skipped;
    // later rules do not see it. With skip 2, two requests raise skipped to 2 and the third is the
    // first to be hit.
    for (auto& f : faults) {
      if (f->exhausted() || !route_matches(f->fault.route(), req.method, req.path)) continue;
      if (f->skipped < f->fault.plan().skip) {
        ++f->skipped;
      } else {
        ++f->applied;
        call.fault = f;
        record.fault = f->fault.describe();
      }
      break;
    }
    log[call.seq] = std::move(record);
    cv.notify_all();
  }
  const Fault* rule = call.rule();
  // Reads the set number of bytes and then hangs up. For 20000 bytes the 16 KiB buffer takes up to
  // 16384 first, and the remainder limits the next read; 0 reads nothing.
  if (rule != nullptr && rule->plan().cut_request) {
    call.fault_used = true;
    std::uint64_t read = 0;
    char buffer[16 * 1024];
    while (read < *rule->plan().cut_request) {
      const auto want = std::min<std::uint64_t>(sizeof buffer, *rule->plan().cut_request - read);
      const auto n = body.read(buffer, static_cast<std::size_t>(want));
      if (n <= 0) break;
      read += static_cast<std::uint64_t>(n);
    }
    std::lock_guard lock(mutex);
    // The entry is looked up anew because the lock was free in between and the log may have
    // changed.
    if (auto it = log.find(call.seq); it != log.end()) {
      it->second.body_size = read;
      it->second.incomplete = !body.complete();
    }
    cv.notify_all();
    return dropped_reply();
  }

  http::Response res;
  // The body is left unread here, as storage_put streams it after its own checks.
  if (req.path.starts_with("/storage/")) {
    res = req.method == "PUT" ? storage_put(call)
                              : xml_error(405, "MethodNotAllowed", "The method is not allowed");
  } else if (req.path.starts_with("/api/")) {
    const bool read = body.read_all(call.raw, kMaxApiBody);
    {
      std::lock_guard lock(mutex);
      if (auto it = log.find(call.seq); it != log.end()) {
        it->second.body = call.raw;
        it->second.body_size = call.raw.size();
        it->second.incomplete = !read && !body.complete();
      }
    }
    if (!read) {
      // A failed read means either too large a body, answered with 413, or a client that went
      // away, which gets no answer. After 413 the connection is closed, because the unread rest
      // would be taken for the next request.
      res = body.complete() || body.received() >= kMaxApiBody
                ? message_reply(413, "Corpo da requisição grande demais")
                : dropped_reply();
      if (res.status == 413) res.close = true;
    } else {
      const auto type = req.header("Content-Type").value_or("");
      if (!call.raw.empty()) {
        // The service's parser refuses a key given twice in one object.
        std::vector<std::set<std::string>> keys;
        std::string repeated;
        // Keeps one set of keys for each object still open, so {"a":{"a":1}} passes while
        // {"a":1,"a":2} does not. Returning true keeps every value in the result.
        const json::parser_callback_t note_keys = [&](int, json::parse_event_t event,
                                                      json& parsed) {
          if (event == json::parse_event_t::object_start) keys.emplace_back();
          if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
          if (event == json::parse_event_t::key && !keys.empty() && repeated.empty() &&
              !keys.back().insert(parsed.get<std::string>()).second) {
            repeated = parsed.get<std::string>();
          }
          return true;
        };
        // Tried whatever the content type. A form fails here and leaves json empty, which does not
        // matter to check_form.
        try {
          call.json = json::parse(call.raw, note_keys);
          if (!repeated.empty()) {
            // An empty json together with a non-empty raw makes check_json answer 400 with this
            // text.
            call.json.reset();
            call.json_error = fmt::format("chave repetida \"{}\"", repeated);
          }
        } catch (const std::exception& e) {
          call.json.reset();
          call.json_error = e.what();
        }
      }
      if (type.find("multipart/form-data") != std::string::npos) {
        call.form = parse_form(call.raw, type);
      }
      {
        std::lock_guard lock(mutex);
        if (auto it = log.find(call.seq); it != log.end()) {
          it->second.json = call.json;
          if (call.form) it->second.form = *call.form;
        }
      }
      std::string_view rest(req.path);
      // The 5 is the length of "/api/". "/api/albuns/12/fotos" gives albuns, 12 and fotos. The
      // split comes before the decoding, so an encoded slash stays inside its segment, and a
      // trailing slash yields an empty last one.
      rest.remove_prefix(5);
      while (true) {
        const auto slash = rest.find('/');
        call.segments.push_back(http::percent_decode(rest.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      res = dispatch_api(call);
    }
  } else {
    res = message_reply(404, "Rota não encontrada");
  }

  if (rule != nullptr && !call.fault_used) {
    // Refused before the fault could act: it waits for the next matching request.
    std::lock_guard lock(mutex);
    // The use was counted when the rule was picked, so it has to be given back here.
    --call.fault->applied;
    if (auto it = log.find(call.seq); it != log.end()) it->second.fault.clear();
    rule = nullptr;
  }
  // Also reached when the real answer is kept, so a plan can add headers to a success, cut it
  // short or stall it.
  if (rule != nullptr && !res.drop) {
    for (const auto& h : rule->plan().headers) res.headers.push_back(h);
    if (rule->plan().cut_reply) res.cut_after = rule->plan().cut_reply;
    res.stall_after_head = rule->plan().stall_after_head;
  }
  // Logged before the server sends the reply: answered means that an answer was decided, not that
  // it arrived.
  finish(call, res);
  return res;
}

// Joins a route's real work with the fault. A plan with status 500 answers 500 and the effect does
// not run; with apply_then_fail as well, the effect runs and the client still sees 500.
// apply_then_fail without status or body runs the effect and drops the connection.
http::Response FakeService::Impl::run_effect(Call& call,
                                             const std::function<http::Response()>& effect) {
  // Set before the wait, so a request that gives up in hold still counts as a use of the rule.
  if (call.fault) call.fault_used = true;
  if (auto held = hold(call)) return *held;
  const Fault* rule = call.rule();
  const bool replaces = rule != nullptr && (rule->plan().status || rule->plan().body);
  if (replaces && !rule->plan().apply_then_fail) return fault_reply(*rule);
  http::Response res = effect();
  if (rule != nullptr && rule->plan().apply_then_fail) {
    return replaces ? fault_reply(*rule) : dropped_reply();
  }
  return res;
}

// Waits for the gate, then the barrier, then the delay, and returns nullopt to go on. The waits
// release the mutex, so other requests proceed meanwhile, and a stopping service ends them with a
// dropped reply.
std::optional<http::Response> FakeService::Impl::hold(Call& call) {
  const Fault* rule = call.rule();
  if (rule == nullptr) return std::nullopt;
  std::unique_lock lock(mutex);
  if (!rule->plan().gate.empty()) {
    cv.wait(lock, [&] { return stopping || open_gates.contains(rule->plan().gate); });
    if (stopping) return dropped_reply();
  }
  if (rule->plan().barrier_parties > 0) {
    auto& state = *call.fault;
    // Waiters watch the generation and not the count, which is back at 0 when they wake and may
    // already be rising for the next round. With three parties the count goes 1, 2, and the third
    // arrival resets it and moves the generation on, which releases the other two.
    const auto generation = state.barrier_generation;
    if (++state.barrier_waiting >= rule->plan().barrier_parties) {
      state.barrier_waiting = 0;
      ++state.barrier_generation;
      cv.notify_all();
    } else {
      const bool released = cv.wait_for(lock, rule->plan().barrier_cap, [&] {
        return stopping || state.barrier_generation != generation;
      });
      if (stopping) return dropped_reply();
      if (!released) {
        // Leaves the count, so that the next round does not reckon with a party that has gone.
        --state.barrier_waiting;
        return message_reply(503, "Barreira não completada a tempo");
      }
    }
  }
  if (rule->plan().delay.count() > 0) {
    // A plain sleep could not be ended by stop. The predicate keeps the many other notifications
    // from cutting the delay short.
    cv.wait_for(lock, rule->plan().delay, [&] { return stopping; });
    if (stopping) return dropped_reply();
  }
  return std::nullopt;
}

// answer_seq numbers the answers in the order they were decided, which can differ from the order
// of arrival in seq. A dropped request gets none, but waiters are woken for it all the same.
void FakeService::Impl::finish(Call& call, const http::Response& res) {
  std::lock_guard lock(mutex);
  if (auto it = log.find(call.seq); it != log.end()) {
    if (!res.drop) {
      it->second.answered = true;
      it->second.status = res.status;
      it->second.answer_seq = next_answer++;
    }
  }
  cv.notify_all();
}

// --- storage -------------------------------------------------------------------------------

std::filesystem::path FakeService::Impl::incoming_file() {
  // Locks the mutex itself, so the caller must not hold it. The random part keeps names apart when
  // a new run counts from the start in the same folder.
  std::lock_guard lock(mutex);
  return options.storage_dir / "incoming" / fmt::format("{}-{}", ++next_file, random_hex(4));
}

// Streams the body once, hashing as it goes. Directory mode writes a file, memory mode keeps the
// bytes, and otherwise just size and digests remain. Must be called without the mutex, both for
// incoming_file and so that a slow upload blocks no one.
Received FakeService::Impl::receive(http::Body& body, std::uint64_t declared) {
  Received r;
  Digest sha(Digest::Kind::sha256);
  Digest md5(Digest::Kind::md5);
  std::ofstream out;
  const auto mode = options.storage;
  if (mode == StorageMode::directory) {
    r.file = incoming_file();
    out.open(r.file, std::ios::binary | std::ios::trunc);
  } else if (mode == StorageMode::memory) {
    // The declared length is the client's word, so at most 64 MiB is reserved in advance; a longer
    // body grows the buffer as it arrives.
    r.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, 64 << 20)));
  }
  std::vector<char> buffer(256 * 1024);
  bool write_ok = true;
  while (true) {
    const auto n = body.read(buffer.data(), buffer.size());
    if (n <= 0) break;
    const auto size = static_cast<std::size_t>(n);
    sha.update(buffer.data(), size);
    md5.update(buffer.data(), size);
    if (mode == StorageMode::directory) {
      out.write(buffer.data(), n);
      // Reading goes on after a failed write, so body.complete() still tells whether the client
      // sent everything. storage_put uses that to choose between a 500 and a dropped connection.
      write_ok = write_ok && static_cast<bool>(out);
    } else if (mode == StorageMode::memory) {
      r.bytes.append(buffer.data(), size);
    }
    r.size += size;
  }
  if (out.is_open()) out.close();
  r.complete = body.complete() && write_ok;
  r.sha256 = sha.hex();
  r.md5 = md5.raw();
  // The path is cleared along with the file, so an incomplete upload never hands a file to the
  // caller.
  if (!r.complete && !r.file.empty()) {
    std::error_code ec;
    std::filesystem::remove(r.file, ec);
    r.file.clear();
  }
  return r;
}

// Takes an upload to a URL made by presign, either a whole object or one part. Length,
// authorization, signature, expiry and upload are checked before the body is read, so a refused
// upload stores nothing.
http::Response FakeService::Impl::storage_put(Call& call) {
  const auto& req = call.req;
  // The 9 is the length of "/storage/"; decoding restores the key that presign signed.
  const std::string key = http::percent_decode(std::string_view(req.path).substr(9));
  // A throwaway record, used for its query parser.
  RecordedRequest probe;
  probe.query = req.query;
  const auto expires = probe.query_param("expires");
  const auto sig = probe.query_param("sig");
  const auto upload_id = probe.query_param("uploadId");
  const auto part_text = probe.query_param("partNumber");
  if (!req.content_length) {
    auto res =
        xml_error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
    return res;
  }
  // The signature in the query is already the authorization, so a client that also sends its API
  // token is refused.
  if (req.header("Authorization")) {
    return xml_error(400, "InvalidArgument",
                     "Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter, "
                     "Signature query string parameter or the Authorization header should be "
                     "specified");
  }
  if (!expires || !sig || key.empty()) {
    return xml_error(403, "AccessDenied", "Query-string authentication requires expires and sig");
  }
  std::optional<PartRef> part;
  // Either parameter makes this a part upload, and then both are needed. A missing or non-numeric
  // part number becomes 0 and fails the range check.
  if (upload_id || part_text) {
    int number = 0;
    try {
      number = part_text ? std::stoi(*part_text) : 0;
    } catch (const std::exception&) {
      number = 0;
    }
    if (!upload_id || number < 1 || number > 10000) {
      return xml_error(400, "InvalidArgument",
                       "Part number must be an integer between 1 and 10000");
    }
    part = PartRef{*upload_id, number};
  }
  const auto content_type = req.header("Content-Type").value_or("");
  // Computed over the values as received, so a changed key, expiry, type or part fails here. A
  // missing content type counts as empty and matches only a URL signed with an empty one.
  if (*sig != signature("PUT", key, *expires, content_type, part)) {
    return xml_error(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you "
                     "provided. Check your key and signing method.");
  }
  long long expiry = 0;
  try {
    expiry = std::stoll(*expires);
  } catch (const std::exception&) {
    // Reads as long expired.
    expiry = 0;
  }
  const Fault* rule = call.rule();
  // Placed after the signature check, so the simulated expiry hits only requests that were
  // otherwise in order, and it gives the same answer as a real one.
  if (rule != nullptr && rule->plan().expired_presign) {
    call.fault_used = true;
    return xml_error(403, "AccessDenied", "Request has expired");
  }
  // A URL is still good in the very second it names.
  if (expiry < static_cast<long long>(std::time(nullptr))) {
    return xml_error(403, "AccessDenied", "Request has expired");
  }
  if (part) forget_upload_for_fault(call, part->upload_id);
  if (part) {
    // Turns away a part for an unknown, finished or differently keyed upload before its body is
    // read. The lock is released afterwards, so the state is checked again once the body is in.
    std::lock_guard lock(mutex);
    auto it = uploads.find(part->upload_id);
    if (it == uploads.end() || it->second.info.key != key ||
        it->second.info.state != MultipartUpload::State::open) {
      return xml_error(404, "NoSuchUpload",
                       "The specified upload does not exist. The upload ID may be invalid, or "
                       "the upload may have been aborted or completed.");
    }
  }

  // Nothing below runs until a fault's wait is over, and with a replacing fault the body is not
  // read at all.
  return run_effect(call, [&]() -> http::Response {
    Received got = receive(call.body, *req.content_length);
    std::unique_lock lock(mutex);
    if (auto it = log.find(call.seq); it != log.end()) {
      it->second.body_size = got.size;
      it->second.body_sha256 = got.sha256;
      it->second.incomplete = !call.body.complete();
    }
    if (!got.complete) {
      // The client went away (or the disk refused): nothing is stored.
      return call.body.complete() ? xml_error(500, "InternalError", "Could not store the object")
                                  : dropped_reply();
    }
    const std::string md5_hex = to_hex(got.md5);
    std::string etag = "\"" + md5_hex + "\"";
    if (part) {
      // The upload may have been completed or aborted while the body came in; the received file is
      // then removed, outside the lock.
      auto it = uploads.find(part->upload_id);
      if (it == uploads.end() || it->second.info.state != MultipartUpload::State::open) {
        lock.unlock();
        if (!got.file.empty()) std::filesystem::remove(got.file);
        return xml_error(404, "NoSuchUpload", "The specified upload does not exist.");
      }
      // Sending a part number again replaces the earlier part, and its old file goes first.
      PartState& p = it->second.parts[part->number];
      if (!p.file.empty()) {
        std::error_code ec;
        std::filesystem::remove(p.file, ec);
      }
      p.meta = StoredPart{part->number, got.size, got.sha256, etag};
      p.md5_raw = got.md5;
      p.bytes = std::move(got.bytes);
      p.file.clear();
      if (!got.file.empty()) {
        const auto dir = options.storage_dir / "parts" / part->upload_id;
        std::filesystem::create_directories(dir);
        p.file = dir / std::to_string(part->number);
        std::filesystem::rename(got.file, p.file);
      }
    } else {
      // An upload to an existing key replaces the object; its old file is removed before the new
      // one is moved in.
      ObjectState& o = objects.slot(key);
      if (!o.file.empty() && o.file != got.file) {
        std::error_code ec;
        std::filesystem::remove(o.file, ec);
      }
      o.meta = StoredObject{key, got.size, got.sha256, md5_hex, etag, content_type, 0};
      o.bytes = std::move(got.bytes);
      o.file.clear();
      if (!got.file.empty()) {
        // Keys may contain slashes and be of any length; their digest is always a plain name of 64
        // characters.
        o.file = options.storage_dir / "objects" / sha256_hex(key);
        std::filesystem::rename(got.file, o.file);
      }
    }
    lock.unlock();
    http::Response res;
    res.status = 200;
    // The upload is stored by now; the fault spoils just the ETag the client sees, while the model
    // keeps the right one.
    const EtagFault etag_fault = rule != nullptr ? rule->plan().etag : EtagFault::none;
    switch (etag_fault) {
      case EtagFault::none: res.headers.emplace_back("ETag", etag); break;
      case EtagFault::missing: break;
      case EtagFault::empty: res.headers.emplace_back("ETag", ""); break;
      case EtagFault::unquoted: res.headers.emplace_back("ETag", md5_hex); break;
      case EtagFault::invalid_byte:
        // Eight digits of the digest followed by the byte 0x01, a control character that a header
        // value may not contain.
        res.headers.emplace_back("ETag", "\"" + md5_hex.substr(0, 8) + "\x01\"");
        break;
    }
    return res;
  });
}

}  // namespace tovrel::fake
