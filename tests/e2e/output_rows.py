"""The label/value rows of keldrow's console output ("  Label:   value"), as the
end-to-end tests and the walk-through of scripts/demo.py read them."""

import re

ROW = re.compile(r"^  (\S.*?):\s+(.*)$")


def rows(output: str) -> dict[str, str]:
    """Each displayed label with the value of its first row."""
    found = {}
    for line in output.splitlines():
        match = ROW.match(line)
        if match:
            found.setdefault(match.group(1), match.group(2))
    return found
