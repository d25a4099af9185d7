"""The process entry as a user meets it."""


def test_version_prints_the_version_line(keldrow):
    result = keldrow.run("version")
    assert result.returncode == 0
    assert result.stdout == "1.0.0-57\n"
    assert result.stderr == ""


def test_unknown_command_is_a_usage_error(keldrow):
    result = keldrow.run("no-such-command")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr != ""
