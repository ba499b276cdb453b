#!/usr/bin/python3
"""Stand-in for the jinja_render tool, backed by Jinja2 itself.

Same contract as the real tool, so the differential runner and the benchmark
can be checked without our engine:
    fake_jinja_render.py [--repeat N] <template folder> <template name> <context.json>
prints the rendered text (no added newline); on error "ERROR <kind>: <message>"
on stderr and exit 1; with --repeat, renders N times and reports
"time_ms <float>" on stderr.
"""

import json
import sys
import time

import jinja2


def main(argv):
    repeat = None
    if len(argv) >= 2 and argv[0] == "--repeat":
        repeat = int(argv[1])
        argv = argv[2:]
    if len(argv) != 3:
        sys.stderr.write("usage: fake_jinja_render.py [--repeat N] folder name context.json\n")
        return 2
    folder, name, ctx_path = argv
    try:
        with open(ctx_path, encoding="utf-8") as fh:
            context = json.load(fh)
        env = jinja2.Environment(
            loader=jinja2.FileSystemLoader(folder),
            autoescape=jinja2.select_autoescape(default_for_string=False, default=False),
        )
        template = env.get_template(name)
        start = time.perf_counter()
        for _ in range(repeat or 1):
            text = template.render(context)
        elapsed_ms = (time.perf_counter() - start) * 1000.0
    except Exception as exc:
        sys.stderr.write("ERROR %s: %s\n" % (type(exc).__name__, exc))
        return 1
    sys.stdout.buffer.write(text.encode("utf-8"))
    if repeat is not None:
        sys.stderr.write("time_ms %f\n" % elapsed_ms)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
