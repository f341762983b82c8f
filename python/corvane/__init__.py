"""corvane: membership registry, membership client, RPC transport and
shared-memory blobs for Python processes on one or more Linux hosts.

Everything is implemented by the native module ``corvane._corvane`` (the
build places it beside this file). The package re-exports each name that
the module registers, so ``from corvane import Client, serve_registry``
works, and adds ``__version__``. It adds no behaviour of its own: the names
here are the module's own objects. docs/python.md is the guide.
"""
import importlib.machinery as _machinery
import os as _os
import re as _re
import sys as _sys


def _not_built_text():
    """Why the native module cannot be imported, when no file of it fits this
    interpreter; None when one does (its own import error is then the one
    that matters: a broken build, a missing library)."""
    here = _os.path.dirname(_os.path.abspath(__file__))
    try:
        names = _os.listdir(here)
    except OSError:
        names = []
    if any("_corvane" + suffix in names for suffix in _machinery.EXTENSION_SUFFIXES):
        return None
    built = sorted(n for n in names if n.startswith("_corvane.") and n.endswith(".so"))
    for_whom = []
    for name in built:
        tag = _re.search(r"cpython-(\d)(\d+)", name)
        for_whom.append(f"{name}, for Python {tag[1]}.{tag[2]}" if tag else name)
    found = f"{here} holds only {'; '.join(for_whom)}" if for_whom else f"{here} holds no build of it"
    version = ".".join(str(n) for n in _sys.version_info[:3])
    text = (f"corvane's native module corvane._corvane is not built for this interpreter, Python {version} "
            f"({_sys.executable}): {found}. Build it with `make module` in the source tree")
    debian = "/usr/bin/python3"
    if _os.path.realpath(_sys.executable) != _os.path.realpath(debian):
        text += f"; the build is for Debian's {debian}, so run Python as {debian}"
    return text + "."


try:
    from corvane import _corvane
except ImportError as _error:
    _text = _not_built_text()
    if _text is None:
        raise
    raise ImportError(_text, name="corvane._corvane") from _error
finally:
    del _machinery, _os, _re, _sys, _not_built_text

from corvane._corvane import *  # noqa: F401,F403,E402  (the names listed in _corvane.__all__)

# Whatever the module registers, in its registration order: names added to
# the module later are re-exported without a change here.
__all__ = list(_corvane.__all__)
__version__ = _corvane.version
