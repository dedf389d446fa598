"""The pytest plugin (raduviroda.pytest_plugin), run as its users run it: a pytest session of
its own, in a fresh interpreter, over a project that uses nothing but the plugin."""

import os
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ElementTree

import pytest
from support.children import child_env
from support.emulator_client import EMULATOR

pytestmark = pytest.mark.skipif(EMULATOR is None, reason="the emulator was not installed")

# In file order: pytest runs them so.
PROJECT_TESTS = '''
import pytest

from raduviroda.pytest_plugin import click_toolbar_button, command_feed, page_url

ROWS = 6


def test_1_leaves_everything_behind(orv):
    orv.send_data([{"name": "power", "type": "Float", "data": [float(i) for i in range(ROWS)]}])
    orv.set_selection([i % 2 == 0 for i in range(ROWS)], "even rows", name="Even")
    orv.send_command("SetFilterRange", "power", low=2)
    orv.set_selected_columns(["power"])
    orv.start_cockpit("Overview")
    orv.add_toolbar_button(lambda: None, label="Left over")
    orv.vov_send_data_begin_modify(3)
    assert orv.send_command("RowCount", filtered=True) == 4


def test_2_starts_from_an_empty_emulator(orv):
    assert orv.send_command("RowCount") == 0
    assert orv.get_columns() == [] and orv.get_selected_columns() == []
    assert orv.get_filter() == []
    with pytest.raises(SystemError, match="does not exist"):
        orv.get_selection("Even")
    assert orv.get_view_properties().empty
    assert orv.send_command("ToolbarButtons") == []
    # No transaction is open: ending one is refused.
    with pytest.raises(SystemError):
        orv.vov_send_data_end_modify(3, False)
    assert command_feed(orv)[-1].name == "EndModifyTable"


def test_3_closes_the_emulator(orv):
    orv.close()


def test_4_gets_a_new_one(orv, orvalith):
    assert orvalith.running and orv is orvalith.handle
    assert orv.send_command("RowCount") == 0


def test_click_waits_for_the_callback(orv):
    done = []

    def callback():
        orv.get_filter()  # a round trip of its own, on the connector's thread
        done.append(1)

    orv.add_toolbar_button(callback, label="Go")
    click_toolbar_button(orv, "Go", times=3)
    assert len(done) == 3


def test_click_raises_what_the_callback_raised(orv):
    def broken():
        raise KeyError("no such site")

    orv.add_toolbar_button(broken, label="Broken")
    with pytest.raises(KeyError, match="no such site"):
        click_toolbar_button(orv, "Broken")
    with pytest.raises(LookupError, match="'Missing'.*'Broken'"):
        click_toolbar_button(orv, "Missing")


def test_feed_holds_the_commands_of_this_test(orv):
    assert command_feed(orv) == []
    orv.send_data([{"name": "x", "type": "Float", "data": [1.0, 2.0]}], mode="replace")
    with pytest.raises(SystemError):
        orv.get_data(selectionName="Nope")
    feed = command_feed(orv)
    assert [entry.name for entry in feed] == ["BeginModifyTable", "AddColumn",
                                               "EndModifyTable", "GetData"]
    assert feed[0].param["Mode"] == "Replace" and feed[1].data == {"x": [1.0, 2.0]}
    assert feed[0].ok and not feed[-1].ok and "Nope" in feed[-1].error


def test_page_url(orv, orvalith):
    url = page_url(orv)
    assert url.startswith("http://127.0.0.1:") and "?token=" in url
    assert url == orvalith.page_url


def test_zz_fails_on_purpose(orv, orvalith):
    import conftest

    conftest.emulators.append(orvalith)
    assert False, "on purpose"
'''

# Not the plugin's: looks, once the session is over and before the interpreter exits (when
# atexit would end the emulator anyway), whether the session's emulator still runs.
PROJECT_CONFTEST = '''
import pathlib

emulators = []


def pytest_unconfigure(config):
    for emulator in emulators:
        pathlib.Path("running after the session").write_text(str(emulator.running))
'''


def run_pytest(folder, env=None, timeout=180):
    """pytest over `folder` in a fresh interpreter, as a user runs it: (outcome per test,
    what the session and everything it started wrote to standard error). The pipes reach
    their end once the session and every program it started have closed them."""
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "--junitxml=report.xml"],
        cwd=folder, env=child_env(**(env or {})), stdin=subprocess.DEVNULL, capture_output=True,
        timeout=timeout)
    outcomes = {}
    for case in ElementTree.parse(os.path.join(folder, "report.xml")).iter("testcase"):
        failed = case.find("failure") if case.find("failure") is not None else case.find("error")
        outcomes[case.get("name")] = (failed is None, None if failed is None else failed.text)
    return outcomes, result.stderr.decode("utf-8", "replace")


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    folder = tmp_path_factory.mktemp("user-project")
    (folder / "test_script.py").write_text(textwrap.dedent(PROJECT_TESTS))
    (folder / "conftest.py").write_text(textwrap.dedent(PROJECT_CONFTEST))
    return folder, *run_pytest(folder)


@pytest.mark.parametrize("name", [
    "test_1_leaves_everything_behind",
    "test_2_starts_from_an_empty_emulator",
    "test_3_closes_the_emulator",
    "test_4_gets_a_new_one",
    "test_click_waits_for_the_callback",
    "test_click_raises_what_the_callback_raised",
    "test_feed_holds_the_commands_of_this_test",
    "test_page_url",
])
def test_the_fixtures_and_helpers_work_in_a_users_project(project, name):
    _, outcomes, _ = project
    passed, failure = outcomes[name]
    assert passed, failure


def test_the_sessions_emulator_ends_with_the_session_even_after_a_failure(project):
    folder, outcomes, stderr = project
    assert outcomes["test_zz_fails_on_purpose"][0] is False
    assert (folder / "running after the session").read_text() == "False"
    # Nor did it have to notice the end of pytest's process (the pipes it inherited are
    # closed, so it has ended).
    assert "it ran for has ended" not in stderr, stderr


def test_nothing_starts_in_a_session_that_does_not_ask(tmp_path, program_data):
    folder, env = program_data
    (tmp_path / "test_other.py").write_text("def test_other():\n    assert True\n")
    outcomes, _ = run_pytest(tmp_path, env)
    assert outcomes == {"test_other": (True, None)}
    # Every emulator leaves its port file there when it starts.
    assert not os.path.exists(os.path.join(folder, "orvalith", "LastOrvalithPort.ini"))
