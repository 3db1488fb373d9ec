#!/usr/bin/env python3
"""Writes docs/at-commands.md from the AT command tables of the sources.

The list is read from the code, not kept by hand:
 - the engine's own commands: the letters and the S-register table of
   m2m/at/at_basic_cmds.cpp and the extended names it compares against;
 - the registered commands: every name a non-test source under m2m/ gives
   atptask_register or easy_at_init, as a literal argument or as the first
   field of a row of the tables those calls walk;
 - the commands the modem stand-in answers (forwarded by the engine): the
   rows of platform/modem/modem_at*.cpp and the basic names its +CLAC lists.
Syntax and an example come from tools/at/at-syntax.txt when it has the
command; otherwise from the command's test-form text in its sources (the
"NAME: (...)" line it answers to AT<NAME>=?), else the generic forms.

  tools/at/at-commands.py            rewrite docs/at-commands.md
  tools/at/at-commands.py --check    fail when docs/at-commands.md differs
  --root DIR  the source tree (default: this one); --doc FILE the page
"""
import argparse
import difflib
import os
import re
import sys

NAME = r'[+#$&%*][A-Z][A-Z0-9_]*'
REGISTERS = ("atptask_register(", "easy_at_init(")
# Sources whose rows name AT commands they do not register: the forwarding's
# tables of the modem's commands (time-outs, names it watches).
NOT_REGISTERED = ("m2m/atfwd/",)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', ' ', text)


def sources(root, top):
    for base, dirs, files in os.walk(os.path.join(root, top)):
        dirs[:] = sorted(d for d in dirs if d != "tests")
        for f in sorted(files):
            if f.endswith((".cpp", ".c", ".h")):
                yield os.path.join(base, f)


def engine_commands(root):
    """The commands the parser task serves itself: [(name, file)]."""
    path = os.path.join(root, "m2m/at/at_basic_cmds.cpp")
    text = strip_comments(read(path))
    rel = os.path.relpath(path, root)
    out = []
    for letter in re.findall(r"letter == '([A-Z])'", text):
        if letter != "S" and (letter, rel) not in out:
            out.append((letter, rel))
    table = re.search(r'kSRegisters\[\]\s*=\s*\{(.*?)\};', text, re.S)
    if not table:
        sys.exit(f"at-commands: no S-register table in {rel}")
    out += [("S" + n, rel) for n in re.findall(r'\{\s*(\d+)\s*,', table.group(1))]
    out += [(n, rel) for n in re.findall(r'str(?:n?case)?cmp\(\s*name\s*,\s*"(' + NAME + ')"', text)]
    if not out:
        sys.exit(f"at-commands: found none of the engine's own commands in {rel}")
    return out


def registered_commands(root):
    """Every name registered with the engine: [(name, file)]."""
    files = list(sources(root, "m2m"))
    texts = {p: strip_comments(read(p)) for p in files}
    # Headers whose templates register what the including file's rows name.
    registering_headers = {os.path.basename(p) for p, t in texts.items()
                           if p.endswith(".h") and any(r in t for r in REGISTERS)
                           and "/include/" not in p}
    out, seen = [], set()
    for p, t in texts.items():
        calls = any(r in t for r in REGISTERS) and not p.endswith(".h")
        includes = any(f'#include "{h}"' in t for h in registering_headers)
        if p.endswith("m2m/at/at_task.cpp") or p.endswith("m2m/at/at_ati.cpp"):
            continue  # the registry itself and easy_at_init's own loop
        rows = re.findall(r'(?:\{|\bROW\()\s*"(' + NAME + ')"\s*,', t)
        if not (calls or includes):
            rel = os.path.relpath(p, root)
            if rows and not rel.startswith(NOT_REGISTERED):
                sys.exit(f"at-commands: {rel} has rows of AT command names ({', '.join(rows[:3])}...) but "
                         "registers nothing itself: teach tools/at/at-commands.py how they are registered, "
                         "or list the file in NOT_REGISTERED when its names are not commands it answers")
            continue
        names = re.findall(r'atptask_register\(\s*[\w.>-]+\s*,\s*"(' + NAME + ')"', t)
        names += rows
        if not names:
            sys.exit(f"at-commands: {os.path.relpath(p, root)} registers AT commands, but no name "
                     "was found in it (a literal argument or the first field of a row): "
                     "teach tools/at/at-commands.py the new form")
        for n in names:
            if n not in seen:
                seen.add(n)
                out.append((n, os.path.relpath(p, root)))
    return out


def modem_commands(root):
    """The modem stand-in's commands: [(name, file)]."""
    out, seen = [], set()
    mdir = os.path.join(root, "platform/modem")
    for f in sorted(os.listdir(mdir)):
        if not (f.startswith("modem_at") and f.endswith(".cpp")):
            continue
        p = os.path.join(mdir, f)
        t = strip_comments(read(p))
        names = re.findall(r'\{\s*"(' + NAME + r')"\s*,', t)
        basic = re.search(r'kBasicNames\[\]\s*=\s*\{(.*?)\};', t, re.S)
        if basic:
            names = re.findall(r'"([^"]+)"', basic.group(1)) + names
        for n in names:
            if n not in seen:
                seen.add(n)
                out.append((n, os.path.relpath(p, root)))
    if not out:
        sys.exit("at-commands: no command table found in platform/modem/modem_at*.cpp")
    return out


def syntax_notes(root):
    """tools/at/at-syntax.txt: NAME | syntax | example, one command a line."""
    notes = {}
    path = os.path.join(root, "tools/at/at-syntax.txt")
    for n, line in enumerate(read(path).splitlines(), 1):
        if not line.strip() or line.startswith("#!") or line.lstrip().startswith("//"):
            continue
        parts = [x.strip() for x in re.split(r' (?<!\\)\| ', line)]
        if len(parts) != 3:
            sys.exit(f"at-commands: {path}:{n}: want NAME | syntax | example")
        notes[parts[0].upper()] = (parts[1], parts[2])
    return notes


def test_forms(root):
    """The test-form texts the sources answer: {NAME: "(...)..."}."""
    forms = {}
    for top in ("m2m", "platform/modem"):
        for p in sources(root, top):
            for name, rest in re.findall(r'"(' + NAME + r'): (\([^"%\\]*)(?:\\r\\n)?"', read(p)):
                if rest.count("(") == rest.count(")"):
                    forms.setdefault(name, rest.strip())
    return forms


def row(name, where, notes, forms, doc_dir, root):
    if name.upper() in notes:
        syntax, example = notes[name.upper()]
    elif name in forms:
        syntax = f"`AT{name}=...` with the ranges `AT{name}=?` answers: `{forms[name]}`"
        example = f"`AT{name}=?`"
    elif re.match(r'^[A-Z&]', name):
        syntax = f"`AT{name}[<n>]`"
        example = f"`AT{name}`"
    else:
        syntax = f"`AT{name}=...`, `AT{name}?`, `AT{name}=?`"
        example = f"`AT{name}=?`"
    folder = os.path.dirname(where)
    while folder and not os.path.exists(os.path.join(root, folder, "README.md")):
        folder = os.path.dirname(folder)
    link = os.path.relpath(os.path.join(root, folder, "README.md"), doc_dir) if folder else ""
    place = f"[{os.path.dirname(where)}]({link})" if link else f"`{os.path.dirname(where)}`"
    cell = lambda s: re.sub(r'(?<!\\)\|', r'\\|', s)
    return f"| `{name}` | {cell(syntax)} | {cell(example)} | {place} |"


def generate(root):
    notes, forms = syntax_notes(root), test_forms(root)
    engine = engine_commands(root)
    registered = registered_commands(root)
    taken = {n.upper() for n, _ in engine + registered}
    modem = [(n, w) for n, w in modem_commands(root) if n.upper() not in taken]
    doc_dir = os.path.join(root, "docs")  # links as the page in docs/ gives them
    head = "| Command | Syntax | Example | Where |\n|---|---|---|---|"
    by_name = lambda rows: sorted(rows, key=lambda r: (r[0].lstrip("+#$&%*"), r[0]))
    table = lambda rows: "\n".join([head] + [row(n, w, notes, forms, doc_dir, root) for n, w in by_name(rows)])
    return f"""# AT commands

Every AT command the module answers, as its command tables give them
(written by `tools/at/at-commands.py`; do not edit by hand). A line is
`AT` followed by one or more commands; the engine answers `OK`, `ERROR` or
`+CME ERROR: <n>` (`AT+CMEE=2` gives the text). On UART1 and the USB modem
port:

    AT+CGMI
    ...
    OK

In a syntax, `<x>` is a parameter, `[...]` may be left out, `AT<cmd>?`
reads the setting and `AT<cmd>=?` lists the accepted values. Where a syntax
gives only the ranges of the test form, the parameters are the ones
`AT<cmd>=?` lists, in its order; the folder linked says what each does.

## Answered by the engine itself ({len(engine)})

The parser task serves these on every AT port without a round trip.

{table(engine)}

## Answered by the feature modules ({len(registered)})

Registered with the engine at start-up; each runs on its feature's AT task.

{table(registered)}

## Answered by the modem stand-in ({len(modem)})

Any other command is forwarded to the modem; the stand-in answers these
(`AT+CLAC` lists them) and `ERROR` to the rest.

{table(modem)}
"""


def main():
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=top)
    ap.add_argument("--doc")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    doc = a.doc or os.path.join(root, "docs", "at-commands.md")
    text = generate(root)
    if not a.check:
        with open(doc, "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    have = read(doc) if os.path.exists(doc) else ""
    if have == text:
        return 0
    sys.stdout.writelines(difflib.unified_diff(have.splitlines(True), text.splitlines(True),
                                               os.path.relpath(doc, root), "generated", n=0))
    print(f"at-commands: {os.path.relpath(doc, root)} does not match the command tables; "
          "run tools/at/at-commands.py and commit the page it writes")
    return 1


if __name__ == "__main__":
    sys.exit(main())
