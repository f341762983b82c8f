"""corvane: membership registry, membership client, RPC transport and
shared-memory blobs for Python processes on one or more Linux hosts.

Everything is implemented by the native module ``corvane._corvane`` (the
build places it beside this file). The package re-exports each name that
the module registers, so ``from corvane import Client, serve_registry``
works, and adds ``__version__``. It adds no behaviour of its own: the names
here are the module's own objects. docs/python.md is the guide.
"""
from corvane import _corvane
from corvane._corvane import *  # noqa: F401,F403  (the names listed in _corvane.__all__)

# Whatever the module registers, in its registration order: names added to
# the module later are re-exported without a change here.
__all__ = list(_corvane.__all__)
__version__ = _corvane.version
