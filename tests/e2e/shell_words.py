"""What bash makes of a command the program printed for pasting."""

import os
import subprocess

# The programs a printed command may start with: each is replaced by a
# recorder of the words bash hands it, so that nothing runs.
PRINTED_PROGRAMS = ("keldrow", "cat", "openssl")


def bash_words(command: str, fill: dict[str, str] | None = None) -> list[str]:
    """The words bash hands to the program when it runs the command (the
    program's name first), after each placeholder of `fill` ("<root-backup.asc>")
    is replaced as a user would. Anything else the command would run runs too,
    and adds words or fails."""
    for placeholder, value in (fill or {}).items():
        command = command.replace(placeholder, value)
    recorders = "".join(f"{name}() {{ printf '%s\\0' \"$FUNCNAME\" \"$@\"; }}\n" for name in PRINTED_PROGRAMS)
    ran = subprocess.run(["bash", "-c", recorders + command], capture_output=True, check=True, timeout=30)
    return [os.fsdecode(word) for word in ran.stdout.split(b"\0")[:-1]]
