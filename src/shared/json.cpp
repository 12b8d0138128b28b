/*
 * Parses JSON into a document while refusing repeated keys, writes documents back as text, and
 * reads record fields from them. parse_strict() feeds parser events to StrictBuilder, which stops
 * at the first error and keeps its text. The readers then hand out pointers into the finished
 * document instead of copies, so the document must outlive them. RecordFields remembers the first
 * wrong field and goes on, leaving the final verdict to finish().
 */
#include "shared/json.hpp"

#include <fmt/format.h>

#include "shared/text.hpp"

namespace tovrel::shared {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, refusing a key already present in the
// object being built.
class StrictBuilder {
 public:
  json root;
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Reserves the member at once as null and remembers its place; the next value or container event
  // fills it. Returning false stops the parse, so the error set here is the one reported.
  bool key(json::string_t& k) {
    json& object = *stack_.back();
    if (object.contains(k)) {
      error = fmt::format("duplicate field `{}`", cut_echo(k));
      return false;
    }
    slot_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // Stores a value in one of three places: the root when nothing is open, the end of the innermost
  // array, or the slot reserved by the last key(). The address returned is what open() pushes for
  // a container.
  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root = json(std::forward<V>(v));
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(v));
      return &top.back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  // The container is put into its parent first and filled in place afterwards, so closing it needs
  // only a pop.
  bool open(json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Open containers, outermost first. The pointers stay valid because only the innermost container
  // grows: an array cannot reallocate while one of its elements is still open. The first one
  // points at root, so the builder must not be moved during a parse.
  std::vector<json*> stack_;
  // Set by key() and used by the very next value, so keys of a nested object may overwrite it
  // freely.
  json* slot_ = nullptr;
};

template <class J>
std::string dump_any(const J& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    // The parser requires the whole input to be consumed, so text after the first value is a
    // syntax error.
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) {
    if (builder.error.empty()) builder.error = "invalid JSON";
    return std::unexpected(std::move(builder.error));
  }
  return std::move(builder.root);
}

// Counts both bracket kinds together without matching them. With a limit of 2, [[1]] passes and
// the third bracket of [[[ gives true at once.
bool nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The depth is unsigned, so a stray closing bracket at depth 0 is ignored below instead of
      // wrapping round.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string dump_json(const nlohmann::ordered_json& value) { return dump_any(value); }

std::string dump_json(const nlohmann::json& value) { return dump_any(value); }

namespace json_detail {

// Strings are written as JSON first, so their quotes show in the message and tell the string "10"
// from the integer `10`.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", dump_any(value));
    case json::value_t::number_float: return fmt::format("floating point `{}`", dump_any(value));
    case json::value_t::string: return fmt::format("string {}", cut_echo(dump_any(value)));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "bytes";
    case json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

}  // namespace json_detail

std::expected<ObjectReader, std::string> ObjectReader::from(const nlohmann::json& value,
                                                            std::string_view expected) {
  if (!value.is_object()) return std::unexpected(json_detail::invalid_type(value, expected));
  return ObjectReader(&value);
}

std::string ObjectReader::missing(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

// A null pointer means the key is absent; a JSON null gives a valid pointer. required() and
// optional() rely on this to tell the two apart.
const nlohmann::json* ObjectReader::find(std::string_view key) const {
  const auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  return &*it;
}

std::expected<RecordFields, std::string> RecordFields::from(const nlohmann::json& value,
                                                            std::string_view expected) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(json_detail::invalid_type(value, expected));
  }
  return RecordFields(&value, value.is_array());
}

// Must be called once per field in field order, because an array record is matched by position and
// the key names are ignored.
const nlohmann::json* RecordFields::next(const Aliased& keys) {
  if (array_) {
    // Advances even past the end, so index_ counts the fields asked for: an array of 2 read for 3
    // fields gives none for the third and leaves index_ at 3.
    const std::size_t index = index_++;
    return index < value_->size() ? &(*value_)[index] : nullptr;
  }
  const auto first = value_->find(keys.key);
  const auto second = keys.alias.empty() ? value_->end() : value_->find(keys.alias);
  if (first != value_->end() && second != value_->end()) {
    // Recorded before returning none, so that required() sees the error and does not report the
    // field as missing too.
    if (!wrong_) wrong_ = fmt::format("duplicate field `{}`", keys.key);
    return nullptr;
  }
  if (first != value_->end()) return &*first;
  if (second != value_->end()) return &*second;
  return nullptr;
}

// Meaningful only after the last field was asked for, which is why finish() calls it. With 3
// values and 2 fields, 3 > 2 is an error; a shorter array is left to the absent-field rules.
void RecordFields::check_length() {
  if (array_ && value_->size() > index_ && !wrong_) {
    wrong_ = fmt::format("invalid length {}, expected fewer elements in array", value_->size());
  }
}

// Keeps the first error, so later ones cannot replace it.
void RecordFields::fail(std::string error, std::string_view key) {
  if (wrong_) return;
  wrong_ = std::move(error) + " for field `" + std::string(key) + "`";
}

}  // namespace tovrel::shared
