"""Small synthetic fixtures: a textured pair with a known disparity and a calibration of two parallel cameras."""

import numpy as np
import pytest

import velkora

HEIGHT, WIDTH = 72, 128
SHIFT = 6  # the disparity of every pixel of the pair
FOCAL = 100.0
BASELINE = 0.1


def shifted_pair(dtype=np.uint8, seed=7, shift=SHIFT, width=WIDTH):
    """A random texture and the same texture seen `shift` pixels further left, as a right camera sees it."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    left = rng.integers(0, top, size=(HEIGHT, width), dtype=dtype, endpoint=True)
    return left, np.roll(left, -shift, axis=1)


def interior(disparity, shift=SHIFT):
    """The pixels away from the borders, where the matcher has a whole window and a match."""
    return disparity[8:-8, shift + 8 : -8]


def parallel_calibration(width=WIDTH):
    """Two identical cameras side by side, BASELINE apart, for images of (HEIGHT, width)."""
    camera = np.array([[FOCAL, 0, width / 2], [0, FOCAL, HEIGHT / 2], [0, 0, 1]])
    return velkora.CalibrationParameters(
        M1=camera, D1=np.zeros(5), M2=camera, D2=np.zeros(5), R=np.eye(3), T=[-BASELINE, 0.0, 0.0]
    )


@pytest.fixture
def pair():
    return shifted_pair()


@pytest.fixture
def calibration():
    return parallel_calibration()


@pytest.fixture
def depth_map(calibration):
    d = velkora.DepthMap()
    d.init_params(calibration, (WIDTH, HEIGHT))
    return d
