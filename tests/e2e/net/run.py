"""Runs one case module of the testbed: run.py MODULE BIN_DIR. Exits 77 (skipped) with the
reason when this machine cannot make the testbed."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testbed  # noqa: E402


def main():
    module, bin_dir = sys.argv[1], sys.argv[2]
    why = testbed.unavailable()
    if why:
        print("skipped: " + why)
        return 77
    os.environ["HALVIK_BIN"] = bin_dir
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
