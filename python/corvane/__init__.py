"""corvane: membership registry, membership client and RPC transport.

The native core lives in corvane._corvane; the build places it beside this file.
"""
