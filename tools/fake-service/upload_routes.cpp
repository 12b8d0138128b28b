// The /api routes of the upload protocol: collection start, presigned links, multipart uploads
// and the photo and video registrations.
#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "fake-service/digest.hpp"
#include "fake-service/request_checks.hpp"
#include "fake-service/service_impl.hpp"

namespace tovrel::fake {

using json = nlohmann::json;

namespace {

// A rule with expired_presign makes the lifetime minus 60 seconds, so presign gets an expiry
// already past. Otherwise the normal lifetime is passed through unchanged.
std::chrono::seconds link_ttl(const Call& call, std::chrono::seconds normal) {
  const bool expired = call.rule() != nullptr && call.rule()->plan().expired_presign;
  return expired ? std::chrono::seconds(-60) : normal;
}

// A completion refused for its part list answers 400 with success false, unlike the malformed
// bodies, which go through invalid_reply.
http::Response refused_completion(std::string message) {
  return json_reply(400, {{"success", false}, {"message", std::move(message)}});
}

// The length of target_id comes before it so that the joined text has one reading. With the same
// kind, target "ab" with file "c" ends in "2:abc", while target "a" with file "bc" ends in
// "1:abc".
std::string completion_key(TargetKind kind, const std::string& target_id,
                           const std::string& file_name) {
  return fmt::format("{}:{}:{}{}", static_cast<int>(kind), target_id.size(), target_id, file_name);
}

}  // namespace

// Returns the entry for key, creating an empty one if needed. Objects should be added through
// here, because this is where tails_ is kept in step with map_.
ObjectState& ObjectTable::slot(const std::string& key) {
  auto [it, added] = map_.try_emplace(key);
  if (added) {
    // Stores what follows each slash, so "a/b/c.jpg" adds "b/c.jpg" and "c.jpg". The full key is
    // not added, and an existing key skips the loop because its tails are already there.
    for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      tails_.insert(key.substr(slash + 1));
    }
  }
  return it->second;
}

// Call with the mutex held. The rising completed_order lets two completions be compared later, and
// a newer completion of the same kind, target and file name replaces the older id in
// newest_completed.
void FakeService::Impl::mark_completed_locked(UploadState& upload) {
  upload.info.state = MultipartUpload::State::completed;
  upload.completed_order = next_completion++;
  newest_completed[completion_key(upload.info.kind, upload.info.target_id, upload.info.file_name)] =
      upload.info.upload_id;
}

// Returns nullptr both when nothing was completed under that name and when the id no longer has a
// record in uploads. The pointer leads into uploads, so use it only while the lock is held.
const UploadState* FakeService::Impl::newest_completed_locked(TargetKind kind,
                                                              const std::string& target_id,
                                                              const std::string& file_name) const {
  const auto id = newest_completed.find(completion_key(kind, target_id, file_name));
  if (id == newest_completed.end()) return nullptr;
  const auto up = uploads.find(id->second);
  return up != uploads.end() ? &up->second : nullptr;
}

// What a registration names (lock held): its single object, else the newest multipart upload
// completed on the target under that name.
std::string FakeService::Impl::registered_key_locked(const Registration& reg) const {
  // This must match the key route_upload_link builds for a non-multipart link; if the two formats
  // drift apart, single uploads are no longer found here.
  const auto single = fmt::format("{}/{}/{}", segment_of(reg.kind), reg.target_id, reg.arquivo);
  if (objects.contains(single)) return single;
  const UploadState* newest = newest_completed_locked(reg.kind, reg.target_id, reg.arquivo);
  // The client may register under either name, so both are looked up and the later completion
  // wins. If arquivo was completed as number 3 and original_name as number 5, the second is used.
  if (const auto* other = newest_completed_locked(reg.kind, reg.target_id, reg.original_name);
      other != nullptr && (newest == nullptr || other->completed_order > newest->completed_order)) {
    newest = other;
  }
  // An empty string means no stored object was found; register_media tests for exactly that.
  return newest != nullptr && objects.contains(newest->info.key) ? newest->info.key : "";
}

// Call with the mutex held. Returns nullopt on success and the reply to send on refusal. It also
// fills object_found, object_key and media_id in reg, which the routes may read afterwards. All
// refusals come before the media list is touched, so a refused call leaves the list and
// registrations as they were.
std::optional<http::Response> FakeService::Impl::register_media(Registration& reg,
                                                                std::size_t user) {
  http::Response refusal;
  auto* t = find_target(reg.kind, reg.target_id, user, refusal);
  if (t == nullptr) return refusal;
  auto& tree = t->tree(reg.media);
  // A registration without a folder is looked up as folder 0.
  const auto key = tree.folder_key(reg.folder_id.value_or(0));
  if (!key) return invalid_reply({{"sub", {"Pasta inválida."}}});
  // The wider name lookup is only recorded in the registration. The refusal below depends on
  // object_key, and only when require_registered_object is set.
  reg.object_found = objects.any_named(reg.arquivo);
  reg.object_key = registered_key_locked(reg);
  if (reg.object_key.empty() && options.require_registered_object) {
    return invalid_reply({{"arquivo", {"Arquivo não encontrado no armazenamento."}}});
  }
  auto& items = tree.media[*key];
  // Replacing removes every entry of this folder with the same original name, not just one; other
  // folders are untouched. The is_object test comes first because value() throws on other JSON
  // types, and an item without "nome" yields null and so never matches.
  if (reg.substituir) {
    std::erase_if(items, [&](const json& item) {
      return item.is_object() && item.value("nome", json()) == json(reg.original_name);
    });
  }
  reg.media_id = allocate_id();
  items.push_back(reg.media == MediaKind::photo
                      ? photo_json(reg.media_id, reg.original_name, *key)
                      : video_json(reg.media_id, reg.original_name, *key));
  // Saved only now, so that the stored copy carries the media id and object key set above.
  registrations.push_back(reg);
  return std::nullopt;
}

// Can be repeated: the first call for a target creates its collection id, and later calls return
// the same one.
http::Response FakeService::Impl::route_init(Call& call) {
  if (auto bad = check_form(call, {{{"album", "evento"}}})) return *bad;
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    // Dereferenced without a test, relying on check_form having already required an album or
    // evento field.
    const auto ref = *form_target(*call.form);
    auto* t = find_target(ref.kind, ref.id, call.user, refusal);
    if (t == nullptr) return refusal;
    if (!t->target.collection_id) {
      t->target.collection_id = fmt::format("colecao-{}-{}", t->target.id, random_hex(4));
    }
    return json_reply(
        200,
        {{"status", "success"}, {"collection_id", *t->target.collection_id}, {"message", nullptr}});
  });
}

// Serves both link routes. The single form only signs a URL and records nothing, while the
// multipart form opens an upload that the part, complete and abort routes then look up by id and
// key.
http::Response FakeService::Impl::route_upload_link(Call& call, bool multipart) {
  if (auto bad =
          check_json(call, {{"arquivo", Type::string, true}, {"tipo", Type::string, true}}, true)) {
    return *bad;
  }
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    const auto ref = target_of(*call.json);
    if (find_target(ref.kind, ref.id, call.user, refusal) == nullptr) return refusal;
    const auto arquivo = call.json->at("arquivo").get<std::string>();
    const auto tipo = call.json->at("tipo").get<std::string>();
    if (arquivo.empty()) return invalid_reply({{"arquivo", {"O campo arquivo é obrigatório."}}});
    if (!multipart) {
      const auto key = fmt::format("{}/{}/{}", segment_of(ref.kind), ref.id, arquivo);
      const auto url = presign(key, tipo, link_ttl(call, options.presign_ttl), std::nullopt);
      return json_reply(200, {{"success", true}, {"url", url}});
    }
    UploadState up;
    up.info.upload_id = random_hex(16);
    // The upload id is part of the key, so two multipart uploads of the same file name to one
    // target get separate objects and do not overwrite each other.
    up.info.key = fmt::format("{}/{}/multipart/{}/{}", segment_of(ref.kind), ref.id,
                              up.info.upload_id, arquivo);
    up.info.target_id = ref.id;
    up.info.kind = ref.kind;
    up.info.file_name = arquivo;
    up.info.content_type = tipo;
    up.user = call.user;
    // Built before up is moved into the table, since its strings can't be relied on after the
    // move.
    const json data = {{"uploadId", up.info.upload_id}, {"key", up.info.key}};
    uploads[up.info.upload_id] = std::move(up);
    if (options.shapes.multipart_bare) return json_reply(200, data);
    return json_reply(200, {{"success", true}, {"data", data}});
  });
}

// Call with the mutex held. Frees the part data but keeps the upload's record, now marked aborted,
// in the table. A part file that can't be removed is ignored, so the remaining parts are still
// handled.
void FakeService::Impl::give_up_locked(UploadState& upload) {
  upload.info.state = MultipartUpload::State::aborted;
  for (auto& [number, part] : upload.parts) {
    if (!part.file.empty()) {
      std::error_code ec;
      std::filesystem::remove(part.file, ec);
    }
    part.bytes.clear();
  }
}

// Takes the mutex itself, so call it before locking. The routes run it ahead of their own lookup,
// so the same request already meets the aborted upload.
void FakeService::Impl::forget_upload_for_fault(Call& call, const std::string& id) {
  if (call.rule() == nullptr || !call.rule()->plan().upload_gone) return;
  // Set even if the id matches no upload or one that is no longer open.
  call.fault_used = true;
  std::lock_guard lock(mutex);
  auto it = uploads.find(id);
  // Only an open upload is given up; a completed one keeps its state and stays available to
  // registrations.
  if (it != uploads.end() && it->second.info.state == MultipartUpload::State::open) {
    give_up_locked(it->second);
  }
}

http::Response FakeService::Impl::route_sign_part(Call& call) {
  if (auto bad = check_json(call,
                            {{"key", Type::string, true},
                             {"partNumber", Type::integer, true},
                             {"uploadId", Type::string, true}},
                            false)) {
    return *bad;
  }
  forget_upload_for_fault(call, call.json->at("uploadId").get<std::string>());
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    const auto id = call.json->at("uploadId").get<std::string>();
    const auto key = call.json->at("key").get<std::string>();
    const auto number = call.json->at("partNumber").get<std::int64_t>();
    if (find_open_upload(id, key, call.user) == nullptr) return message_reply(404, "NoSuchUpload");
    // Checked on the 64-bit value, so the cast to int below can't change the number. An unknown
    // upload is reported before a bad part number.
    if (number < 1 || number > 10000) {
      return invalid_reply({{"partNumber", {"O campo partNumber deve estar entre 1 e 10000."}}});
    }
    const auto url = presign(key, "application/octet-stream", link_ttl(call, options.presign_ttl),
                             PartRef{id, static_cast<int>(number)});
    const json data = {{"url", url}};
    if (options.shapes.multipart_bare) return json_reply(200, data);
    return json_reply(200, {{"success", true}, {"data", data}});
  });
}

// Joins the given parts into one object, in the order of upload.parts, and returns nullopt if the
// output can't be written. It changes neither the uploads nor the objects table, which lets
// route_complete run it on a private copy without the lock.
std::optional<ObjectState> FakeService::Impl::assemble(const UploadState& upload) {
  ObjectState object;
  object.meta.key = upload.info.key;
  object.meta.content_type = upload.info.content_type;
  object.meta.parts = static_cast<int>(upload.parts.size());
  Digest sha(Digest::Kind::sha256);
  std::string md5s;
  std::ofstream out;
  std::filesystem::path temp;
  if (options.storage == StorageMode::directory) {
    temp = incoming_file();
    out.open(temp, std::ios::binary | std::ios::trunc);
  }
  std::vector<char> buffer(1 << 20);
  for (const auto& [number, part] : upload.parts) {
    // Raw digests are collected, not hex text, because the multipart ETag is an MD5 over the
    // joined binary MD5s of the parts.
    md5s += part.md5_raw;
    object.meta.size += part.meta.size;
    if (options.storage == StorageMode::memory) {
      sha.update(part.bytes);
      object.bytes += part.bytes;
    } else if (options.storage == StorageMode::directory) {
      std::ifstream in(part.file, std::ios::binary);
      // The final short read sets the stream's fail state but still delivers bytes, so gcount
      // decides. A 2.5 MiB part is copied as 1, 1 and 0.5 MiB.
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got <= 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(got));
        out.write(buffer.data(), got);
      }
    }
  }
  if (options.storage == StorageMode::directory) {
    // Closing flushes buffered data, so the test after it also catches a late write error, as well
    // as a failed open or an earlier failed write.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return std::nullopt;
    }
    // Hashing the key gives a flat file name whatever slashes the key holds. The same key always
    // maps to the same path, so the rename replaces an earlier object's file, and only once the
    // new one is fully written.
    object.file = options.storage_dir / "objects" / sha256_hex(upload.info.key);
    std::filesystem::rename(temp, object.file);
  }
  // In count_only mode no content was hashed, so sha256 stays unset; size and ETag are still
  // filled in.
  if (options.storage != StorageMode::count_only) object.meta.sha256 = sha.hex();
  // The quotes belong to the value, and the suffix is the part count, so three parts end in -3.
  object.meta.etag = fmt::format("\"{}-{}\"", md5_hex(md5s), upload.parts.size());
  return object;
}

http::Response FakeService::Impl::route_complete(Call& call) {
  if (auto bad = check_json(call,
                            {{"key", Type::string, true},
                             {"parts", Type::array, true},
                             {"uploadId", Type::string, true}},
                            false)) {
    return *bad;
  }
  // Shape of every part first: a malformed list is a 422 like any other bad member.
  const auto& parts = call.json->at("parts");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    // Exactly these four members are accepted. Each contains test must precede its lookup, because
    // operator[] on a const JSON object requires the key to exist.
    const bool ok = p.is_object() && p.size() == 4 && p.contains("ETag") && p["ETag"].is_string() &&
                    p.contains("etag") && p["etag"].is_string() && p.contains("PartNumber") &&
                    p["PartNumber"].is_number_integer() && p.contains("content-length") &&
                    p["content-length"].is_string();
    if (!ok) {
      return invalid_reply({{fmt::format("parts.{}", i),
                             {"Cada parte deve ter ETag, PartNumber, content-length e etag."}}});
    }
    if (p["content-length"] != "0") {
      // The index counts from zero, so the third part is reported as parts.2.content-length.
      return invalid_reply({{fmt::format("parts.{}.content-length", i),
                             {"O campo content-length deve ser \"0\"."}}});
    }
  }
  forget_upload_for_fault(call, call.json->at("uploadId").get<std::string>());
  return run_effect(call, [&]() -> http::Response {
    // A unique_lock, because the lock is released while the object is assembled and taken again to
    // store it.
    std::unique_lock lock(mutex);
    const auto id = call.json->at("uploadId").get<std::string>();
    auto* found = find_open_upload(id, call.json->at("key").get<std::string>(), call.user);
    if (found == nullptr) return message_reply(404, "NoSuchUpload");
    auto& upload = *found;
    if (parts.empty()) return refused_completion("Nenhuma parte informada");
    // Holds copies of just the listed parts. Parts that were uploaded but not listed do not enter
    // the object.
    UploadState chosen;
    chosen.info = upload.info;
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto number = parts[i]["PartNumber"].get<std::int64_t>();
      const auto etag = parts[i]["ETag"].get<std::string>();
      // Starting from 0, this refuses zero, negative, repeated and descending numbers: 1, 2, 2
      // fails at the second 2.
      if (number <= previous) {
        return refused_completion(
            fmt::format("As partes devem estar em ordem crescente (parte {})", number));
      }
      previous = number;
      auto stored = upload.parts.find(static_cast<int>(number));
      if (stored == upload.parts.end()) {
        return refused_completion(fmt::format("InvalidPart: parte {} não foi enviada", number));
      }
      // Both spellings of the tag must agree with each other and with the tag stored for the part.
      if (etag != parts[i]["etag"].get<std::string>() || etag != stored->second.meta.etag) {
        return refused_completion(fmt::format("InvalidPart: ETag da parte {} não confere", number));
      }

      // The last listed part may be smaller than the minimum. With three parts the first two are
      // checked; a lone part is not checked at all.
      if (i + 1 < parts.size() && stored->second.meta.size < options.min_part_size) {
        return refused_completion(
            fmt::format("EntityTooSmall: parte {} menor que o mínimo", number));
      }
      chosen.parts[static_cast<int>(number)] = stored->second;
    }
    // Hashing and file copying can be slow, so other requests may proceed meanwhile. From here on,
    // found and upload must not be used, since the table may change; the upload is looked up again
    // by id below.
    lock.unlock();
    auto object = assemble(chosen);
    if (!object) return message_reply(500, "Falha ao gravar o objeto");
    lock.lock();
    const auto key = object->meta.key;
    auto old = objects.find(key);
    // In directory mode the old file usually has the same path, which by now holds the new
    // content. Removing it without this comparison would delete the object just written.
    if (old != objects.end() && !old->second.file.empty() && old->second.file != object->file) {
      std::error_code ec;
      std::filesystem::remove(old->second.file, ec);
    }
    objects.slot(key) = std::move(*object);
    // Marked completed only after the object is stored and under the same lock, so a registration
    // never sees the completion without its object.
    if (auto again = uploads.find(id); again != uploads.end()) mark_completed_locked(again->second);
    return json_reply(200, {{"success", true}});
  });
}

http::Response FakeService::Impl::route_abort(Call& call) {
  // The id member is spelled upload_id here, while the part and complete routes expect uploadId.
  if (auto bad = check_json(call, {{"key", Type::string, true}, {"upload_id", Type::string, true}},
                            false)) {
    return *bad;
  }
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    auto* upload = find_open_upload(call.json->at("upload_id").get<std::string>(),
                                    call.json->at("key").get<std::string>(), call.user);
    if (upload == nullptr) return message_reply(404, "NoSuchUpload");
    give_up_locked(*upload);
    return json_reply(200, {{"success", true}});
  });
}

http::Response FakeService::Impl::route_photo(Call& call) {
  if (auto bad = check_form(call, {{{"arquivo"}},
                                   {{"originalName"}},
                                   {{"substituir"}},
                                   {{"album", "evento"}},
                                   {{"sub"}},
                                   {{"collection_id"}, true}})) {
    return *bad;
  }
  const auto& form = *call.form;
  const auto substituir = form_value(form, "substituir");
  const auto sub = form_value(form, "sub");
  // Form values arrive as text, so they are checked by hand. The errors are gathered first, so one
  // reply names every bad field.
  std::map<std::string, std::vector<std::string>> errors;
  if (substituir != "0" && substituir != "1") errors["substituir"].push_back("Use 0 ou 1.");
  if (!sub.empty() && !parse_int(sub)) errors["sub"].push_back("O campo sub deve ser um número.");
  if (form_value(form, "arquivo").empty())
    errors["arquivo"].push_back("O campo arquivo é obrigatório.");
  if (!errors.empty()) return invalid_reply(errors);
  Registration reg;
  reg.media = MediaKind::photo;
  const auto ref = *form_target(form);
  reg.target_id = ref.id;
  reg.kind = ref.kind;
  reg.arquivo = form_value(form, "arquivo");
  reg.original_name = form_value(form, "originalName");
  // An empty sub leaves folder_id unset, which register_media treats as folder 0.
  if (!sub.empty()) reg.folder_id = parse_int(sub);
  // Scans the fields directly so that an absent collection_id leaves the member untouched; if the
  // field is repeated, the last value wins.
  for (const auto& [name, value] : form) {
    if (name == "collection_id") reg.collection_id = value;
  }
  reg.substituir = substituir == "1";
  // Captures reg by copy and is mutable, because register_media writes the ids into it.
  return run_effect(call, [&, reg]() mutable {
    std::lock_guard lock(mutex);
    if (auto refusal = register_media(reg, call.user)) return *refusal;
    return json_reply(200, {{"status", "success"}, {"message", "Foto salva com sucesso"}});
  });
}

// Same registration as route_photo, but from JSON: check_json has already settled the types, so no
// values are parsed from text.
http::Response FakeService::Impl::route_video(Call& call) {
  if (auto bad = check_json(call,
                            {{"arquivo", Type::string, true},
                             {"collection_id", Type::string, false},
                             {"originalName", Type::string, true},
                             {"sub", Type::integer, false},
                             {"substituir", Type::boolean, true}},
                            true)) {
    return *bad;
  }
  const auto& body = *call.json;
  Registration reg;
  reg.media = MediaKind::video;
  const auto ref = target_of(body);
  reg.target_id = ref.id;
  reg.kind = ref.kind;
  reg.arquivo = body.at("arquivo").get<std::string>();
  reg.original_name = body.at("originalName").get<std::string>();
  if (body.contains("sub")) reg.folder_id = body.at("sub").get<std::int64_t>();
  if (body.contains("collection_id"))
    reg.collection_id = body.at("collection_id").get<std::string>();
  reg.substituir = body.at("substituir").get<bool>();
  return run_effect(call, [&, reg]() mutable {
    std::lock_guard lock(mutex);
    if (auto refusal = register_media(reg, call.user)) return *refusal;
    // media_id was filled in by register_media on the lambda's copy, so the reply must be built in
    // here; the outer reg never receives it.
    return json_reply(200, {{"success", true}, {"data", {{"id", reg.media_id}}}});
  });
}

}  // namespace tovrel::fake
