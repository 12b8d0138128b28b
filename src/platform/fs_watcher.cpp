/*
 * Builds event kinds and renders events as text; the watching itself is left to classes derived
 * from FsWatcher. The builders set the kind together with the sub-kind that belongs to it, and
 * describe reads back just those fields, nesting the names in parentheses.
 */
#include "platform/fs_watcher.hpp"

#include <string_view>
#include <utility>

#include "shared/text.hpp"

namespace tovrel::platform {
namespace {

// This switch and the ones below have no default, so the compiler can warn about an enumerator
// without a name. The return after the switch covers a value outside the enum.
std::string_view access_name(FsAccess a) {
  switch (a) {
    case FsAccess::Any: return "Any";
    case FsAccess::Read: return "Read";
    case FsAccess::Open: return "Open";
    case FsAccess::Close: return "Close";
    case FsAccess::Other: return "Other";
  }
  return "Any";
}

std::string_view mode_name(FsAccessMode m) {
  switch (m) {
    case FsAccessMode::Any: return "Any";
    case FsAccessMode::Execute: return "Execute";
    case FsAccessMode::Read: return "Read";
    case FsAccessMode::Write: return "Write";
    case FsAccessMode::Other: return "Other";
  }
  return "Any";
}

std::string_view create_name(FsCreate c) {
  switch (c) {
    case FsCreate::Any: return "Any";
    case FsCreate::File: return "File";
    case FsCreate::Folder: return "Folder";
    case FsCreate::Other: return "Other";
  }
  return "Any";
}

std::string_view modify_name(FsModify m) {
  switch (m) {
    case FsModify::Any: return "Any";
    case FsModify::Data: return "Data";
    case FsModify::Metadata: return "Metadata";
    case FsModify::Name: return "Name";
    case FsModify::Other: return "Other";
  }
  return "Any";
}

std::string_view rename_name(FsRename r) {
  switch (r) {
    case FsRename::Any: return "Any";
    case FsRename::To: return "To";
    case FsRename::From: return "From";
    case FsRename::Both: return "Both";
    case FsRename::Other: return "Other";
  }
  return "Any";
}

std::string_view remove_name(FsRemove r) {
  switch (r) {
    case FsRemove::Any: return "Any";
    case FsRemove::File: return "File";
    case FsRemove::Folder: return "Folder";
    case FsRemove::Other: return "Other";
  }
  return "Any";
}

// A path in double quotes, `"` and `\` escaped, bytes that are not UTF-8 replaced.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // Conversion comes before escaping, so the loop sees valid UTF-8. There the bytes of a
  // multi-byte character are all 0x80 or above and cannot be mistaken for a quote or a backslash.
  // A path a"b comes out as "a\"b".
  for (char c : shared::lossy_utf8(text)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The sub-kinds that are not set here keep Any. Equality compares every field, so two kinds built
// the same way are equal only because the unused fields hold the same default.
FsEventKind FsEventKind::access_of(FsAccess access, FsAccessMode mode) {
  FsEventKind k;
  k.kind = FsKind::Access;
  k.access = access;
  k.access_mode = mode;
  return k;
}

FsEventKind FsEventKind::creation(FsCreate create) {
  FsEventKind k;
  k.kind = FsKind::Create;
  k.create = create;
  return k;
}

FsEventKind FsEventKind::modification(FsModify modify) {
  FsEventKind k;
  k.kind = FsKind::Modify;
  k.modify = modify;
  return k;
}

FsEventKind FsEventKind::name_change(FsRename side) {
  // A rename is a Modify whose sub-kind is Name; the side says which end of the move the event
  // describes.
  FsEventKind k = modification(FsModify::Name);
  k.rename = side;
  return k;
}

FsEventKind FsEventKind::removal(FsRemove remove) {
  FsEventKind k;
  k.kind = FsKind::Remove;
  k.remove = remove;
  return k;
}

FsEventKind FsEventKind::other() {
  FsEventKind k;
  k.kind = FsKind::Other;
  return k;
}

// Nests from the inside out: Close with Write gives "Close(Write)" first, then
// "Access(Close(Write))".
std::string FsEventKind::describe() const {
  auto wrap = [](std::string_view outer, std::string_view inner) {
    return std::string(outer) + "(" + std::string(inner) + ")";
  };
  switch (kind) {
    case FsKind::Any: return "Any";
    case FsKind::Other: return "Other";
    case FsKind::Access:
      // The mode is printed for Open and Close alone; for another access it is left out of the
      // text even when set, though equality still compares it.
      if (access == FsAccess::Open || access == FsAccess::Close) {
        return wrap("Access", wrap(access_name(access), mode_name(access_mode)));
      }
      return wrap("Access", access_name(access));
    case FsKind::Create: return wrap("Create", create_name(create));
    case FsKind::Modify:
      if (modify == FsModify::Name) return wrap("Modify", wrap("Name", rename_name(rename)));
      return wrap("Modify", modify_name(modify));
    case FsKind::Remove: return wrap("Remove", remove_name(remove));
  }
  return "Any";
}

std::string FsEvent::describe() const {
  std::string out = "Event { kind: " + kind.describe() + ", paths: [";
  // The separator goes before each path but the first, so no paths give "[]" and two give ["/a",
  // "/b"].
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(paths[i]);
  }
  out += "]";
  // The flags appear only when set, which keeps the text of an ordinary event down to its kind and
  // paths.
  if (rescan) out += ", rescan: true";
  if (root_gone) out += ", root_gone: true";
  out += " }";
  return out;
}

FsWatcher::~FsWatcher() = default;

// Callers recognise this error by its text, so the wording, brackets and quoting have to stay in
// step with what they compare against.
std::string no_path_found_text(const std::string& path) {
  return "No path was found. about [" + quoted_text(path) + "]";
}

}  // namespace tovrel::platform
