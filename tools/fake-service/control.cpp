// The control endpoint: what the in-process API offers, over HTTP, for the binary's users.
#include <fmt/format.h>

#include "fake-service/service_impl.hpp"

namespace tovrel::fake {

using json = nlohmann::json;

namespace {

// Any kind other than evento comes out as album. apply_seed takes the same two words, so a
// reported kind can be sent back in a seed.
const char* kind_word(TargetKind k) { return k == TargetKind::evento ? "evento" : "album"; }
const char* media_word(MediaKind m) { return m == MediaKind::photo ? "photo" : "video"; }

// Each header becomes a [name, value] pair in a list, which keeps the order and repeated names; a
// JSON object would keep one value per name. Starting from json::array() makes an empty list come
// out as [] and not null. fault_from_json takes its headers in the same form.
json header_list(const HeaderList& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

}  // namespace

// The to_json overloads are picked by element type in the list lambda of control(). Here json is
// null when the record holds no JSON value, which a reader can tell from an empty object.
json to_json(const RecordedRequest& r) {
  json out = {{"seq", r.seq},
              {"answer_seq", r.answer_seq},
              {"connection", r.connection},
              {"method", r.method},
              {"path", r.path},
              {"query", r.query},
              {"headers", header_list(r.headers)},
              {"body", r.body},
              {"body_size", r.body_size},
              {"body_sha256", r.body_sha256},
              {"json", r.json ? *r.json : json(nullptr)},
              {"form", header_list(r.form)},
              {"incomplete", r.incomplete},
              {"answered", r.answered},
              {"status", r.status},
              {"fault", r.fault}};
  return out;
}

json to_json(const StoredObject& o) {
  return {{"key", o.key},    {"size", o.size}, {"sha256", o.sha256},
          {"md5", o.md5},    {"etag", o.etag}, {"content_type", o.content_type},
          {"parts", o.parts}};
}

// A state that is neither open nor completed is reported as aborted, so a new State value needs
// its own branch here.
json to_json(const MultipartUpload& u) {
  json parts = json::array();
  for (const auto& p : u.parts) {
    parts.push_back(
        {{"number", p.number}, {"size", p.size}, {"sha256", p.sha256}, {"etag", p.etag}});
  }
  const char* state = u.state == MultipartUpload::State::open        ? "open"
                      : u.state == MultipartUpload::State::completed ? "completed"
                                                                     : "aborted";
  return {{"upload_id", u.upload_id}, {"key", u.key},
          {"target_id", u.target_id}, {"kind", kind_word(u.kind)},
          {"file_name", u.file_name}, {"content_type", u.content_type},
          {"state", state},           {"parts", parts}};
}

json to_json(const Registration& r) {
  return {{"media", media_word(r.media)},
          {"target_id", r.target_id},
          {"kind", kind_word(r.kind)},
          {"arquivo", r.arquivo},
          {"original_name", r.original_name},
          {"folder_id", r.folder_id ? json(*r.folder_id) : json(nullptr)},
          {"collection_id", r.collection_id ? json(*r.collection_id) : json(nullptr)},
          {"substituir", r.substituir},
          {"object_found", r.object_found},
          {"object_key", r.object_key},
          {"media_id", r.media_id}};
}

// An unset title comes out as null, which is not the same as an empty string. owner, shared_with
// and extra can be seeded but are not reported.
json to_json(const Target& t) {
  return {{"id", t.id},
          {"kind", kind_word(t.kind)},
          {"title", t.title ? json(*t.title) : json(nullptr)},
          {"slug", t.slug},
          {"categoria", t.categoria ? json(*t.categoria) : json(nullptr)},
          {"deleted", t.deleted},
          {"access_denied", t.access_denied},
          {"collection_id", t.collection_id ? json(*t.collection_id) : json(nullptr)}};
}

// Builds the whole Fault before control() installs it, so a bad member throws
// std::invalid_argument and adds nothing. Members are visited in key order, since nlohmann::json
// sorts object keys: with both always and times 2 given, always sets the count to 0 and then times
// sets it to 2.
Fault fault_from_json(const json& j) {
  auto fail = [](const std::string& why) { throw std::invalid_argument("fault: " + why); };
  if (!j.is_object() || !j.contains("route") || !j["route"].is_string()) fail("route is required");
  Fault f(j["route"].get<std::string>());
  auto number = [&](const char* key) {
    // A parsed integer counts as unsigned only when it is not negative, so -1, 2.0 and "2" are all
    // refused. Zero passes, and nth() and times() then treat it as 1.
    if (!j[key].is_number_unsigned()) fail(fmt::format("{} must be a positive integer", key));
    return j[key].get<std::size_t>();
  };
  for (const auto& [key, value] : j.items()) {
    if (key == "route") continue;
    if (key == "nth") {
      f.nth(number("nth"));
    } else if (key == "times") {
      f.times(number("times"));
    } else if (key == "always") {
      // Only the JSON value true switches this on; false, 1 or "true" is accepted and changes
      // nothing. The other on/off members below work the same way.
      if (value == true) f.always();
    } else if (key == "status") {
      if (!value.is_number_integer()) fail("status must be an integer");
      f.status(value.get<int>());
    } else if (key == "body") {
      // A string becomes the body as it stands, while another value is dumped as JSON, so
      // {"ok":false} can be given without escaping.
      f.body(value.is_string() ? value.get<std::string>() : value.dump());
    } else if (key == "headers") {
      if (!value.is_array()) fail("headers must be a list of [name, value]");
      for (const auto& h : value) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) {
          fail("headers must be a list of [name, value]");
        }
        f.header(h[0].get<std::string>(), h[1].get<std::string>());
      }
    } else if (key == "delay_ms") {
      f.delay(std::chrono::milliseconds(number("delay_ms")));
    } else if (key == "cut_reply_after") {
      f.cut_reply_after(number("cut_reply_after"));
    } else if (key == "cut_request_after") {
      f.cut_request_after(number("cut_request_after"));
    } else if (key == "stall_after_head") {
      if (value == true) f.stall_after_head();
    } else if (key == "gate") {
      if (!value.is_string()) fail("gate must be a name");
      f.gate(value.get<std::string>());
    } else if (key == "barrier") {
      if (!value.is_object() || !value.value("parties", json()).is_number_unsigned() ||
          !value.value("cap_ms", json()).is_number_unsigned()) {
        fail("barrier needs parties and cap_ms");
      }
      f.barrier(value["parties"].get<std::size_t>(),
                std::chrono::milliseconds(value["cap_ms"].get<std::int64_t>()));
    } else if (key == "apply_then_fail") {
      if (value == true) f.apply_then_fail();
    } else if (key == "expired_presign") {
      if (value == true) f.expired_presign();
    } else if (key == "upload_gone") {
      if (value == true) f.upload_gone();
    } else if (key == "etag") {
      const auto word = value.is_string() ? value.get<std::string>() : "";
      if (word == "missing") f.etag(EtagFault::missing);
      else if (word == "empty") f.etag(EtagFault::empty);
      else if (word == "unquoted") f.etag(EtagFault::unquoted);
      else if (word == "invalid_byte") f.etag(EtagFault::invalid_byte);
      else fail("etag must be missing, empty, unquoted or invalid_byte");
    } else {
      // A misspelt member is an error, so it cannot quietly give a fault that does less than was
      // asked.
      fail("unknown member " + key);
    }
  }
  return f;
}

// Dispatches on the method plus the tail of the path. A body that cannot be read in full or parsed
// gives 400, input refused by a handler gives 422, and an unknown route or method gives 404. The
// public methods called through owner take the mutex themselves, so it must not be held around
// those calls.
http::Response FakeService::Impl::control(const http::Request& req, http::Body& body) {
  std::string raw;
  if (!body.read_all(raw, 16 << 20)) return message_reply(400, "corpo incompleto");
  // "/_control/" is 10 characters long, so GET /_control/requests becomes "GET requests". The path
  // must have at least 10 characters, because substr throws past the end and this line is outside
  // the try below.
  const std::string what = req.method + " " + req.path.substr(10);
  json input;
  // For an empty body or a method other than POST, input stays null, and handlers that need an
  // object then refuse it.
  if (req.method == "POST" && !raw.empty()) {
    try {
      input = json::parse(raw);
    } catch (const std::exception& e) {
      return message_reply(400, std::string("JSON inválido: ") + e.what());
    }
  }
  auto list = [](const auto& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
  };
  try {
    if (what == "GET requests") {
      // The probe exists only to borrow the splitting and decoding in query_param(). Without a
      // route parameter the whole log is returned.
      RecordedRequest probe;
      probe.query = req.query;
      const auto route = probe.query_param("route");
      return json_reply(200, list(route ? owner->requests_matching(*route) : owner->requests()));
    }
    if (what == "POST clear-log") {
      owner->clear_log();
      return json_reply(200, {{"success", true}});
    }
    if (what == "POST faults") {
      owner->add_fault(fault_from_json(input));
      return json_reply(200, {{"success", true}});
    }
    if (what == "GET unused-faults") return json_reply(200, owner->unused_faults());
    if (what == "POST clear-faults") {
      owner->clear_faults();
      return json_reply(200, {{"success", true}});
    }
    // The gate name sits inside the path, so this route cannot be compared through what. The
    // prefix has 16 characters and the suffix 8: "/_control/gates/a/release" has 25, which leaves
    // 25 - 16 - 8 = 1 character, "a".
    if (req.method == "POST" && req.path.starts_with("/_control/gates/") &&
        req.path.ends_with("/release")) {
      const auto name = req.path.substr(16, req.path.size() - 16 - 8);
      owner->release_gate(http::percent_decode(name));
      return json_reply(200, {{"success", true}});
    }
    if (what == "POST seed") {
      owner->apply_seed(input);
      return json_reply(200, {{"success", true}, {"targets", list(owner->targets())}});
    }
    if (what == "POST users") {
      json seed = {{"users", json::array({input})}};
      owner->apply_seed(seed);
      std::lock_guard lock(mutex);
      return json_reply(200, {{"token", users.back().token}, {"id", users.back().id}});
    }
    if (what == "POST revoke") {
      if (!input.is_object() || !input.contains("token") || !input["token"].is_string()) {
        return message_reply(422, "revoke: token is required");
      }
      owner->revoke_token(input["token"].get<std::string>());
      return json_reply(200, {{"success", true}});
    }
    if (what == "POST shapes") {
      // Starts from a fresh Shapes, so a member left out goes back to its default instead of
      // keeping an earlier setting. A member of the wrong type throws before set_shapes(), which
      // leaves the current shapes as they were.
      Shapes s;
      s.tree_bare = input.value("tree_bare", false);
      const auto created = input.value("folder_created", std::string("object"));
      s.folder_created = created == "list"   ? Shapes::Created::list
                         : created == "bare" ? Shapes::Created::bare
                                             : Shapes::Created::object;
      s.listing_enveloped = input.value("listing_enveloped", false);
      s.listing_no_meta = input.value("listing_no_meta", false);
      s.clone_album_key = input.value("clone_album_key", false);
      s.multipart_bare = input.value("multipart_bare", false);
      s.login_bare = input.value("login_bare", false);
      s.album_bare = input.value("album_bare", false);
      owner->set_shapes(s);
      return json_reply(200, {{"success", true}});
    }
    if (what == "POST version-info") {
      owner->set_version_info(input);
      return json_reply(200, {{"success", true}});
    }
    if (what == "GET objects") return json_reply(200, list(owner->objects()));
    if (what == "GET uploads") return json_reply(200, list(owner->multipart_uploads()));
    if (what == "GET registrations") return json_reply(200, list(owner->registrations()));
    if (what == "GET targets") return json_reply(200, list(owner->targets()));
    if (what == "POST shutdown") {
      // Only raises the flag and wakes shutdown_requested(); stopping the server is left to
      // whoever waits there.
      std::lock_guard lock(mutex);
      shutdown_asked = true;
      cv.notify_all();
      return json_reply(200, {{"success", true}});
    }
  } catch (const std::exception& e) {
    // Errors thrown by fault_from_json, apply_seed and the JSON accessors end here, so their text
    // is what the client reads.
    return message_reply(422, e.what());
  }
  return message_reply(404, "Rota de controle desconhecida");
}

}  // namespace tovrel::fake
