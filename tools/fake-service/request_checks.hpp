#pragma once
// Checks of request bodies as strict as the real service's, and the path words of its routes.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake-service/service_impl.hpp"

namespace tovrel::fake {

enum class Type { string, integer, boolean, array, object };

struct Member {
  const char* name;
  Type type;
  bool required;
};

// The target named by a request body ("album" or "evento").
struct TargetRef {
  TargetKind kind;
  std::string id;
};

// A JSON body: content type, syntax, the listed members with their types and nothing else; with
// `target_key` exactly one of "album" and "evento", a non-empty string. Answers the refusal.
std::optional<http::Response> check_json(const Call& call, std::initializer_list<Member> members,
                                         bool target_key);
TargetRef target_of(const nlohmann::json& body);

// One position of a form: the names allowed there, and whether it may be left out.
struct FieldRule {
  std::vector<std::string> names;
  bool optional = false;
};
// A multipart form whose fields come exactly in the order of `rules`.
std::optional<http::Response> check_form(const Call& call, const std::vector<FieldRule>& rules);
std::string form_value(const HeaderList& form, std::string_view name);
std::optional<TargetRef> form_target(const HeaderList& form);

std::string_view segment_of(TargetKind kind);
std::optional<TargetKind> kind_of_segment(std::string_view segment);
std::optional<MediaKind> media_of_segment(std::string_view segment);
std::string not_found_text(TargetKind kind);
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace tovrel::fake
