"""Ctrl-C sent to a fit that runs in a child interpreter.

The child installs Python's own SIGINT handler first: a child inherits the
disposition of its parent, and a test run started in the background, under
nohup or by a runner that ignores SIGINT would otherwise pass SIGINT ignored
on to it, so that nothing would ever interrupt the fit."""

import signal
import subprocess
import sys
import textwrap
import time

PRELUDE = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import sys
import numpy as np
import quarn._quarn_native as native
"""

# Reports how the call ended on standard output.
EPILOGUE = """
print("fitting", flush=True)
try:
    call()
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(0)
print("finished", flush=True)
"""


def interrupt_fit(setup, after, timeout=60.0):
    """Runs `setup` (which defines `call`, a fit taking longer than `after`
    seconds) in a child, sends SIGINT `after` seconds into `call()` and returns
    (standard output, standard error, seconds from the signal to the child's
    end).  Fails when the child ends before the signal."""
    script = PRELUDE + textwrap.dedent(setup) + EPILOGUE
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "fitting", proc.communicate()[1]
        time.sleep(after)
        assert proc.poll() is None, "the fit ended before the signal was sent"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
        waited = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return out.strip(), err, waited
