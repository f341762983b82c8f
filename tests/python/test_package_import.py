"""Importing the package where the native module cannot load: before the
first build, or from an interpreter the build was not made for. The error
names the cause and the command that builds the module, chained from the
import's own error; a module file that is there but broken keeps its own
error."""
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import pytest

from conftest import PYTHON_DIR

# Imports the package and prints what the import raised.
PROBE = """
import json
try:
    import corvane
except ImportError as e:
    print(json.dumps({"text": str(e), "name": e.name,
                      "cause": type(e.__cause__).__name__ if e.__cause__ else None}))
else:
    print(json.dumps(None))
"""


def probe(python, package_parent):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = str(package_parent)
    done = subprocess.run([python, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def package_copy():
    """A copy of the package's Python files, without any module file."""
    with tempfile.TemporaryDirectory() as parent:
        os.mkdir(os.path.join(parent, "corvane"))
        for source in glob.glob(str(PYTHON_DIR / "corvane" / "*.py")):
            shutil.copy(source, os.path.join(parent, "corvane"))
        yield parent


def test_unbuilt_module_says_what_is_missing_and_how_to_build_it(package_copy):
    got = probe(sys.executable, package_copy)
    assert got is not None
    text = got["text"]
    assert text.startswith("corvane's native module corvane._corvane is not built for this interpreter"), text
    assert f"{package_copy}/corvane holds no build of it" in text, text
    assert "`make module`" in text, text
    assert "circular import" not in text, text
    assert got["name"] == "corvane._corvane"
    assert got["cause"] == "ImportError"  # the import's own error stays attached


def test_a_broken_module_file_keeps_its_own_error(package_copy):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    with open(os.path.join(package_copy, "corvane", "_corvane" + suffix), "wb") as f:
        f.write(b"not a shared object")
    got = probe(sys.executable, package_copy)
    assert got is not None
    assert "not built for this interpreter" not in got["text"], got
    assert got["text"].endswith("file too short"), got  # the loader's own text


def other_interpreter():
    """A Python on this machine whose extension modules have another suffix
    than this one's (so the module built here does not fit it), or None."""
    candidates = [shutil.which(f"python3.{minor}") for minor in range(8, 15)]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv_root, "versions", "3.*", "bin", "python3")))
    ours = sysconfig.get_config_var("EXT_SUFFIX")
    for python in filter(None, candidates):
        try:
            done = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                                  capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0 and done.stdout.strip() not in ("", ours):
            return python
    return None


def test_another_interpreter_is_told_which_one_the_build_is_for():
    python = other_interpreter()
    if python is None:
        pytest.skip("no Python with another extension suffix on this machine")
    got = probe(python, PYTHON_DIR)
    assert got is not None
    text = got["text"]
    assert "is not built for this interpreter" in text, text
    built = os.path.basename(glob.glob(str(PYTHON_DIR / "corvane" / "_corvane.*.so"))[0])
    assert f"holds only {built}, for Python 3.11" in text, text
    assert "run Python as /usr/bin/python3" in text, text
    assert got["cause"] == "ImportError"
