#!/usr/bin/env python3
"""The include graph of src/app between its modules, held against the layer
table of src/app/README.md.

A module is a folder of src/app (`orders/`) or a module of one file
(`readiness.*`, the application factory `application.*` on the top floor).
Only `#include "app/..."` lines count.

  layers.py measure [ROOT]  prints the figures: includes against the table,
                            pairs of modules that include each other, loops
  layers.py links ROOT LIBS fails on a call from a built library to one of
                            its own floor or above that no include shows
                            (LIBS: the folder of the built src/app libraries)
  layers.py check [ROOT]    fails on an include from a lower floor to a higher
                            one or to a module of the same floor, on a pair of
                            modules that include each other, on a module
                            missing from the table, on a source file that no
                            CMakeLists.txt of src/app compiles and on a source
                            file of a module the table names by its header
                            alone, and on folders that include each other
                            or form a loop; the allow-list beside this script
                            names edges that may stay for now. It also holds the
                            libraries below src/app to their order (support
                            includes none of sql, web, jinja and app; sql and
                            jinja nothing of web and app) and keeps the
                            request out of the modules: outside routes/ and
                            the request plumbing (request_plumbing.txt) no
                            file of src/app includes web/request.h or
                            web/session.h or calls web::abort, web::request
                            or web::session
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"app/([^"]+)"')


def module_of(rel, entries=()):
    """The module of a path below src/app: the most specific entry of the
    table that names it (`core/context` for core/context.*, `orders` for a
    folder), else its folder or its name."""
    stem = rel.rsplit(".", 1)[0]
    best = None
    for entry in entries:
        if rel == entry or stem == entry or rel.startswith(entry + "/"):
            if best is None or len(entry) > len(best):
                best = entry
    if best is not None:
        return best
    if "/" in rel:
        return rel.split("/", 1)[0]
    return stem


def read_edges(root, entries=None):
    """Every include between two modules: (from, to, file, line, text)."""
    if entries is None:
        entries = tuple(read_table(root))
    base = os.path.join(root, "src", "app")
    edges = []
    modules = set()
    for folder, _, files in os.walk(base):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, base).replace(os.sep, "/")
            source = module_of(rel, entries)
            modules.add(source)
            with open(path, encoding="utf-8", errors="replace") as handle:
                for number, line in enumerate(handle, 1):
                    found = INCLUDE.match(line)
                    if not found:
                        continue
                    target = module_of(found.group(1), entries)
                    if target != source:
                        edges.append((source, target, "src/app/" + rel, number, found.group(1)))
    return modules, edges


def read_table(root):
    """The floors of the README's layer table: module -> floor number."""
    return {name: floor for name, floor, _ in read_entries(root)}


def read_header_modules(root):
    """The modules the table names by their header (`name.h`): headers only,
    no library of their own to compile."""
    return {name for name, _, headers_only in read_entries(root) if headers_only}


def read_entries(root):
    """The entries of the README's layer table: (module, floor, headers only)."""
    entries = []
    in_table = False
    path = os.path.join(root, "src", "app", "README.md")
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("## "):
                in_table = line.strip() == "## Layers"
                continue
            if not in_table:
                continue
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) < 2 or not cells[0].isdigit():
                continue
            for name in re.findall(r"`([^`]+)`", cells[1]):
                headers_only = name.endswith(".h")
                name = name.rstrip("/")
                if name.endswith((".*", ".h")):
                    name = name[:-2]
                entries.append((name, int(cells[0]), headers_only))
    return entries


def library_of(module):
    """The library a module of the table is built as (src/app/CMakeLists.txt)."""
    return "norvelka_app_" + re.sub(r"\.cpp$", "", module).replace("/", "_")


CMAKE_SOURCES = re.compile(r"\b(?:target_sources|add_library|add_executable)\s*\(([^)]*)\)", re.IGNORECASE)


def listed_sources(root):
    """The source files below src/app that a CMakeLists.txt there names in
    target_sources, add_library or add_executable, relative to src/app."""
    base = os.path.join(root, "src", "app")
    listed = set()
    for folder, _, files in os.walk(base):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as handle:
            text = "\n".join(line.split("#", 1)[0] for line in handle)
        for found in CMAKE_SOURCES.finditer(text):
            for word in found.group(1).split():
                word = word.strip('"').replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
                if not word.endswith(".cpp") or "$" in word:
                    continue
                path = os.path.normpath(os.path.join(folder, word))
                listed.add(os.path.relpath(path, base).replace(os.sep, "/"))
    return listed


def unlisted_sources(root, entries):
    """Every source file of src/app that compiles nowhere, and every one of a
    module the table names by its header alone: (file, why)."""
    base = os.path.join(root, "src", "app")
    listed = listed_sources(root)
    header_modules = read_header_modules(root)
    failed = []
    for folder, _, files in os.walk(base):
        for name in sorted(files):
            if not name.endswith(".cpp"):
                continue
            rel = os.path.relpath(os.path.join(folder, name), base).replace(os.sep, "/")
            module = module_of(rel, entries)
            if module in header_modules:
                failed.append(f"src/app/{rel}: {module} is headers only by the layer table of "
                              f"src/app/README.md (`{module}.h`); name it `{module}.*` to compile it")
            elif rel not in listed:
                failed.append(f"src/app/{rel}: compiled nowhere, no CMakeLists.txt of src/app lists it "
                              f"(add it to target_sources of {library_of(module)})")
    return sorted(failed)


def read_allowed(root):
    """Edges `from -> to` that may stay for now, with why."""
    allowed = {}
    path = os.path.join(root, "tests", "layering", "allowed.txt")
    if not os.path.exists(path):
        return allowed
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            source, target = [part.strip() for part in text.split("->")]
            allowed[(source, target)] = line.split("#", 1)[1].strip() if "#" in line else ""
    return allowed


# The libraries below src/app and the folders of src/ each may not include.
LOWER_LIBRARIES = {
    "support": ("sql", "web", "jinja", "app"),
    "sql": ("web", "app"),
    "jinja": ("web", "app"),
}
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def lower_library_includes(root):
    """Every include of a library below src/app that reaches a folder of
    src/ above it: "file:line: text"."""
    failed = []
    for library, above in sorted(LOWER_LIBRARIES.items()):
        base = os.path.join(root, "src", library)
        for folder, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".inc")):
                    continue
                path = os.path.join(folder, name)
                rel = "src/" + os.path.relpath(path, os.path.join(root, "src")).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as handle:
                    for number, line in enumerate(handle, 1):
                        found = ANY_INCLUDE.match(line)
                        if found and found.group(1) in above:
                            failed.append(f"{rel}:{number}: {library} includes {line.strip()[len('#include '):]}, "
                                          f"which is above it (src/{library} includes nothing of "
                                          f"{', '.join(above)})")
    return failed


# The ways into the request: its headers and the calls that reach it.
REQUEST_INCLUDE = re.compile(r'^\s*#\s*include\s+"web/(request|session)\.h"')
REQUEST_CALL = re.compile(r"\bweb\s*::\s*(abort|request|session|current_request_context)\s*\(")
PLUMBING = os.path.join("tests", "layering", "request_plumbing.txt")


def read_file_list(root, name):
    """The files of a list beside this script, relative to src/app: file -> why
    (the comment after it)."""
    listed = {}
    path = os.path.join(root, name)
    if not os.path.exists(path):
        return listed
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            text = line.split("#", 1)[0].strip()
            if text:
                listed[text] = line.split("#", 1)[1].strip() if "#" in line else ""
    return listed


def reads_request(path):
    """The lines of a file that include the request's headers or call into
    the request: [(line, text)]; // comments do not count."""
    found = []
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            code = line.split("//", 1)[0]
            if REQUEST_INCLUDE.match(code) or REQUEST_CALL.search(code):
                found.append((number, line.strip()))
    return found


def request_readers(root):
    """The files of src/app outside routes/ that read the request, against
    the plumbing list (each file with why it must see the request)."""
    base = os.path.join(root, "src", "app")
    plumbing = read_file_list(root, PLUMBING)
    failed = []
    for name, why in sorted(plumbing.items()):
        if not why:
            failed.append(f"{PLUMBING}: {name} gives no reason why it must see the request")
    readers = set()
    for folder, _, files in os.walk(base):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, base).replace(os.sep, "/")
            if rel.startswith("routes/"):
                continue
            lines = reads_request(path)
            if not lines:
                continue
            readers.add(rel)
            if rel in plumbing:
                continue
            for number, text in lines:
                failed.append(f"src/app/{rel}:{number}: reads or ends the request outside the routes: {text} "
                              f"(hand the module the values its view read)")
    for name in sorted(set(plumbing) - readers):
        failed.append(f"{PLUMBING}: src/app/{name} does not read the request (any more); take it off")
    return failed


def loops(nodes, pairs):
    """The strongly connected components of more than one module (Tarjan)."""
    graph = {node: sorted({t for s, t in pairs if s == node}) for node in nodes}
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, []):
            if nxt not in graph:
                continue
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def mutual(pairs):
    return sorted({tuple(sorted((s, t))) for s, t in pairs if (t, s) in pairs})


def folder_of(module):
    """The folder a module's files lie in; a file of src/app itself is a
    folder of its own."""
    return module.split("/")[0]


def folder_pairs(pairs):
    """The includes between folders, every file counted in the folder it lies in."""
    return {(s, t) for s, t in ((folder_of(s), folder_of(t)) for s, t in pairs) if s != t}


def measure(root):
    modules, edges = read_edges(root)
    floors = read_table(root)
    pairs = {(s, t) for s, t, *_ in edges}
    print(f"modules: {len(modules)}")
    print(f"includes between modules: {len(edges)} lines, {len(pairs)} module pairs")
    if floors:
        upward = [e for e in edges if e[0] in floors and e[1] in floors and floors[e[1]] > floors[e[0]]]
        level = [e for e in edges if e[0] in floors and e[1] in floors and floors[e[1]] == floors[e[0]]]
        print(f"includes from a lower floor to a higher one: {len(upward)}")
        print(f"includes within one floor: {len(level)}")
        missing = sorted(modules - set(floors))
        if missing:
            print("modules missing from the table: " + ", ".join(missing))
    both = mutual(pairs)
    print(f"pairs of modules of the table that include each other: {len(both)}")
    found = loops(modules, pairs)
    print(f"modules in loops: {sum(len(c) for c in found)} in {len(found)} loop(s)")
    folders = folder_pairs(pairs)
    folder_names = {folder_of(m) for m in modules}
    print(f"folders (a file of src/app itself counted as one): {len(folder_names)}")
    print(f"pairs of folders that include each other: {len(mutual(folders))}")
    folder_loops = loops(folder_names, folders)
    print(f"folders in loops: {sum(len(c) for c in folder_loops)} in {len(folder_loops)} loop(s)")
    for component in found + folder_loops:
        print(f"  loop of {len(component)}: " + " ".join(component))
    if "-v" in sys.argv:
        for pair in both:
            print("  pair of modules: %s <-> %s" % pair)
        for pair in mutual(folders):
            print("  pair of folders: %s <-> %s" % pair)


def check(root):
    modules, edges = read_edges(root)
    floors = read_table(root)
    allowed = read_allowed(root)
    failed = []
    if not floors:
        failed.append("src/app/README.md: no layer table (## Layers)")
    for module in sorted(modules - set(floors)):
        failed.append(f"{module}: not in the layer table of src/app/README.md")
    failed += unlisted_sources(root, tuple(floors))
    used = set()
    for source, target, path, number, text in edges:
        if source not in floors or target not in floors:
            continue
        if floors[target] < floors[source]:
            continue
        if (source, target) in allowed:
            used.add((source, target))
            continue
        where = "higher" if floors[target] > floors[source] else "the same"
        failed.append(f"{path}:{number}: {source} (floor {floors[source]}) includes app/{text} "
                      f"of {target} on {where} floor ({floors[target]})")
    pairs = {(s, t) for s, t, *_ in edges}
    for a, b in mutual(pairs):
        if (a, b) in allowed or (b, a) in allowed:
            continue
        failed.append(f"{a} and {b} include each other")
    # A folder holds the modules of one floor, so folders never include each
    # other, however the table splits them into modules.
    folders = folder_pairs({p for p in pairs if p not in allowed})
    for component in loops({folder_of(m) for m in modules}, folders):
        failed.append("folders that include each other in a loop: " + " ".join(component))
    for source, target in sorted(set(allowed) - used):
        if (source, target) not in pairs or floors.get(target, -1) < floors.get(source, 0):
            failed.append(f"tests/layering/allowed.txt: {source} -> {target} is no longer needed")
    failed += lower_library_includes(root)
    failed += request_readers(root)
    for line in failed:
        print(line)
    return 1 if failed else 0


def links(root, build):
    """The calls between the built libraries (`nm`): a library that needs a
    symbol another module's library defines on its own floor or above, where
    no include shows it (a function declared in one module and defined in
    another)."""
    import glob
    import subprocess
    floors = read_table(root)
    allowed = read_allowed(root)
    by_library = {"lib" + library_of(m) + ".a": m for m in floors}
    defined, needed = {}, {}
    for path in sorted(glob.glob(os.path.join(build, "libnorvelka_app_*.a"))):
        module = by_library.get(os.path.basename(path))
        if module is None:
            continue
        out = subprocess.run(["nm", "-g", path], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TWDBRV":
                defined.setdefault(parts[2], module)
            elif len(parts) == 2 and parts[0] == "U":
                needed.setdefault(module, set()).add(parts[1])
    failed = []
    for module, symbols in sorted(needed.items()):
        for symbol in sorted(symbols):
            owner = defined.get(symbol)
            if owner is None or owner == module or floors[owner] < floors[module]:
                continue
            if (module, owner) in allowed:
                continue
            name = subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()
            failed.append(f"{module} (floor {floors[module]}) calls {name} of {owner} (floor {floors[owner]})")
    for line in failed:
        print(line)
    return 1 if failed else 0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    verb = args[0] if args else "check"
    root = args[1] if len(args) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    if verb == "measure":
        measure(root)
        return 0
    if verb == "check":
        return check(root)
    if verb == "links" and len(args) > 2:
        return links(root, args[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
