"""The layout table of docs/architecture.md (columns folder, library, floor,
what lives there), read by the code's own checks (check_includes.py,
folder_pages.py): the one list of the source folders."""
import re

HEAD = "| folder | library | floor |"


def rows(map_path):
    """The cells of each row of the layout table, in order (empty when the
    file or the table is missing)."""
    try:
        lines = map_path.read_text(encoding="utf-8").splitlines()
    except OSError:
        return []
    out, in_table = [], False
    for line in lines:
        if line.startswith(HEAD):
            in_table = True
            continue
        if in_table:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 3 and not re.fullmatch(r"-+", cells[0]):
                out.append(cells)
    return out


def names(cell):
    """The names a cell gives in backticks (a folder cell may give several)."""
    return re.findall(r"`([^`]+)`", cell)
