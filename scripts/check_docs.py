#!/usr/bin/env python3
"""Fails on a broken relative link in the project's Markdown pages: README.md
and every page under docs/. A link's target file must exist (relative to the
page), and a #fragment must name a heading of that page, as GitHub makes
heading anchors. External links (scheme:) are not followed. Prints each
broken link as page:line: target and exits 1 when there is one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LINK = re.compile(r"(?<!\!)\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*```")


def anchor(heading):
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    out = set()
    seen = {}
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m and not fenced:
            a = anchor(m.group(1))
            n = seen.get(a, 0)
            seen[a] = n + 1
            out.add(a if n == 0 else f"{a}-{n}")
    return out


def pages(root):
    out = [root / "README.md"] if (root / "README.md").is_file() else []
    out += sorted((root / "docs").rglob("*.md"))
    return out


def broken_links(root):
    bad = []
    for page in pages(root):
        fenced = False
        for no, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if fenced:
                continue
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                file_part, _, frag = target.partition("#")
                dest = (page.parent / file_part).resolve() if file_part else page
                if not dest.exists():
                    bad.append(f"{page.relative_to(root)}:{no}: {target} (no such file)")
                    continue
                if frag and dest.suffix == ".md" and frag not in anchors(dest):
                    bad.append(f"{page.relative_to(root)}:{no}: {target} (no such heading)")
    return bad


def main(argv):
    root = pathlib.Path(argv[0]).resolve() if argv else ROOT
    bad = broken_links(root)
    for b in bad:
        print(f"broken link: {b}")
    if bad:
        print(f"broken links: {len(bad)}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
