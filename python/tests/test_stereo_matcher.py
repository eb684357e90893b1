"""velkora.StereoMatcher: the matcher alone on 8- and 16-bit pairs, subpixel output, parameters."""

import os
import subprocess
import sys

import numpy as np
import pytest

import velkora
from conftest import HEIGHT, SHIFT, WIDTH, interior, shifted_pair


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("backend", [velkora.Backend.AUTO, velkora.Backend.REFERENCE, velkora.Backend.GPU])
def test_disparity_of_a_shifted_pair(dtype, backend):
    try:
        matcher = velkora.StereoMatcher(WIDTH, HEIGHT, backend=backend)
    except RuntimeError as error:  # no Vulkan device here
        pytest.skip(str(error))
    disparity = matcher.compute(*shifted_pair(dtype))
    assert disparity.dtype == np.uint8 and disparity.shape == (HEIGHT, WIDTH)
    assert np.mean(interior(disparity) == SHIFT) > 0.95
    assert matcher.backend != velkora.Backend.AUTO


def test_subpixel_output_is_scaled_uint16():
    matcher = velkora.StereoMatcher(WIDTH, HEIGHT, 128, True)
    assert (matcher.disparities, matcher.subpixel) == (128, True)
    disparity = matcher.compute(*shifted_pair())
    assert disparity.dtype == np.uint16
    assert np.median(interior(disparity)) == pytest.approx(SHIFT * velkora.StereoMatcher.SUBPIXEL_SCALE, abs=2)


def test_the_same_as_the_depth_map(depth_map, pair):
    np.testing.assert_array_equal(velkora.StereoMatcher(WIDTH, HEIGHT).compute(*pair), depth_map.compute_disparity(*pair))


def test_parameters_reach_the_matcher(pair):
    plain = velkora.StereoMatcher(WIDTH, HEIGHT)
    assert plain.parameters["P1"] == 25 and plain.parameters["uniqueness"] == 0.95
    four_paths = velkora.StereoMatcher(WIDTH, HEIGHT, P1=10, P2=120, path_type=velkora.PathType.SCAN_4PATH, LR_max_diff=-1)
    assert four_paths.parameters["path_type"] == velkora.PathType.SCAN_4PATH
    assert not np.array_equal(four_paths.compute(*pair), plain.compute(*pair))


@pytest.mark.parametrize(
    "arguments, keywords, error, message",
    [
        ((WIDTH, HEIGHT, 100), {}, ValueError, "disparity_size must be 64, 128 or 256, got 100"),
        ((0, HEIGHT), {}, ValueError, "width must be at least 1"),
        ((WIDTH, HEIGHT), {"P2": 10}, ValueError, "P2 must be at least P1"),
        ((WIDTH, HEIGHT), {"uniqueness": 1.5}, ValueError, "uniqueness must lie in"),
        ((WIDTH, HEIGHT), {"smoothness": 3}, TypeError, ""),
        ((WIDTH, HEIGHT), {"path_type": 8}, TypeError, ""),
    ],
)
def test_bad_sizes_and_parameters_are_refused(arguments, keywords, error, message):
    with pytest.raises(error, match=message):
        velkora.StereoMatcher(*arguments, **keywords)


@pytest.mark.parametrize(
    "left, right, error, message",
    [
        (np.zeros((HEIGHT, WIDTH), np.int16), None, TypeError, "left must have dtype uint8 or uint16"),
        (None, np.zeros((HEIGHT, WIDTH), np.uint16), TypeError, "left and right differ in dtype"),
        (np.zeros((WIDTH, HEIGHT), np.uint8), None, ValueError, r"left has shape \(128, 72\), but the matcher was made for"),
        (None, np.zeros((HEIGHT, WIDTH, 1), np.uint8), ValueError, "right must be a 2-D array"),
    ],
)
def test_compute_refuses_bad_images(pair, left, right, error, message):
    matcher = velkora.StereoMatcher(WIDTH, HEIGHT)
    with pytest.raises(error, match=message):
        matcher.compute(pair[0] if left is None else left, pair[1] if right is None else right)


def test_regions_of_larger_images(pair):
    matcher = velkora.StereoMatcher(WIDTH, HEIGHT)
    big = [np.pad(image, ((3, 5), (7, 2))) for image in pair]
    regions = [image[3 : 3 + HEIGHT, 7 : 7 + WIDTH] for image in big]
    np.testing.assert_array_equal(matcher.compute(*regions), matcher.compute(*pair))


def test_a_matcher_that_could_not_be_made_again_stays_usable():
    # The first 16-bit pair makes the matcher again, freeing the old one (about 80 MB) first. Under an
    # address-space limit 40 MB below what the process holds that fails, while the small arrays come
    # from a heap grown beforehand; compute raises, and the matcher is made once memory is back.
    code = """
import os, resource, numpy as np, velkora
m = velkora.StereoMatcher(640, 480, 128)
pair = np.zeros((480, 640), np.uint16)
del bytearray(8 << 20)[:]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open('/proc/self/statm') as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size - (40 << 20), hard))
try:
    m.compute(pair, pair)
    raise SystemExit('no MemoryError')
except MemoryError:
    pass
try:
    m.backend
except MemoryError:
    pass
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert m.backend != velkora.Backend.AUTO
assert m.compute(pair, pair).shape == (480, 640)
"""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(64 << 20), MALLOC_TRIM_THRESHOLD_=str(1 << 30))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr
