/*
 * Vets the bodies of API requests and maps the words of their paths to kinds of target and media.
 * check_json and check_form look at what the pipeline has already parsed into the Call and return
 * the refusal to send, or nothing when the body passes. target_of and form_target then read the
 * target out of a body. Nothing here keeps state or takes a lock.
 */
#include "fake-service/request_checks.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovrel::fake {

using json = nlohmann::json;

namespace {

using Errors = std::map<std::string, std::vector<std::string>>;

// Completes the sentence "O campo x deve ser ..." in check_json.
const char* type_word(Type t) {
  switch (t) {
    case Type::string: return "um texto";
    case Type::integer: return "um número inteiro";
    case Type::boolean: return "verdadeiro ou falso";
    case Type::array: return "uma lista";
    case Type::object: return "um objeto";
  }
  return "";
}

// JSON null matches none of these, so even an optional member is refused when sent as null; 3.0 is
// a float and no integer.
bool has_type(const json& v, Type t) {
  switch (t) {
    case Type::string: return v.is_string();
    case Type::integer: return v.is_number_integer();
    case Type::boolean: return v.is_boolean();
    case Type::array: return v.is_array();
    case Type::object: return v.is_object();
  }
  return false;
}

// Lowers the text but not the prefix, which must therefore be given in lower case:
// "Application/JSON; charset=utf-8" matches "application/json".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Paths say "events" where bodies say "evento"; kind_of_segment is the inverse.
std::string_view segment_of(TargetKind kind) {
  return kind == TargetKind::evento ? "events" : "albuns";
}

std::string not_found_text(TargetKind kind) {
  return kind == TargetKind::evento ? "Evento não encontrado" : "Álbum não encontrado";
}

std::optional<TargetKind> kind_of_segment(std::string_view seg) {
  if (seg == "albuns") return TargetKind::album;
  if (seg == "events") return TargetKind::evento;
  return std::nullopt;
}

std::optional<MediaKind> media_of_segment(std::string_view seg) {
  if (seg == "fotos") return MediaKind::photo;
  if (seg == "videos") return MediaKind::video;
  return std::nullopt;
}

// The whole text must be one number that fits: "-5" passes, while "", "+5", "12a" and a value
// beyond 64 bits give nullopt.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A wrong content type, bad syntax or a non-object ends the check at once; faults of fields are
// collected and answered together in one 422.
std::optional<http::Response> check_json(const Call& call, std::initializer_list<Member> members,
                                         bool target_key) {
  const auto type = call.req.header("Content-Type").value_or("");
  if (!starts_with_ci(type, "application/json")) {
    return invalid_reply({{"content_type", {"O corpo deve ser enviado como application/json."}}});
  }
  if (!call.json) {
    return message_reply(
        400, call.raw.empty() ? "Corpo JSON ausente" : "JSON inválido: " + call.json_error);
  }
  const json& body = *call.json;
  if (!body.is_object()) return invalid_reply({{"body", {"O corpo deve ser um objeto JSON."}}});
  Errors errors;
  for (const auto& m : members) {
    if (!body.contains(m.name)) {
      if (m.required) errors[m.name].push_back(fmt::format("O campo {} é obrigatório.", m.name));
    } else if (!has_type(body.at(m.name), m.type)) {
      errors[m.name].push_back(fmt::format("O campo {} deve ser {}.", m.name, type_word(m.type)));
    }
  }
  if (target_key) {
    // Neither key (0) and both keys (2) are refused alike, and the error is filed under "album".
    const int count = static_cast<int>(body.contains("album")) + body.contains("evento");
    if (count != 1) {
      errors["album"].push_back("Informe exatamente um dos campos album ou evento.");
    }
    for (const char* key : {"album", "evento"}) {
      if (body.contains(key) &&
          (!body.at(key).is_string() || body.at(key).get<std::string>().empty())) {
        errors[key].push_back(fmt::format("O campo {} deve ser um texto com o id.", key));
      }
    }
  }
  // A misspelt optional member would otherwise pass unnoticed, so unlisted keys are errors too.
  for (const auto& [key, value] : body.items()) {
    const bool listed = std::any_of(members.begin(), members.end(),
                                    [&](const Member& m) { return key == m.name; }) ||
                        (target_key && (key == "album" || key == "evento"));
    if (!listed) errors[key].push_back(fmt::format("O campo {} não é esperado.", key));
  }
  if (!errors.empty()) return invalid_reply(errors);
  return std::nullopt;
}

// Needs a body that passed check_json with target_key: at() and get() throw when the id is absent
// or no string.
TargetRef target_of(const json& body) {
  if (body.contains("evento")) return {TargetKind::evento, body.at("evento").get<std::string>()};
  return {TargetKind::album, body.at("album").get<std::string>()};
}

// Walks fields (i) and rules (r) side by side. With rules a, b (optional), c and fields a, c: a
// matches, b is passed over with i still at 1, then c matches and both indexes reach their ends.
std::optional<http::Response> check_form(const Call& call, const std::vector<FieldRule>& rules) {
  const auto type = call.req.header("Content-Type").value_or("");
  if (!starts_with_ci(type, "multipart/form-data")) {
    return invalid_reply(
        {{"content_type", {"O corpo deve ser enviado como multipart/form-data."}}});
  }
  if (!call.form) return message_reply(400, "Formulário multipart inválido");
  const auto& form = *call.form;
  std::size_t i = 0;
  std::size_t r = 0;
  while (r < rules.size()) {
    const auto& names = rules[r].names;
    if (i < form.size() && std::find(names.begin(), names.end(), form[i].first) != names.end()) {
      ++i;
      ++r;
    } else if (rules[r].optional) {
      ++r;
    } else {
      const std::string want = fmt::format("{}", fmt::join(names, " ou "));
      return invalid_reply(
          {{names.front(),
            {fmt::format("O campo {} é obrigatório nesta posição do formulário.", want)}}});
    }
  }
  // The rules are used up, so form[i] is a surplus, repeated or misplaced field.
  if (i != form.size()) {
    return invalid_reply(
        {{form[i].first, {fmt::format("O campo {} não é esperado aqui.", form[i].first)}}});
  }
  return std::nullopt;
}

// The first field of that name wins; an absent field and an empty one both give "".
std::string form_value(const HeaderList& form, std::string_view name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return {};
}

// Takes whichever key comes first in the form and does not check that the id is non-empty.
std::optional<TargetRef> form_target(const HeaderList& form) {
  for (const auto& [key, value] : form) {
    if (key == "album") return TargetRef{TargetKind::album, value};
    if (key == "evento") return TargetRef{TargetKind::evento, value};
  }
  return std::nullopt;
}

}  // namespace tovrel::fake
