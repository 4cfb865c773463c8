"""The end of each Python test: its failures, one a line, and its exit status."""


def report(failures, summary=None):
    for failure in failures:
        print("FAILED:", failure)
    print(summary if summary else "%d failures" % len(failures))
    return 1 if failures else 0
