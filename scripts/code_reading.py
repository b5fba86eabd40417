"""Clang's own reading of the code, shared by the checks in scripts/.

The checks judge the code as the compiler reads it, never as text:

- ast_matches(): every translation unit of the build's compile_commands.json
  is parsed by clang-query (clang 14) once, with the matchers of every
  check below, so a form is found whatever its spelling (an alias, a macro,
  an operator, an implicit conversion). The matches are kept in
  BUILD/code-reading/ until a source file or a compile command changes, so
  the checks that run beside each other in ctest parse the tree only once.
- includes(): each #include as the preprocessor resolved it (`clang -E
  -dI`), so `<server/rpc.hpp>`, `"../server/rpc.hpp"` and a macro naming
  either are the same include; a header never reached from a translation
  unit is preprocessed on its own.

A translation unit that clang cannot parse fails the check: a check that
read nothing would pass anything.
"""
import concurrent.futures
import fcntl
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

CLANG = "clang++-14"
CLANG_QUERY = "clang-query-14"
TOPS = ("src", "tests", "bench")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
# The parallel-group and awaitable-operator machinery: only base/race.hpp uses it.
RACE_HEADERS = r"boost/asio/experimental/(impl/)?(parallel_group|awaitable_operators)\.hpp"
# Calls the compiler makes around every co_await; their temporaries are not the operand's.
AWAIT_PARTS = '"await_transform", "await_resume", "await_ready", "await_suspend", "operator co_await"'


def _ere(text):
    """`text` as a POSIX extended regular expression matching itself."""
    return re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", text)


def matchers(root):
    """The matchers of every check, by name. `root` limits them to our files."""
    ours = f'isExpansionInFileMatching("^{_ere(root)}/({"|".join(TOPS)})/")'
    transform = 'cxxMemberCallExpr(callee(cxxMethodDecl(hasName("await_transform"))))'
    # The awaited value itself: what await_transform takes, or the operand.
    awaited = (f"hasParent(expr(anyOf({transform}, coawaitExpr(), "
               f"materializeTemporaryExpr(hasParent(expr(anyOf({transform}, coawaitExpr())))))))")
    # Built by aggregate initialisation: a lambda's closure, a braced
    # aggregate (the form GCC 12 destroys twice even as a parameter).
    aggregate = "has(expr(anyOf(lambdaExpr(), initListExpr(), cxxFunctionalCastExpr(has(initListExpr())))))"
    # Materialised: bound to a reference or made the object of a call
    # (through the casts that name or qualify it: `Packet(name)`, a const view).
    mte = "materializeTemporaryExpr()"
    materialized = f"hasParent(expr(anyOf({mte}, castExpr(hasParent(expr(anyOf({mte}, castExpr(hasParent({mte})))))))))"
    race_decl = f'decl(isExpansionInFileMatching("{RACE_HEADERS}"))'
    return {
        # An object with a non-trivial destructor that the awaited expression
        # builds and that lives past the suspension: what GCC 12 destroys twice.
        "await_temporary": (
            f'cxxBindTemporaryExpr({ours}, hasAncestor(coawaitExpr().bind("await")), '
            f"unless(has(cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName({AWAIT_PARTS})))))), "
            f"unless({awaited}), anyOf({materialized}, {aggregate}), "
            # A lambda's body runs later: its temporaries are its own.
            f'unless(hasAncestor(lambdaExpr(hasAncestor(coawaitExpr(equalsBoundNode("await")))))))'
            f'.bind("temporary")'),
        "await_conditional": (
            f"conditionalOperator({ours}, "
            f"hasTrueExpression(expr(anyOf(coawaitExpr(), hasDescendant(coawaitExpr())))), "
            f'hasFalseExpression(expr(anyOf(coawaitExpr(), hasDescendant(coawaitExpr()))))).bind("conditional")'),
        "race_use": (
            f"stmt({ours}, anyOf(declRefExpr(to({race_decl})), cxxConstructExpr(hasDeclaration({race_decl})), "
            f'memberExpr(member({race_decl})))).bind("use")'),
        "race_declared": (
            f"decl({ours}, anyOf(usingDecl(hasAnyUsingShadowDecl(hasTargetDecl({race_decl}))), "
            f"valueDecl(hasType(hasUnqualifiedDesugaredType("
            f'recordType(hasDeclaration({race_decl}))))))).bind("use")'),
    }


def fail(why):
    """Ends a check that could not read the code (status 2: not a verdict)."""
    print(why, file=sys.stderr, flush=True)
    os._exit(2)


def jobs():
    # One clang per core this may run on (a reading holds up to 800 MiB).
    return max(1, int(os.environ.get("PELORIX_CHECK_JOBS", min(8, len(os.sched_getaffinity(0))))))


def relative(root, path):
    return os.path.relpath(path, root) if path.startswith(root + os.sep) else path


def compile_db(build):
    """The build's translation units as clang reads them: the precompiled
    header of the GCC build, warnings, optimisation and debug flags go."""
    path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(path):
        fail(f"no {path}: configure the build first (CMAKE_EXPORT_COMPILE_COMMANDS is on)")
    units = []
    for e in json.load(open(path)):
        if e["file"].endswith("cmake_pch.hxx.cxx"):
            continue
        args = e.get("arguments") or shlex.split(e["command"])
        kept, i = [CLANG], 1
        while i < len(args):
            a = args[i]
            if a in ("-o", "-include", "-c"):
                i += 2
                continue
            if not a.startswith(("-W", "-O", "-g", "-fsanitize", "-fno-omit", "-fno-sanitize")):
                kept.append(a)
            i += 1
        units.append({"directory": e["directory"], "file": e["file"], "arguments": kept + ["-c", e["file"]]})
    return units


def _sources_key(root, units, extra):
    h = hashlib.sha256(json.dumps([units, extra], sort_keys=True).encode())
    for top in TOPS:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SUFFIXES):
                    st = os.stat(os.path.join(dirpath, f))
                    h.update(f"{dirpath}/{f}:{st.st_size}:{st.st_mtime_ns}\n".encode())
    return h.hexdigest()[:24]


def _parallel(fn, items):
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        return list(pool.map(fn, items))


NOTE_RE = re.compile(r'^(.*?):(\d+):(\d+): note: "(\w+)" binds here$')
COUNT_RE = re.compile(r"^\d+ match(es)?\.$")


def _query(db_dir, script, names, unit):
    run = subprocess.run([CLANG_QUERY, "-p", db_dir, "-f", script, unit["file"]], capture_output=True, text=True)
    errors = [line for line in (run.stdout + run.stderr).splitlines() if re.search(r"\b(fatal )?error:", line)]
    if run.returncode != 0 or errors:
        return None, errors or [f"{unit['file']}: clang-query failed: {run.stderr[-2000:]}"]
    found, which, current = {n: [] for n in names}, 0, None
    for line in run.stdout.splitlines():
        if line.startswith("Match #"):
            current = {}
            found[names[which]].append(current)
        elif COUNT_RE.match(line.strip()):
            which, current = which + 1, None
        elif current is not None:
            m = NOTE_RE.match(line)
            if m:
                current[m.group(4)] = (os.path.normpath(os.path.join(unit["directory"], m.group(1))),
                                       int(m.group(2)), int(m.group(3)))
    if which != len(names):
        # clang-query skips a matcher it cannot parse without a word.
        return None, [f"{unit['file']}: clang-query ran {which} of {len(names)} matchers"]
    return found, []


def _cached(root, build, kind, extra, compute):
    """compute()'s result, kept in BUILD/code-reading/ for as long as the
    sources, the compile commands and `extra` stay as they are. Checks that
    run at once wait for one reading instead of each making its own."""
    units = compile_db(build)
    cache = os.path.join(build, "code-reading")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, f"{kind}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        kept = os.path.join(cache, f"{kind}-{_sources_key(root, units, extra)}.json")
        if os.path.exists(kept):
            return json.load(open(kept))
        result = compute(units, cache)
        for old in os.listdir(cache):
            if old.startswith(f"{kind}-"):
                os.unlink(os.path.join(cache, old))
        json.dump(result, open(kept, "w"))
        return result


def ast_matches(root, build):
    """{matcher name: sorted distinct matches}, each match {bind: [path, line, column]}."""
    named = matchers(root)
    names = sorted(named)

    def compute(units, cache):
        json.dump(units, open(os.path.join(cache, "compile_commands.json"), "w"))
        script = os.path.join(cache, "matchers.txt")
        with open(script, "w") as f:
            f.write("set output diag\nset bind-root false\n")
            for n in names:
                f.write(f"match {named[n]}\n")
        merged, errors = {n: set() for n in names}, []
        for found, failed in _parallel(lambda u: _query(cache, script, names, u), units):
            errors += failed
            for n, ms in (found or {}).items():
                merged[n].update(json.dumps(m, sort_keys=True) for m in ms)
        if errors:
            fail("clang could not read the code, so nothing was checked:\n" + "\n".join(dict.fromkeys(errors)))
        return {n: sorted((json.loads(m) for m in ms), key=lambda m: sorted(m.values())) for n, ms in merged.items()}

    return _cached(root, build, "matches", named, compute)


# --- includes ---------------------------------------------------------------

MARKER_RE = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"((?: \d)*)$')
DIRECTIVE_RE = re.compile(r'^#\s*(include|include_next|import)\s*([<"])(.*)[>"] /\* clang -E -dI \*/$')


def _search_dirs(unit):
    quote, angle, args = [], [], unit["arguments"]
    for i, a in enumerate(args):
        for flag, into in (("-iquote", quote), ("-isystem", angle), ("-I", angle)):
            if a == flag:
                into += args[i + 1:i + 2]
                break
            if a.startswith(flag):
                into.append(a[len(flag):])
                break
    d = unit["directory"]
    return [os.path.join(d, p) for p in quote], [os.path.join(d, p) for p in angle]


def _resolve(spelled, quoted, includer, dirs):
    quote, angle = dirs
    candidates = ([os.path.dirname(includer)] + quote if quoted else []) + angle
    for c in candidates:
        p = os.path.normpath(os.path.join(c, spelled))
        if os.path.isfile(p):
            return p
    return None


def _preprocess(unit, main=None):
    """(includer, line, spelled, resolved path or None) for every include
    directive the preprocessor met, and the files it entered."""
    args = list(unit["arguments"][:-2]) + ["-E", "-dI", "-o", "-", main or unit["file"]]
    run = subprocess.run(args, cwd=unit["directory"], capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        fail(f"the preprocessor could not read {main or unit['file']}, so nothing was checked:\n{run.stderr[-2000:]}")
    dirs = _search_dirs(unit)
    found, entered, pending = [], set(), None
    current, line = None, 0
    for text in run.stdout.splitlines():
        m = MARKER_RE.match(text)
        if m:
            path = os.path.normpath(os.path.join(unit["directory"], m.group(2)))
            flags = m.group(3).split()
            if pending is not None:
                if "1" in flags:
                    found[pending] = found[pending][:3] + (path,)
                    pending = None
                elif path != current:
                    pending = None
            current, line = path, int(m.group(1))
            entered.add(path)
            continue
        d = DIRECTIVE_RE.match(text)
        if d and current:
            quoted = d.group(2) == '"'
            found.append((current, line, d.group(3), _resolve(d.group(3), quoted, current, dirs)))
            pending = len(found) - 1
        elif text:
            pending = None
        line += 1
    return found, entered


def includes(root, build):
    """Every include of our files, as (includer, line, spelled, resolved path
    or None for one outside the search path), each directive once. A file
    of ours that no translation unit enters is preprocessed alone."""
    files = our_files(root)

    def compute(units, cache):
        found, entered = set(), set()
        for f, e in _parallel(_preprocess, units):
            found.update(x for x in f if x[0].startswith(root + os.sep))
            entered |= e
        alone = [p for p in files if p not in entered]
        if alone and units:
            for f, _ in _parallel(lambda p: _preprocess(units[0], p), alone):
                found.update(x for x in f if x[0].startswith(root + os.sep))
        return sorted(found, key=lambda x: (x[0], x[1], x[2], x[3] or ""))

    return [tuple(x) for x in _cached(root, build, "includes", None, compute)]


def our_files(root, tops=TOPS):
    """Our sources and headers; the checks' own cases (tests/checks) are trees of their own."""
    out = []
    for top in tops:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if os.path.join(dirpath, d) != os.path.join(root, "tests", "checks"))
            out += [os.path.join(dirpath, f) for f in sorted(files) if f.endswith(SUFFIXES)]
    return out


if __name__ == "__main__":
    # Reads the tree ahead of the checks (`make test` does so beside the
    # other tests): they then judge from what is kept in BUILD/code-reading/.
    import argparse

    parser = argparse.ArgumentParser(description="Reads the code as Clang does and keeps what it read.")
    parser.add_argument("--build", required=True)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_dir = os.path.abspath(parser.parse_args().build)
    includes(top, build_dir)
    ast_matches(top, build_dir)
