#!/usr/bin/env python3
"""Fails when an include under src/ runs up the layer order, when folders under src/ include
each other in a cycle, or when a file opens a namespace of ours that its folder does not name.

The layers, the rule that puts a file into its layer and what each layer may link are read from
cmake/layers.cmake, so the build and this check cannot drift apart. A file may include a file of
its own layer or of a layer its layer links, directly or through another layer.

Every include of a project header counts: quoted ones (found beside the including file first, as
the compiler does, then under src/) and angle-bracket ones (found under src/, the include path).

Cycles are looked for inside every folder, between its parts: each subfolder (with all it holds)
and each module at its top (a header and its source). A cycle that passes through a subfolder is
a cycle between folders; modules of one folder may use each other freely, and a folder's top may
hold both a base its subfolders build on and the glue that composes them, as long as no module
is both.

Outside src/platform no file reaches the file system by itself: no C or POSIX call on a path
or a file's descriptor (stat, open, fopen, rename, unlink, mkdir, chmod, fsync, realpath, ...),
no file stream (std::ifstream, std::ofstream, std::fstream) and no std::filesystem (or an alias
of it) function that looks at or changes files (exists, status, canonical, rename, remove,
create_directories, directory iterators, ...); such code is given a platform::FileSystem
instead, as it is instead of platform::stat_path, the machine's own stat. Calls on any
descriptor (read, write, close) are left alone: sockets and pipes use them.

Some folders may not include another although their layers link: the web client (src/http)
includes nothing of src/database, being handed what it reads and writes there by its callers.
FOLDER_BAN_EXCEPTIONS lists the includes left, each with its reason.

A file under src/a/b/ declares in `tovrel::a::b` or a namespace inside it (`detail`, anonymous);
blocks of other libraries' namespaces are not ours to check. NAMESPACE_EXCEPTIONS lists the
deliberate exceptions, each with its reason.

usage: check_layers.py <source dir>      check the tree
       check_layers.py --self-test <dir> build small trees under <dir> and check the checker
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
# Comments, raw strings, strings and characters: what may hold braces or words that are no code.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                      r"|'(?:\\.|[^'\\\n])*'", re.S)
NAMESPACE_TOKEN = re.compile(r"\busing\s+namespace\b|\bnamespace\s+((?:inline\s+)?[\w:]*)\s*([{=])"
                             r"|[{}]")
TOP_NAMESPACE = "tovrel"
# (file pattern, namespace, reason): a file matching the pattern may open the namespace.
NAMESPACE_EXCEPTIONS = [
    # The dispatcher's table builder declares every area's registration in one header of its
    # own folder; a header per area would make ipc/ and the areas include each other.
    (re.compile(r"^src/interface/(ipc/commands\.hpp|\w+/commands\.cpp)$"), "tovrel::interface",
     "the command areas' registrations"),
]

# (including folder, included folder, reason).
FOLDER_BANS = [
    ("src/http/", "src/database/", "the web client is handed what it reads and writes there"),
]
# (including file, included file): reason.
FOLDER_BAN_EXCEPTIONS = {}


def banned(source, target):
    """The reason `source` may not include `target`, or None."""
    if (source, target) in FOLDER_BAN_EXCEPTIONS:
        return None
    for folder, included, reason in FOLDER_BANS:
        if source.startswith(folder) and target.startswith(included):
            return reason
    return None


# std::filesystem functions and types that reach the file system (path's own members do not).
FILE_CALL_NAMES = ("exists|status|symlink_status|is_directory|is_regular_file|is_symlink|is_empty|"
                   "is_other|is_block_file|is_character_file|is_fifo|is_socket|file_size|"
                   "directory_iterator|recursive_directory_iterator|directory_entry|canonical|"
                   "weakly_canonical|relative|proximate|equivalent|hard_link_count|rename|remove|"
                   "remove_all|create_directory|create_directories|create_symlink|"
                   "create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|"
                   "permissions|resize_file|last_write_time|read_symlink|space|temp_directory_path")
# C and POSIX calls on paths or on files' descriptors, with or without the leading "::".
POSIX_NAMES = ("stat|lstat|fstatat|statvfs|opendir|fdopendir|fopen|fdopen|freopen|creat|openat|"
               "renameat|unlink|unlinkat|rmdir|chmod|fchmod|fchmodat|mkdir|mkdirat|mkstemp|"
               "mkdtemp|realpath|readlink|symlink|truncate|ftruncate|fsync|fdatasync|lseek|"
               "access|faccessat|utimensat|futimens")
POSIX_CALL = re.compile(r"(?<![\w:.>])(?P<call>(?:::)?(?:" + POSIX_NAMES + r"))\s*\("
                        # open, rename, remove and link name other things too (methods, the
                        # std::remove algorithm): only the C ones, and an unqualified open given
                        # open(2)'s flags.
                        r"|(?<![\w:.>])(?P<global>::open|::rename|std::rename|::remove|::link|"
                        r"platform::stat_path)\s*\("
                        r"|(?<![\w:.>])(?P<open>open)\s*\([^;]*\bO_[A-Z]")
FILE_STREAM = re.compile(r"\b(?P<call>std::(?:basic_)?(?:i|o)?f(?:stream|ilebuf))\b")
FS_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?std::filesystem\s*;")


def code_only(text):
    """The text with comments and string and character literals blanked, lines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def file_calls(root):
    """Direct file-system calls under src/ outside src/platform, one text each."""
    src = os.path.join(root, "src")
    found = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            if not name.endswith((".hpp", ".cpp", ".h")) or rel.startswith("src/platform/"):
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                code = code_only(f.read())
            spaces = ["std::filesystem"] + FS_ALIAS.findall(code)
            fs_call = re.compile(r"\b(?:" + "|".join(re.escape(a) for a in spaces) + r")::(" +
                                 FILE_CALL_NAMES + r")\b")
            for number, line in enumerate(code.split("\n"), 1):
                for pattern in (POSIX_CALL, FILE_STREAM, fs_call):
                    for m in pattern.finditer(line):
                        call = next((g for g in m.groups() if g), m.group(0)) \
                            if pattern is not fs_call else m.group(0)
                        found.append(f"{rel}:{number}: {call} outside src/platform "
                                     "(use platform::FileSystem)")
    return found


def cmake_words(text, start=0):
    """The words of a CMake argument list from `start` up to its closing parenthesis, quotes
    removed and escapes undone."""
    words, i = [], start
    while i < len(text):
        c = text[i]
        if c == ")":
            break
        if c.isspace():
            i += 1
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            words.append(re.sub(r"\\(.)", r"\1", text[i + 1:j]))
            i = j + 1
        else:
            j = i
            while j < len(text) and not text[j].isspace() and text[j] not in '()"':
                j += 1
            words.append(text[i:j])
            i = j
    return words


def read_layers(cmake_file):
    """(rules, deps): rules is a list of (regex, layer) in order; deps maps a layer to the
    layers it links."""
    text = re.sub(r"(?m)#.*$", "", open(cmake_file, encoding="utf-8").read())
    block = re.search(r"set\(TOVREL_LAYER_RULES", text)
    if not block:
        raise SystemExit(f"{cmake_file}: no TOVREL_LAYER_RULES")
    words = cmake_words(text, block.end())
    rules = [(re.compile(words[i]), words[i + 1]) for i in range(0, len(words) - 1, 2)]
    deps = {}
    for call in re.finditer(r"(?<![(\w])tovrel_(?:program_)?layer\(", text):
        args = cmake_words(text, call.end())
        deps[args[0]] = [w[len("tovrel_"):] for w in args[1:] if w.startswith("tovrel_")]
    return rules, deps


def closure(deps):
    below = {}

    def walk(layer, seen):
        for d in deps.get(layer, []):
            if d not in seen:
                seen.add(d)
                walk(d, seen)
        return seen

    for layer in deps:
        below[layer] = walk(layer, set())
    return below


def layer_of(path, rules):
    for pattern, layer in rules:
        if pattern.search(path):
            return layer
    return None


def parts_of(source, target):
    """The two parts an include joins, inside the deepest folder holding both files: for each
    file, the subfolder of that folder it lies in ("src/a/b/"), or its own module when it lies
    at the top ("src/a/name")."""
    a, b = source.split("/")[:-1], target.split("/")[:-1]
    depth = 0
    while depth < min(len(a), len(b)) and a[depth] == b[depth]:
        depth += 1

    def part(path, folders):
        if depth < len(folders):
            return "/".join(folders[:depth + 1]) + "/"
        return os.path.splitext(path)[0]

    return part(source, a), part(target, b)


def resolve(root, source, quoted, angled):
    """The project file an include names, relative to root, or None for a system header. A
    quoted name is looked for beside the including file first."""
    src = os.path.join(root, "src")
    places = [src]
    name = quoted or angled
    if quoted:
        places.insert(0, os.path.dirname(os.path.join(root, source)))
    for place in places:
        full = os.path.normpath(os.path.join(place, name))
        if os.path.isfile(full):
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            return rel if rel.startswith("src/") else None
    return None


def sources(root):
    """Every source and header under src/, relative to root."""
    out = []
    for folder, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".hpp", ".cpp", ".h")):
                out.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return out


def scan(root):
    """Every (file, included file) pair under src/, paths relative to root."""
    pairs = []
    for rel in sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for quoted, angled in INCLUDE.findall(f.read()):
                target = resolve(root, rel, quoted, angled)
                if target is not None and target != rel:
                    pairs.append((rel, target))
    return pairs


def cycles(edges):
    """The strongly connected parts of more than one node (Tarjan)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def opened_namespaces(text):
    """The full names of the named namespace blocks `text` opens, in order."""
    stack, out = [], []
    for m in NAMESPACE_TOKEN.finditer(NOT_CODE.sub(" ", text)):
        token = m.group(0)
        if token == "{":
            stack.append(None)
        elif token == "}":
            if stack:
                stack.pop()
        elif token.startswith("using") or m.group(2) == "=":
            continue  # a using-directive or an alias opens nothing
        else:
            name = re.sub(r"^inline\s+", "", m.group(1))
            stack.append(name)  # "" for an anonymous one
            if name:
                out.append("::".join(part for part in stack if part))
    return out


def folder_namespace(path):
    """`tovrel::a::b` for a file src/a/b/name."""
    return "::".join([TOP_NAMESPACE] + path.split("/")[1:-1])


def namespace_problems(root):
    problems = []
    for path in sources(root):
        want = folder_namespace(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in opened_namespaces(text):
            if name.split("::")[0] != TOP_NAMESPACE:
                continue  # another library's
            if name == want or name.startswith(want + "::"):
                continue
            if any(p.search(path) and name == ns for p, ns, _ in NAMESPACE_EXCEPTIONS):
                continue
            problems.append(f"{path}: opens namespace {name}, not {want}")
    return problems


def check(root):
    """The problems found, one text each."""
    rules, deps = read_layers(os.path.join(root, "cmake", "layers.cmake"))
    below = closure(deps)
    problems = []
    part_edges = {}
    for source, target in scan(root):
        a, b = layer_of(source, rules), layer_of(target, rules)
        for path, layer in ((source, a), (target, b)):
            if layer is None or layer not in deps:
                problems.append(f"{path}: in no layer of cmake/layers.cmake")
        if a in deps and b in deps and a != b and b not in below[a]:
            problems.append(f"{source} ({a}) includes {target} ({b}): {a} does not link {b}")
        if reason := banned(source, target):
            problems.append(f"{source} includes {target}: {reason}")
        pa, pb = parts_of(source, target)
        if pa != pb:
            part_edges.setdefault((pa, pb), f"{source} -> {target}")
    for group in cycles(part_edges):
        if not any(part.endswith("/") for part in group):
            continue  # modules of one folder
        members = set(group)
        shown = [via for (a, b), via in sorted(part_edges.items()) if a in members and b in members]
        problems.append("include cycle between " + ", ".join(group) + ": " + "; ".join(shown))
    problems.extend(file_calls(root))
    problems += namespace_problems(root)
    return sorted(set(problems))


def self_test(work):
    """The checker finds upward includes and cycles, and passes clean trees."""
    import shutil

    layers = (
        'set(TOVREL_LAYER_RULES\n  "^src/low/" low\n  "^src/high/" high\n  "^src/mid/" mid\n'
        '  "^src/modules/" mid\n  "^src/platform/" low\n  "^src/http/" high\n'
        '  "^src/database/" low)\n'
        "tovrel_layer(low DEPS fmt::fmt)\ntovrel_layer(mid DEPS tovrel_low)\n"
        "tovrel_layer(high DEPS tovrel_mid)\n"
    )
    cases = [
        ("clean", {"src/high/a.cpp": '#include "mid/b.hpp"\n#include <low/c.hpp>\n',
                   "src/mid/b.hpp": '#include "low/c.hpp"\n#include <string>\n',
                   "src/low/c.hpp": ""}, []),
        ("upward", {"src/low/c.hpp": '#include "high/a.hpp"\n', "src/high/a.hpp": ""},
         ["src/low/c.hpp (low) includes src/high/a.hpp (high): low does not link high"]),
        ("upward in angle brackets", {"src/low/c.hpp": "#include <high/a.hpp>\n",
                                      "src/high/a.hpp": ""},
         ["src/low/c.hpp (low) includes src/high/a.hpp (high): low does not link high"]),
        # A quoted name is found beside the including file before the include path.
        ("upward beside the file", {"src/low/c.cpp": '#  include "../high/a.hpp"\n',
                                    "src/high/a.hpp": ""},
         ["src/low/c.cpp (low) includes src/high/a.hpp (high): low does not link high"]),
        ("cycle", {"src/mid/b.hpp": '#include "low/c.hpp"\n',
                   "src/low/c.hpp": '#include "mid/b.hpp"\n'},
         ["src/low/c.hpp (low) includes src/mid/b.hpp (mid): low does not link mid",
          "include cycle between src/low/, src/mid/: src/low/c.hpp -> src/mid/b.hpp; "
          "src/mid/b.hpp -> src/low/c.hpp"]),
        # Two parts of one layer may not include each other either.
        ("cycle in a layer", {"src/modules/a/x.hpp": '#include "modules/b/y.hpp"\n',
                              "src/modules/b/y.hpp": '#include "modules/a/x.hpp"\n'},
         ["include cycle between src/modules/a/, src/modules/b/: src/modules/a/x.hpp -> "
          "src/modules/b/y.hpp; src/modules/b/y.hpp -> src/modules/a/x.hpp"]),
        ("cycle with a subfolder", {"src/mid/glue.cpp": '#include "mid/sub/x.hpp"\n',
                                    "src/mid/sub/x.cpp": '#include "mid/glue.hpp"\n',
                                    "src/mid/sub/x.hpp": "", "src/mid/glue.hpp": ""},
         ["include cycle between src/mid/glue, src/mid/sub/: src/mid/glue.cpp -> "
          "src/mid/sub/x.hpp; src/mid/sub/x.cpp -> src/mid/glue.hpp"]),
        # The same, through a second module at the folder's top.
        ("cycle through the top", {"src/mid/glue.cpp": '#include "mid/sub/x.hpp"\n',
                                   "src/mid/sub/x.cpp": '#include "mid/base.hpp"\n',
                                   "src/mid/base.hpp": '#include "mid/glue.hpp"\n',
                                   "src/mid/sub/x.hpp": "", "src/mid/glue.hpp": ""},
         ["include cycle between src/mid/base, src/mid/glue, src/mid/sub/: src/mid/base.hpp -> "
          "src/mid/glue.hpp; src/mid/glue.cpp -> src/mid/sub/x.hpp; src/mid/sub/x.cpp -> "
          "src/mid/base.hpp"]),
        # A base that subfolders build on beside the glue that composes them; modules of one
        # folder using each other.
        ("base beside glue", {"src/mid/glue.cpp": '#include "mid/sub/x.hpp"\n',
                              "src/mid/sub/x.hpp": '#include "mid/base.hpp"\n',
                              "src/mid/base.hpp": '#include "mid/util.hpp"\n',
                              "src/mid/util.cpp": '#include "mid/base.hpp"\n',
                              "src/mid/util.hpp": ""}, []),
        # The file system is reached through the platform layer only.
        ("file calls", {"src/mid/a.cpp": "int a() { struct stat st; return ::stat(p, &st); }\n"
                                         "namespace stdfs = std::filesystem;\n"
                                         "bool b() { return stdfs::exists(p); }\n",
                        "src/high/c.cpp": "void c() {\n  int fd = ::open(p, 0);\n"
                                          "  for (auto& e : std::filesystem::directory_iterator(p)) {}\n"
                                          "  DIR* d = opendir(p);\n}\n"},
         ["src/high/c.cpp:2: ::open outside src/platform (use platform::FileSystem)",
          "src/high/c.cpp:3: std::filesystem::directory_iterator outside src/platform "
          "(use platform::FileSystem)",
          "src/high/c.cpp:4: opendir outside src/platform (use platform::FileSystem)",
          "src/mid/a.cpp:1: ::stat outside src/platform (use platform::FileSystem)",
          "src/mid/a.cpp:3: stdfs::exists outside src/platform (use platform::FileSystem)"]),
        # Inside the platform layer, in members and methods of the same name, in comments and
        # texts, and calls on any descriptor, they are no file calls.
        ("no file calls", {"src/platform/fs.cpp": "int s() { return ::stat(p, &st) + ::lstat(p, &st); }\n"
                                                  "std::ifstream in(p); ::fsync(fd);\n",
                           "src/mid/a.cpp": "auto c = Connection::open(p); fs.stat(p); calls.open(p);\n"
                                            "// ::stat(p) is not called\n"
                                            "log(\"std::filesystem::exists(p)\"); fs->lstat(p);\n"
                                            "std::filesystem::path q; q.remove_filename();\n"
                                            "fs.open(p, O_RDONLY); dialogs->open(d); fs.rename(a, b);\n"
                                            "bool open(json c) { return open(json::object()); }\n"
                                            "v.erase(std::remove(v.begin(), v.end(), 0), v.end());\n"
                                            "struct stat st; stat_of(p); fs.stat_path(p);\n"
                                            "::write(fd, b, n); ::read(fd, b, n); ::close(fd);\n"
                                            "auto here = std::filesystem::current_path();\n"
                                            "bool is_open() const; unlink_later(p); my_access(p);\n"},
         []),
        # A folder barred from another its layer links: no include of it passes, a header of
        # its repositories neither.
        ("barred folder", {"src/http/x/a.cpp": '#include "database/b.hpp"\n',
                           "src/http/upload/multipart.hpp":
                               '#include "database/repositories/queue/open_multiparts.hpp"\n',
                           "src/database/b.hpp": "",
                           "src/database/repositories/queue/open_multiparts.hpp": ""},
         ["src/http/upload/multipart.hpp includes "
          "src/database/repositories/queue/open_multiparts.hpp: the web client is handed what it "
          "reads and writes there",
          "src/http/x/a.cpp includes src/database/b.hpp: the web client is handed what it reads "
          "and writes there"]),
        ("unassigned", {"src/other/d.cpp": '#include "low/c.hpp"\n', "src/low/c.hpp": ""},
         ["src/other/d.cpp: in no layer of cmake/layers.cmake"]),
        # The folder's namespace and those inside it; another library's; an alias, a
        # using-directive, and namespaces in comments and strings, none of which opens a block.
        ("namespaces that follow the folder",
         {"src/mid/sub/x.cpp": "namespace httplib {\nclass Server;\n}\n"
                               "namespace tovrel::mid::sub {\nnamespace {\n"
                               "namespace fs = std::filesystem;\nusing namespace std::chrono;\n"
                               "// namespace tovrel::low {\n"
                               'const char* k = "namespace tovrel::low {";\n'
                               "}  // namespace\nnamespace detail {\nstruct S {};\n}\n}\n"}, []),
        ("another folder's namespace",
         {"src/mid/b.hpp": "namespace tovrel::low {\nclass C;\n}\nnamespace tovrel::mid {\n}\n"},
         ["src/mid/b.hpp: opens namespace tovrel::low, not tovrel::mid"]),
        # Opened one name at a time: the outer names declare in the wrong place too.
        ("a namespace named step by step",
         {"src/mid/sub/x.hpp": "namespace tovrel {\nnamespace mid {\nnamespace sub {\n}\n}\n}\n"},
         ["src/mid/sub/x.hpp: opens namespace tovrel, not tovrel::mid::sub",
          "src/mid/sub/x.hpp: opens namespace tovrel::mid, not tovrel::mid::sub"]),
    ]
    # Each direct form, alone in a file, is refused once.
    forms = [f"{name}(p);" for name in POSIX_NAMES.split("|")]
    forms += [f"::{name}(p);" for name in ("stat", "open", "rename", "remove", "link", "unlink",
                                            "fsync", "realpath", "mkdir")]
    forms += ["std::rename(a, b);", "int fd = open(p, O_WRONLY | O_CREAT, 0600);",
              "platform::stat_path(p);"]
    forms += [f"{name} f(p);" for name in ("std::ifstream", "std::ofstream", "std::fstream",
                                           "std::filebuf", "std::basic_ifstream<char>")]
    forms += [f"std::filesystem::{name}(p);" for name in FILE_CALL_NAMES.split("|")]
    for code in forms:
        call = re.match(r"(?:int fd = )?([\w:]+)", code).group(1)
        call = re.sub(r"<.*", "", call)
        cases.append((f"refused: {code}", {"src/mid/f.cpp": f"void f() {{ {code} }}\n"},
                      [f"src/mid/f.cpp:1: {call} outside src/platform (use platform::FileSystem)"]))
    failed = 0
    for name, files, expected in cases:
        root = os.path.join(work, re.sub(r"[^\w]+", "_", name))
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "cmake"))
        with open(os.path.join(root, "cmake", "layers.cmake"), "w") as f:
            f.write(layers)
        for path, body in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(body)
        found = check(root)
        if found != sorted(expected):
            failed += 1
            print(f"self-test {name}: expected {expected}, found {found}")
    return failed


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return 1 if self_test(argv[2]) else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
