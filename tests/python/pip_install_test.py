#!/usr/bin/python3
"""The Python package installs with pip, offline, into a virtual environment (Debian's pip and
setuptools, no package index), and the installed copy works and carries its type marker.

    pip_install_test.py PYTHON_SOURCE_DIR

KELVOR_LIBRARY names the library the installed package loads."""
import os
import shutil
import subprocess
import sys
import tempfile


def run(*args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(args)}\n{proc.stdout}{proc.stderr}")
    return proc.stdout


def main():
    source = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        # A copy, so that the build leaves nothing in the source tree.
        tree = os.path.join(work, "src")
        shutil.copytree(source, tree, ignore=shutil.ignore_patterns("__pycache__", "build",
                                                                    "*.egg-info"))
        venv = os.path.join(work, "venv")
        # Debian's pip lives in the system site-packages: the environment sees it from there.
        run("/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", venv)
        python = os.path.join(venv, "bin", "python")
        run(python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
            "--no-deps", "--disable-pip-version-check", tree)
        out = run(python, "-c",
                  "import importlib.resources, kelvor; "
                  "print(kelvor.__file__); "
                  "print(kelvor.__version__, kelvor.lib_version()); "
                  "print(importlib.resources.files('kelvor').joinpath('py.typed').is_file())",
                  cwd=work)
        where, versions, typed = out.splitlines()
        if not where.startswith(venv):
            sys.exit(f"imported from {where}, not from the environment")
        if versions.split() != ["1.1.2453", "1.1.2453"] or typed != "True":
            sys.exit(f"installed package: {out}")
        print(f"pip installed kelvor {versions.split()[0]} into a virtual environment")


if __name__ == "__main__":
    main()
