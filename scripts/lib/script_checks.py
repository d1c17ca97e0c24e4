"""What the Python checks of the tests share: a failure with what explains it, and a wait for a
condition with a deadline."""
import time


def fail(message, *outputs):
    print("FAIL:", message, flush=True)
    for output in outputs:
        print(output, flush=True)
    raise SystemExit(1)


def wait_for(what, condition, seconds, outputs=lambda: []):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            fail("not within %.0f s: %s" % (seconds, what), *outputs())
        time.sleep(0.05)
