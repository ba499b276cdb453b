#!/usr/bin/python3
"""Differential test: our template engine against Jinja2.

Usage: run_diff.py [options] <jinja_render> <cases file or folder>...

Every case is rendered twice: in-process with Debian's python3-jinja2 and by
the command-line renderer of our engine (a subprocess). Outputs are compared
byte for byte. When Jinja2 raises, the renderer must fail too: exit 1 and an
"ERROR <kind>: <message>" line on stderr; the message itself is not compared.

Case files (*.jsonl) hold one case per line; blank lines and lines starting
with '#' are skipped. A case is a JSON array
    [name, template, context]                      main template "t.txt"
    [name, template, context, file]                file name picks autoescape
    [name, template, context, file, {name: text}]  extra templates
or an object with the keys n, t, c, f, x of the same meaning. The name's
part before the first '/' is the case's group.

Options:
  -k TEXT    run only cases whose name contains TEXT
  --show     print Jinja2's output of every case (corpus review)
  -j N       parallel renderer processes (default 4)
The last line of the output is always "N passed, N failed"; the exit status
is 1 when any case failed.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
from collections import OrderedDict

import jinja2

RENDER_TIMEOUT_S = 20


class Case:
    def __init__(self, name, template, context, file_name, extra, origin):
        self.name = name
        self.template = template
        self.context = context
        self.file_name = file_name
        self.extra = extra
        self.origin = origin

    @property
    def group(self):
        return self.name.split("/", 1)[0]


def parse_case(raw, origin):
    if isinstance(raw, list):
        if not 3 <= len(raw) <= 5:
            raise ValueError("a case array has 3 to 5 members")
        raw = dict(zip(["n", "t", "c", "f", "x"], raw))
    if not isinstance(raw, dict):
        raise ValueError("a case is a JSON array or object")
    unknown = set(raw) - {"n", "t", "c", "f", "x"}
    if unknown:
        raise ValueError("unknown keys %s" % sorted(unknown))
    name, template = raw.get("n"), raw.get("t")
    context = raw.get("c", {})
    file_name = raw.get("f") or "t.txt"
    extra = raw.get("x") or {}
    if not isinstance(name, str) or not name:
        raise ValueError("missing name")
    if not isinstance(template, str):
        raise ValueError("template text must be a string")
    if not isinstance(context, dict):
        raise ValueError("context must be an object")
    if not isinstance(extra, dict) or not all(isinstance(v, str) for v in extra.values()):
        raise ValueError("extra templates must map names to texts")
    if file_name in extra:
        raise ValueError("extra templates repeat the main file name")
    return Case(name, template, context, file_name, extra, origin)


def load_cases(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            files += sorted(os.path.join(path, f) for f in os.listdir(path) if f.endswith(".jsonl"))
        else:
            files.append(path)
    cases, seen = [], set()
    for path in files:
        with open(path, encoding="utf-8") as fh:
            for number, line in enumerate(fh, 1):
                stripped = line.strip()
                if not stripped or stripped.startswith("#"):
                    continue
                origin = "%s:%d" % (os.path.basename(path), number)
                try:
                    # object_pairs_hook keeps the written key order of dicts.
                    case = parse_case(json.loads(stripped, object_pairs_hook=OrderedDict), origin)
                except ValueError as exc:  # includes json.JSONDecodeError
                    raise SystemExit("%s: bad case: %s" % (origin, exc))
                if case.name in seen:
                    raise SystemExit("%s: duplicate case name %r" % (origin, case.name))
                seen.add(case.name)
                cases.append(case)
    return cases


def write_case(case, folder):
    for name, text in [(case.file_name, case.template)] + list(case.extra.items()):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # newline="" keeps "\r\n" in templates as written.
        with open(path, "w", encoding="utf-8", newline="") as fh:
            fh.write(text)
    ctx_path = os.path.join(folder, "__context__.json")
    with open(ctx_path, "w", encoding="utf-8") as fh:
        json.dump(case.context, fh, ensure_ascii=False)
    return ctx_path


def render_jinja(case, folder):
    """(True, bytes) on success, (False, 'Kind: message') when Jinja2 raises."""
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(folder),
        autoescape=jinja2.select_autoescape(default_for_string=False, default=False),
    )
    context = json.loads(json.dumps(case.context), object_pairs_hook=dict)
    try:
        return True, env.get_template(case.file_name).render(context).encode("utf-8")
    except Exception as exc:  # every Jinja2 failure is an expected failure
        return False, "%s: %s" % (type(exc).__name__, exc)


def render_cli(cli, case, folder, ctx_path):
    """(exit code, stdout bytes, stderr text); exit code None on timeout."""
    try:
        proc = subprocess.run(
            [cli, folder, case.file_name, ctx_path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RENDER_TIMEOUT_S,
        )
    except subprocess.TimeoutExpired:
        return None, b"", "timed out after %ds" % RENDER_TIMEOUT_S
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def run_case(cli, case, show):
    """Returns (passed, report lines)."""
    with tempfile.TemporaryDirectory(prefix="jinja_diff_") as folder:
        ctx_path = write_case(case, folder)
        ok, expected = render_jinja(case, folder)
        code, out, err = render_cli(cli, case, folder, ctx_path)
    lines = []
    if show:
        lines.append("%s: %s" % (case.name, repr(expected.decode("utf-8")) if ok else "raises " + expected))
    if ok:
        if code == 0 and out == expected:
            return True, lines
        lines.append("FAIL %s (%s)" % (case.name, case.origin))
        lines.append("  template: %r" % case.template)
        lines.append("  jinja2:   %r" % expected.decode("utf-8"))
        if code == 0:
            lines.append("  ours:     %r" % out.decode("utf-8", "replace"))
        else:
            lines.append("  ours:     exit %s, stderr %r" % (code, err.strip()))
        return False, lines
    if code == 1 and any(l.startswith("ERROR ") for l in err.splitlines()):
        return True, lines
    lines.append("FAIL %s (%s)" % (case.name, case.origin))
    lines.append("  template: %r" % case.template)
    lines.append("  jinja2:   raises %s" % expected)
    if code == 0:
        lines.append("  ours:     no error, output %r" % out.decode("utf-8", "replace"))
    elif code == 1:
        lines.append("  ours:     exit 1 without an \"ERROR <kind>: <message>\" line, stderr %r" % err.strip())
    else:
        lines.append("  ours:     exit %s (expected 1), stderr %r" % (code, err.strip()))
    return False, lines


def main():
    parser = argparse.ArgumentParser(description="Compare our template engine with Jinja2.")
    parser.add_argument("-k", dest="filter", default="")
    parser.add_argument("--show", action="store_true")
    parser.add_argument("-j", dest="jobs", type=int, default=4)
    parser.add_argument("cli")
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()

    cases = [c for c in load_cases(args.cases) if args.filter in c.name]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda c: run_case(args.cli, c, args.show), cases))

    per_group = OrderedDict()
    passed = failed = 0
    for case, (ok, lines) in zip(cases, results):
        for line in lines:
            print(line)
        group = per_group.setdefault(case.group, [0, 0])
        group[0 if ok else 1] += 1
        if ok:
            passed += 1
        else:
            failed += 1
    if failed:
        print()
        print("Failures by group:")
        for name, (good, bad) in per_group.items():
            if bad:
                print("  %-14s %3d of %3d failed" % (name, bad, good + bad))
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
