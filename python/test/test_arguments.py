"""What every function of the module does with its arguments: the bad ones
refused with a clear TypeError or ValueError, the same result at every
thread count, the GIL released while it works, Ctrl-C honoured."""
import _thread
import threading
import time

import numpy as np
import pytest

import orvelan
from conftest import mask_phantom, phantom

GOOD = phantom((6, 20, 18))
MASK = mask_phantom((6, 20, 18))

# Functions that take masks, where any value but 0 is inside.
MASK_FUNCTIONS = {"danielsson", "edt"}
# Functions without voxel sizes.
NO_SPACING = {"scale", "smooth"}

# Each function with a good call: f(image, **arguments) and its image.
FUNCTIONS = {
    "resample": (lambda image, **k: orvelan.resample(image, k.pop("spacing", 1.0), 0.7, **k), GOOD),
    "scale": (lambda image, **k: orvelan.scale(image, **k), GOOD),
    "smooth": (lambda image, **k: orvelan.smooth(image, return_scale=True, **k), GOOD),
    "fuzzy": (lambda image, **k: orvelan.fuzzy(image, k.pop("seeds", [(3, 8, 6)]), 178, k.pop("sigma", 12.0),
                                               slaves=2, **k), GOOD),
    # The Voronoi map where the mask's values can be labels.
    "danielsson": (lambda image, **k: orvelan.danielsson(
        image, k.pop("spacing", (2.0, 1.0, 1.0)),
        return_voronoi=k.pop("return_voronoi", getattr(image, "dtype", np.dtype(bool)).kind in "biu"), **k), MASK),
    "edt": (lambda image, **k: orvelan.edt(image, k.pop("spacing", (2.0, 1.0, 1.0)), return_nearest=True, **k),
            MASK),
}

BAD = [
    # name, image, arguments, exception, words of the message
    ("complex dtype", GOOD.astype(np.complex64), {}, TypeError, "dtype"),
    ("not an array", GOOD.tolist(), {}, TypeError, "numpy array"),
    ("0-size", np.zeros((0, 5, 5), np.uint8), {}, ValueError, "1 to 32767"),
    ("2-D", np.zeros((5, 5), np.uint8), {}, ValueError, "3-D"),
    ("4-D", np.zeros((2, 5, 5, 1), np.uint8), {}, ValueError, "3-D"),
    ("NaN spacing", GOOD, {"spacing": (1.0, float("nan"), 1.0)}, ValueError, "finite"),
    ("negative spacing", GOOD, {"spacing": -1.0}, ValueError, "above 0"),
    ("two spacings", GOOD, {"spacing": (1.0, 1.0)}, ValueError, "three"),
    ("spacing of text", GOOD, {"spacing": "one"}, TypeError, "number"),
    ("NaN value", np.where(GOOD > 100, np.nan, 1.0), {}, ValueError, "NaN"),
    ("infinite value", np.where(GOOD > 100, np.inf, 1.0), {}, ValueError, "infinite"),
    ("no threads", GOOD, {"threads": 0}, ValueError, "threads"),
    ("threads of text", GOOD, {"threads": "2"}, TypeError, "threads"),
]

GREY_ONLY = [
    ("negative grey value", GOOD.astype(np.int16) - 300, {}, ValueError, "outside 0 to 65535"),
]


# Arguments of one function.
OWN = [
    ("resample", "unknown method", GOOD, {"interp": "quadratic"}, ValueError, "not nearest, linear or cubic"),
    ("resample", "two methods", GOOD, {"interp": ["linear", "cubic"]}, ValueError, "one method or three"),
    ("resample", "locations not rising", GOOD, {"slice_locations": [0, 1, 1, 2, 3, 4]}, ValueError,
     "strictly increase"),
    ("fuzzy", "seed outside", GOOD, {"seeds": [(6, 0, 0)]}, ValueError, "not a voxel"),
    ("fuzzy", "no sigma", GOOD, {"sigma": 0.0}, ValueError, "sigma must be above 0"),
    ("danielsson", "empty mask", np.zeros_like(MASK), {}, ValueError, "no voxel inside"),
    ("danielsson", "signed full mask", np.ones_like(MASK), {"signed": True}, ValueError, "no voxel outside"),
    ("danielsson", "float labels", MASK.astype(np.float32), {"return_voronoi": True}, TypeError,
     "integer array of labels"),
    ("edt", "empty mask", np.zeros_like(MASK), {}, ValueError, "no voxel inside"),
    ("edt", "full mask", np.ones_like(MASK), {}, ValueError, "no voxel outside"),
    ("edt", "unknown sign", MASK, {"signed": "both"}, ValueError, "signed must be"),
    ("edt", "float labels", MASK.astype(np.float32), {"labels": True}, TypeError, "integer array of labels"),
]

ROWS = [(f, *row) for f in sorted(FUNCTIONS) for row in BAD
        if not (f in NO_SPACING and "spacing" in row[2])] + OWN


@pytest.mark.parametrize("row", ROWS, ids=[f"{r[0]}-{r[1]}" for r in ROWS])
def test_bad_arguments_are_refused_clearly(row):
    function, name, image, arguments, error, words = row
    call, _ = FUNCTIONS[function]
    with pytest.raises(error, match=words):
        call(image, **dict(arguments))


@pytest.mark.parametrize("function", sorted(f for f in FUNCTIONS if f not in MASK_FUNCTIONS))
@pytest.mark.parametrize("row", GREY_ONLY, ids=[r[0] for r in GREY_ONLY])
def test_grey_values_outside_the_range_are_refused(function, row):
    call, _ = FUNCTIONS[function]
    _, image, arguments, error, words = row
    with pytest.raises(error, match=words):
        call(image, **arguments)


# Images large enough that every function splits its work: resample's
# chunks of 8 slices, edt's pieces of slices and blocks of columns, fuzzy's
# chunks of two slaves and their slabs of 16 slices, the scale's slices.
THREAD_IMAGES = {
    "resample": phantom((30, 40, 36)),
    "edt": mask_phantom((64, 96, 96)),
    "fuzzy": phantom((40, 30, 28)),
}


def results(function, threads):
    call, image = FUNCTIONS[function]
    out = call(THREAD_IMAGES.get(function, image), threads=threads)
    return out if isinstance(out, tuple) else (out,)


@pytest.mark.parametrize("function", sorted(FUNCTIONS))
def test_every_thread_count_gives_the_same_arrays(function):
    one = results(function, 1)
    for threads in (2, 7):
        for a, b in zip(one, results(function, threads)):
            np.testing.assert_array_equal(a, b)


# Calls of a few seconds at one thread, the arrays made beforehand.
def long_call(function):
    if function == "resample":
        image = phantom((160, 320, 320), top=4000, dtype=np.uint16)
        return lambda: orvelan.resample(image, 1.0, (0.4, 0.5, 0.5), interp="cubic", threads=1)
    if function == "edt":
        mask = np.zeros((384, 384, 384), bool)  # boxes: cheap to make at this size
        mask[50:300, 60:320, 40:330] = True
        mask[10:30, 10:30, 340:370] = True
        return lambda: orvelan.edt(mask, (1.5, 0.9, 0.7), threads=1)
    if function == "fuzzy":
        image = phantom((96, 128, 128))
        return lambda: orvelan.fuzzy(image, [(48, 50, 45)], 178, 12.0, threads=1)
    mask = mask_phantom((181, 217, 181))
    return lambda: orvelan.danielsson(mask, 1.0, return_voronoi=True)


LONG = ["resample", "edt", "fuzzy", "danielsson"]


@pytest.mark.parametrize("function", ["resample", "edt"])
def test_other_python_threads_go_on_during_a_call(function):
    call = long_call(function)
    ticks = 0
    running = threading.Event()

    def count():
        nonlocal ticks
        while running.is_set():
            ticks += 1
            time.sleep(0.001)

    running.set()
    counter = threading.Thread(target=count)
    counter.start()
    start = time.monotonic()
    call()
    took = time.monotonic() - start
    running.clear()
    counter.join()
    assert took > 0.3, "the call is too short to show anything"
    # With the GIL held the counter would not move at all during the call.
    assert ticks > 50 * took


@pytest.mark.parametrize("function", LONG)
def test_ctrl_c_stops_a_call_within_a_second(function):
    call = long_call(function)
    fired = []

    def interrupt():
        fired.append(time.monotonic())
        _thread.interrupt_main()

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        call()
        time.sleep(5)  # the call was shorter than the timer: the interrupt lands here
    stopped = time.monotonic()
    timer.join()
    assert stopped - fired[0] < 1.0


def test_calls_from_several_python_threads_at_once():
    from concurrent.futures import ThreadPoolExecutor
    names = sorted(FUNCTIONS) * 2
    alone = {name: results(name, 2) for name in FUNCTIONS}
    with ThreadPoolExecutor(max_workers=len(names)) as pool:
        together = list(pool.map(lambda name: results(name, 2), names))
    for name, got in zip(names, together):
        for a, b in zip(alone[name], got):
            np.testing.assert_array_equal(a, b)
