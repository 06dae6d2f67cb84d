# SPDX-License-Identifier: MIT
"""What the package's tests share."""

import os
import subprocess
import sys
import textwrap


def run_python(code, *, env=None, timeout=30):
    """Runs `code` in a Python of its own, with this package: its exit
    status, standard output and standard error."""
    environment = dict(os.environ, **(env or {}))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                            capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr
