"""The side-by-side benchmarks of bench/compare.py: how programs are started
and timed (spawn), the servers (servers), rows and paired batches (engine),
what every suite shares (context), the suites of rows (rows_*), the table
(report)."""
import os
import sys

# The tests' helpers for the queue's files and the private Postfix (the
# standard library only; the benchmarks run without the tests' environment).
_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests")
sys.path.insert(0, os.path.join(_TESTS, "tools"))
