#!/usr/bin/env python3
"""Runs a link with every path under the source tree made relative to the build tree.

  link-relative.py SOURCE_DIR COMMAND...

The linker writes its output's and its PDB's paths and its own command line into each PDB, and
an image's time stamp and PDB id are hashes that take the PDB in: with absolute paths two clones
of the same commit would give different images."""
import os
import sys

root = os.path.abspath(sys.argv[1]).rstrip("/") + "/"
rel = os.path.relpath(root, os.getcwd()) + "/"
command = [arg.replace(root, rel) for arg in sys.argv[2:]]
os.execvp(command[0], command)
