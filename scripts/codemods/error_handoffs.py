#!/usr/bin/env python3
"""Rewrites hand-written error hand-offs as the macros of base/expected_macros.hpp.

A hand-off is an `if` that tests a result `!r` and whose only statement returns (or co_returns)
`tl::unexpected(...)` of that result's error, as it is or wrapped. Two forms are rewritten, and only
where the rewrite means the same:

    if (auto r = f(x); !r) return tl::unexpected(r.error());       ZV_TRY(f(x));
    if (auto r = f(x); !r) return tl::unexpected(Wrap(r.error()));  ZV_TRY(f(x), Wrap(error));

    auto r = f(x);                                                  ZV_ASSIGN_OR_RETURN(auto r, f(x));
    if (!r) return tl::unexpected(r.error());
    use(*r, r->size(), r.value());                                  use(r, r.size(), r);

(co_return gives the ZV_CO_ forms; `{ return ...; }` bodies and `std::move(r).error()` are the same.)
The second form is rewritten only where, to the end of its block, `r` is read as `*r`, `r->` or
`r.value()` and nothing else, so that the value may take the result's place; a result that is not read
again keeps its two lines (its value may be a guard that must live to the end of the block, or void).
Everything else is left as it is: a statement between the two, an `else`, a comma outside
parentheses (the preprocessor would split the argument), a wrapper that names `error` itself.

It also renames the history database's older STORE_TRY / STORE_ASSIGN_OR_RETURN, which are the same
macros, and adds the header's include where a file starts using it. Re-runnable: a second run over the
same files changes nothing.

    scripts/codemods/error_handoffs.py core/cloud core/peer     # rewrite the files under these folders
    scripts/codemods/error_handoffs.py --dry-run core/cloud     # print the changes as a diff
    scripts/codemods/error_handoffs.py --count                  # hand-offs left, per folder, whole tree
"""

import argparse
import collections
import difflib
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
SKIP_DIRS = {"build", ".git", "node_modules"}
HEADER = "base/expected_macros.hpp"
LINE_LIMIT = 120


def mask(text):
    """The text with comments and the insides of string and character literals blanked (same length,
    newlines kept), so that the patterns below only ever see code."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if c == "#" and not text[text.rfind("\n", 0, i) + 1 : i].strip():
            # A directive, with its continuation lines: a macro's body is not rewritten.
            j = i
            while True:
                j = text.find("\n", j)
                if j < 0 or text[j - 1] != "\\":
                    break
                j += 1
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 2, end - 1)
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator, 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def close_of(m, i):
    """Index of the bracket closing the one at m[i]; -1 when unbalanced."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(m)):
        c = m[j]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if not stack or stack.pop() != c:
                return -1
            if not stack:
                return j
    return -1


def top_level(m, a, b, chars):
    """Positions in m[a:b] of any of chars outside all brackets."""
    depth, hits = 0, []
    for j in range(a, b):
        c = m[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and c in chars:
            hits.append(j)
    return hits


def has_macro_comma(m, a, b):
    """Whether a macro argument m[a:b] has a comma the preprocessor would split it at (only
    parentheses protect one)."""
    depth = 0
    for j in range(a, b):
        if m[j] == "(":
            depth += 1
        elif m[j] == ")":
            depth -= 1
        elif m[j] == "," and depth == 0:
            return True
    return False


def prev_code_char(m, i):
    j = i - 1
    while j >= 0 and m[j].isspace():
        j -= 1
    return m[j] if j >= 0 else ";"


def skip_space(m, i):
    while i < len(m) and m[i].isspace():
        i += 1
    return i


IF_RE = re.compile(r"\bif\s*\(")
RETURN_RE = re.compile(r"(co_return|return)\s+(?:::)?tl::unexpected\s*\(")
INIT_RE = re.compile(r"\s*((?:const\s+)?auto)\s+([A-Za-z_]\w*)\s*=(?!=)")
TEST_RE = re.compile(r"\s*!\s*([A-Za-z_]\w*)\s*$")
ERROR_USE_RE = r"std::move\(\s*{n}\s*\)\s*\.\s*error\(\s*\)|std::move\(\s*{n}\s*\.\s*error\(\s*\)\s*\)|\b{n}\s*\.\s*error\(\s*\)"


class Handoff:
    """One `if (...) return tl::unexpected(...);` that hands the tested result's error on."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def find_handoffs(m):
    """Every hand-off in the masked text m (converted or not)."""
    found = []
    for hit in IF_RE.finditer(m):
        open_paren = hit.end() - 1
        close = close_of(m, open_paren)
        if close < 0:
            continue
        semis = top_level(m, open_paren + 1, close, ";")
        init = None
        if len(semis) > 1:
            continue
        if semis:
            init = (open_paren + 1, semis[0])
            test = m[semis[0] + 1 : close]
        else:
            test = m[open_paren + 1 : close]
        t = TEST_RE.match(test)
        if not t:
            continue
        name = t.group(1)
        body = skip_space(m, close + 1)
        braced = body < len(m) and m[body] == "{"
        stmt = skip_space(m, body + 1) if braced else body
        r = RETURN_RE.match(m, stmt)
        if not r:
            continue
        arg_open = r.end() - 1
        arg_close = close_of(m, arg_open)
        if arg_close < 0:
            continue
        semi = skip_space(m, arg_close + 1)
        if semi >= len(m) or m[semi] != ";":
            continue
        end = semi + 1
        if braced:
            brace_close = skip_space(m, end)
            if brace_close >= len(m) or m[brace_close] != "}":
                continue
            end = brace_close + 1
        arg = (arg_open + 1, arg_close)
        if not re.search(ERROR_USE_RE.format(n=re.escape(name)), m[arg[0] : arg[1]]):
            continue
        found.append(Handoff(start=hit.start(), cond_close=close, end=end, name=name, init=init, arg=arg,
                             co=r.group(1) == "co_return"))
    return found


def mapped_error(text, m, h):
    """The wrapper as an expression over `error` (None for the error as it is); False when the
    argument reads the result other than through its error, or names `error` itself."""
    a, b = h.arg
    name = re.escape(h.name)
    arg_m = m[a:b]
    if re.search(r"(?<![.\w>:])\berror\b", arg_m):
        return False
    uses = list(re.finditer(ERROR_USE_RE.format(n=name), arg_m))
    if len(re.findall(rf"\b{name}\b", arg_m)) != len(uses):
        return False
    if has_macro_comma(m, a, b):
        return False
    pieces, last = [], 0
    for u in uses:
        pieces.append(text[a + last : a + u.start()])
        pieces.append("std::move(error)" if u.group(0).startswith("std::move") else "error")
        last = u.end()
    pieces.append(text[a + last : b])
    wrapped = "".join(pieces).strip()
    if wrapped in ("error", "std::move(error)"):
        return None
    return wrapped


def block_end(m, i):
    """Index of the `}` closing the block that contains position i (len(m) at file level)."""
    depth = 0
    for j in range(i, len(m)):
        if m[j] in "([{":
            depth += 1
        elif m[j] in ")]}":
            if depth == 0:
                return j
            depth -= 1
    return len(m)


KEYWORDS_BEFORE_EXPR = {"return", "co_return", "co_yield", "co_await", "throw", "case", "sizeof"}


def value_reads(m, name, a, b):
    """Edits that make the uses of result `name` in m[a:b] uses of its value: [(start, end, text)];
    None when some use is not `*r`, `r->` or `r.value()`, or could be a new `r` (`T *r`)."""
    edits = []
    for u in re.finditer(rf"\b{re.escape(name)}\b", m[a:b]):
        s, e = a + u.start(), a + u.end()
        after = m[e:]
        star = s - 1
        while m[star] in " \t\n":
            star -= 1
        if m[star] == "*":
            if re.match(r"\s*(\.|\[|\(|->)", after):
                return None  # `*r.x` is `*(r.x)`
            k = star - 1
            while k >= 0 and m[k] in " \t\n*":
                k -= 1
            word = re.search(r"\w+$", m[: k + 1])
            if m[k] in ")]>" or (word and word.group(0) not in KEYWORDS_BEFORE_EXPR):
                return None  # a declaration `T *r`, or a cast
            # `return std::move(*r);` becomes `return r;` (a returned local is moved anyway; a
            # co_returned one is left moved explicitly).
            moved = re.search(r"\breturn\s+(std::move\(\s*)$", m[:star])
            tail = re.match(r"\s*\)\s*;", m[e:])
            if moved and tail:
                edits.append((moved.start(1), s, ""))
                edits.append((e, e + tail.end() - 1, ""))
                continue
            # `(*r)` becomes `r`, unless the parentheses are a call's, a cast's or decltype's.
            o, c = star - 1, skip_space(m, e)
            while o >= 0 and m[o] in " \t\n":
                o -= 1
            call_paren = re.search(r"(\w+|[)\]>])\s*$", m[:o])
            if call_paren and call_paren.group(1) in KEYWORDS_BEFORE_EXPR:
                call_paren = None
            if m[o] == "(" and c < len(m) and m[c] == ")" and not call_paren:
                edits.append((o, s, " " if o > 0 and (m[o - 1].isalnum() or m[o - 1] == "_") else ""))
                edits.append((e, c + 1, ""))
            else:
                edits.append((star, s, ""))
        elif re.match(r"\s*->", after):
            arrow = e + after.index("->")
            edits.append((e, arrow + 2, "."))
        elif re.match(r"\s*\.\s*value\(\s*\)", after):
            edits.append((e, e + re.match(r"\s*\.\s*value\(\s*\)", after).end(), ""))
        else:
            return None
    return edits


def statement_before(m, i):
    """(start, name, lhs, expr span) of an `auto r = expr;` statement ending right before position i,
    or None."""
    j = i - 1
    while j >= 0 and m[j].isspace():
        j -= 1
    if j < 0 or m[j] != ";":
        return None
    semi = j
    # Walk back over the statement: it starts after the previous `;`, `{` or `}` outside brackets.
    depth = 0
    k = semi - 1
    while k >= 0:
        c = m[k]
        if c in ")]}":
            if c == "}" and depth == 0:
                break
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        k -= 1
    start = skip_space(m, k + 1)
    d = INIT_RE.match(m, start)
    if not d:
        return None
    line_start = m.rfind("\n", 0, start) + 1
    if m[line_start:start].strip():
        return None
    return start, d.group(2), d.group(1), (d.end(), semi)


def indent_of(text, i):
    line_start = text.rfind("\n", 0, i) + 1
    return text[line_start:i]


def moved_expr(text, a, b, new_col):
    """text[a:b] stripped, its continuation lines that were aligned inside it moved with it to
    column new_col (up to the first that is not, such as a lambda's body)."""
    lead = len(text[a:b]) - len(text[a:b].lstrip())
    old_col = a + lead - (text.rfind("\n", 0, a + lead) + 1)
    lines = text[a:b].strip().split("\n")
    delta = new_col - old_col
    for k in range(1, len(lines)):
        spaces = len(lines[k]) - len(lines[k].lstrip(" "))
        if not lines[k].strip():
            continue
        if spaces <= old_col:
            break  # a lambda's body: it and what lies under it stay
        lines[k] = " " * max(spaces + delta, 0) + lines[k].lstrip(" ")
    return "\n".join(lines)


def call(macro, args, indent):
    """One macro statement; where a line would be too long, the last argument (the wrapper, or the
    expression) goes on a line of its own."""
    one = f"{macro}({', '.join(args)});"
    lines = one.split("\n")
    if all(len(indent) + len(l) <= LINE_LIMIT for l in lines[:1]) and len(lines[-1]) <= LINE_LIMIT:
        return one
    if len(args) < 2 or "\n" in args[-1]:
        return one
    return f"{macro}({', '.join(args[:-1])},\n{indent}    {args[-1]});"


def placed(text, a, b, statement, indent):
    """The edit putting statement in place of text[a:b]; a comment that followed on the same line
    and would now make it too long goes on a line of its own above it."""
    eol = text.find("\n", b)
    eol = len(text) if eol < 0 else eol
    rest = text[b:eol]
    if rest.strip().startswith("//") and len(indent) + len(statement.split("\n")[-1] + rest) > LINE_LIMIT:
        return (a, eol, f"{rest.strip()}\n{indent}{statement}")
    return (a, b, statement)


def drops_comment(text, m, a, b, kept):
    """Whether replacing text[a:b] by its kept spans would lose a comment (or put a line comment
    before the code that follows it)."""
    inside = lambda p: any(s <= p < e for s, e in kept)
    if any(text[p] != m[p] for p in range(a, b) if not inside(p)):
        return True
    return any("//" in text[s:e].rstrip().split("\n")[-1] for s, e in kept)


def rewrite_handoffs(text):
    """One pass: the text with the hand-offs it can rewrite rewritten, and the number rewritten."""
    m = mask(text)
    edits = []  # (start, end, replacement), not overlapping
    taken = []

    def free(a, b):
        return all(b <= s or a >= e for s, e in taken)

    for h in find_handoffs(m):
        if prev_code_char(m, h.start) not in ";{}":
            continue
        after = skip_space(m, h.end)
        if re.match(r"else\b", m[after:]):
            continue
        wrapped = mapped_error(text, m, h)
        if wrapped is False:
            continue
        indent = indent_of(text, h.start)
        if h.init:
            d = INIT_RE.match(m, h.init[0])
            if not d or d.group(2) != h.name:
                continue
            a, b = d.end(), h.init[1]
            if has_macro_comma(m, a, b) or re.search(rf"\b{re.escape(h.name)}\b", m[a:b]):
                continue
            if drops_comment(text, m, h.start, h.end, [(a, b), h.arg]):
                continue
            macro = "ZV_CO_TRY" if h.co else "ZV_TRY"
            expr = moved_expr(text, a, b, len(indent) + len(macro) + 1)
            args = [expr] + ([wrapped] if wrapped else [])
            if free(h.start, h.end):
                edits.append(placed(text, h.start, h.end, call(macro, args, indent), indent))
                taken.append((h.start, h.end))
            continue
        decl = statement_before(m, h.start)
        if not decl:
            continue
        start, name, lhs_kind, (a, b) = decl
        if name != h.name or has_macro_comma(m, a, b) or re.search(rf"\b{re.escape(name)}\b", m[a:b]):
            continue
        if drops_comment(text, m, start, h.end, [(a, b), h.arg]):
            continue
        scope_end = block_end(m, h.end)
        reads = value_reads(m, name, h.end, scope_end)
        if not reads:  # None: read otherwise; []: not read again
            continue
        if not free(start, scope_end):
            continue
        macro = "ZV_CO_ASSIGN_OR_RETURN" if h.co else "ZV_ASSIGN_OR_RETURN"
        lhs = f"{lhs_kind} {name}"
        expr = moved_expr(text, a, b, len(indent) + len(macro) + 1 + len(lhs) + 2)
        args = [lhs, expr] + ([wrapped] if wrapped else [])
        edits.append(placed(text, start, h.end, call(macro, args, indent), indent))
        edits.extend(reads)
        taken.append((start, scope_end))
    out = text
    for s, e, r in sorted(edits, key=lambda x: x[0], reverse=True):
        out = out[:s] + r + out[e:]
    return out, sum(1 for e in edits if "ZV_" in e[2])


STORE_MACRO_RE = re.compile(r"\bSTORE_(TRY|ASSIGN_OR_RETURN)\(")


def rename_store_macros(text):
    """STORE_TRY / STORE_ASSIGN_OR_RETURN as ZV_TRY / ZV_ASSIGN_OR_RETURN; continuation lines that
    were aligned inside the call move left with it, and those under a continuation indent stay."""
    m = mask(text)
    out = text
    for h in reversed(list(STORE_MACRO_RE.finditer(m))):
        s = h.start()
        e = close_of(m, h.end() - 1) + 1 or h.end()
        col = s - (m.rfind("\n", 0, s) + 1)
        lines = out[s:e].split("\n")
        depth = lambda line: len(line) - len(line.lstrip(" "))
        # Lines under the call (past a lambda body's) move only where the call's arguments are aligned
        # with its parenthesis; under a plain continuation indent they stay where they are.
        under = [l for l in lines[1:] if l.strip() and depth(l) > col + 3]
        aligned = bool(under) and depth(under[0]) >= col + len(h.group(0))
        for k in range(1, len(lines)):
            if lines[k].strip() and depth(lines[k]) <= col + 3:
                aligned = False  # a lambda's body: it and what lies under it stay
            if aligned:
                lines[k] = lines[k][3:]
        out = out[:s] + "\n".join(lines).replace("STORE_", "ZV_", 1) + out[e:]
    return out, len(list(STORE_MACRO_RE.finditer(m)))


def add_include(text, path):
    if f'#include "{HEADER}"' in text or path.endswith(HEADER) or not re.search(r"\bZV_[A-Z_]+\(", mask(text)):
        return text
    new = f'#include "{HEADER}"'
    lines = text.split("\n")
    includes = [k for k, l in enumerate(lines) if l.startswith("#include")]
    # A .cpp file's first include is its own header, in a block of its own or named after the file.
    stem = os.path.splitext(os.path.basename(path))[0]
    own = None
    if path.endswith(".cpp") and includes:
        first = lines[includes[0]]
        if lines[includes[0] + 1] == "" or re.search(rf'[/"]{re.escape(stem)}\.h(pp)?"', first):
            own = includes[0]
    quoted = [k for k in includes if k != own and lines[k].startswith('#include "')]
    if quoted:
        # Into the first block of the project's includes, in order.
        k = quoted[0]
        while k < len(lines) and lines[k].startswith('#include "') and lines[k] < new:
            k += 1
        lines.insert(k, new)
    elif includes:
        lines[includes[-1] + 1 : includes[-1] + 1] = ["", new]
    else:
        pragma = next((k for k, l in enumerate(lines) if l.startswith("#pragma once")), None)
        if pragma is None:
            lines[0:0] = [new, ""]
        else:
            lines[pragma + 1 : pragma + 1] = ["", new]
    return "\n".join(lines)


def sources(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
            continue
        for root, dirs, files in os.walk(p):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(root, f)


def convert(path, dry_run):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out, renamed = rename_store_macros(text)
    total = 0
    while True:  # a rewrite can uncover another (an inner `r` gone lets an outer one convert)
        out, n = rewrite_handoffs(out)
        total += n
        if n == 0:
            break
    if out != text:
        out = add_include(out, path)
        if dry_run:
            sys.stdout.writelines(difflib.unified_diff(text.splitlines(True), out.splitlines(True), path, path))
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(out)
    return total, renamed


def folder_of(path, root):
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    if parts[0] in ("core", "desktop") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else "."


def count(root):
    per = collections.Counter()
    for path in sources([root]):
        with open(path, encoding="utf-8", errors="replace") as f:
            per[folder_of(path, root)] += len(find_handoffs(mask(f.read())))
    for folder in sorted(per):
        if per[folder]:
            print(f"{per[folder]:6d}  {folder}")
    print(f"{sum(per.values()):6d}  total")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("paths", nargs="*", help="files or folders to rewrite")
    ap.add_argument("--dry-run", action="store_true", help="print the changes as a diff, write nothing")
    ap.add_argument("--count", action="store_true",
                    help="count the hand-offs left (converted or not) under the tree, per folder")
    args = ap.parse_args()
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    if args.count:
        count(root)
        return 0
    if not args.paths:
        ap.error("name the files or folders to rewrite")
    done = 0
    for path in sources(args.paths):
        n, renamed = convert(path, args.dry_run)
        if n or renamed:
            print(f"{path}: {n} hand-offs, {renamed} store macros renamed")
        done += n
    print(f"{done} hand-offs rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main())
