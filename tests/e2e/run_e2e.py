#!/usr/bin/env python3
"""End-to-end suite: the real quillon-gui, driven through WebKitWebDriver against
dxtrade-sim and tws-sim, as a trader would use it.

Run it under `xvfb-run -a` inside scripts/with-keyring.sh (a private D-Bus session
with its own keyring); every scenario uses a temporary HOME of its own.

    run_e2e.py --gui BIN --dxtrade-sim BIN --tws-sim BIN [--notification-recorder BIN]
               [--artifacts DIR] [-k PATTERN]

The notification recorder defaults to the one built beside the app
(tests/gui/notification-recorder of the same build directory).
"""
import argparse
import os
import shutil
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gui", required=True, help="the quillon-gui binary")
    ap.add_argument("--dxtrade-sim", required=True)
    ap.add_argument("--tws-sim", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    ap.add_argument("--version", required=True, help="the version text the app must show, e.g. '1.2.3 (abcdef01)'")
    ap.add_argument("--notification-recorder", help="a recording desktop notification service")
    ap.add_argument("--artifacts", help="where screenshots and process logs go (default: a temporary directory)")
    ap.add_argument("-k", dest="patterns", action="append", help="only tests whose name contains this")
    opts = ap.parse_args()

    missing = [tool for tool in (opts.driver, "sqlite3", "secret-tool") if not shutil.which(tool)]
    if missing:
        print(f"e2e: missing tools: {', '.join(missing)}", file=sys.stderr)
        return 2
    if not os.environ.get("DISPLAY"):
        print("e2e: no DISPLAY; run under xvfb-run -a", file=sys.stderr)
        return 2

    e2e_support.Paths.gui = os.path.abspath(opts.gui)
    e2e_support.Paths.dxtrade_sim = os.path.abspath(opts.dxtrade_sim)
    e2e_support.Paths.tws_sim = os.path.abspath(opts.tws_sim)
    e2e_support.Paths.driver = opts.driver
    e2e_support.Paths.version = opts.version
    e2e_support.Paths.notification_recorder = os.path.abspath(opts.notification_recorder or os.path.join(
        os.path.dirname(e2e_support.Paths.gui), os.pardir, "tests", "gui", "notification-recorder"))
    if opts.artifacts:
        e2e_support.Paths.artifacts = os.path.abspath(opts.artifacts)
        # Only what an earlier run left here: its screenshots and logs.
        if os.path.isdir(opts.artifacts):
            for name in os.listdir(opts.artifacts):
                if name.endswith((".png", ".log")):
                    os.remove(os.path.join(opts.artifacts, name))

    # A termination request (a test time-out) does not reach the tests' own cleanups:
    # stop everything started so far here and leave.
    def terminate(signum, _frame):
        print(f"e2e: terminated by signal {signum}; stopping what the run started", file=sys.stderr, flush=True)
        e2e_support.emergency_cleanup()
        os._exit(128 + signum)
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)

    loader = unittest.TestLoader()
    if opts.patterns:
        loader.testNamePatterns = [f"*{p}*" for p in opts.patterns]
    suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    print(f"e2e: screenshots and process logs in {e2e_support.scratch_dir()}", flush=True)
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
