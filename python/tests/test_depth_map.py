"""velkora.DepthMap: set-up, remaps, disparity, point cloud, and how it refuses bad arguments."""

import numpy as np
import pytest

import velkora
from conftest import BASELINE, FOCAL, HEIGHT, SHIFT, WIDTH, interior, parallel_calibration, shifted_pair


@pytest.mark.parametrize("settings", [{}, 0, "default"])
def test_settings_of_another_type_are_refused(settings):
    velkora.DepthMap(None)
    with pytest.raises(TypeError, match="settings must be a velkora.DepthMapSettings or None"):
        velkora.DepthMap(settings)


def test_default_settings_give_the_plain_object(calibration, pair):
    defaults = velkora.DepthMapSettings()
    assert {name: getattr(defaults, name) for name in ("disparities", "subpixel", "p1", "p2", "p2_intensity_scale",
                                                       "intensity_weight", "uniqueness", "lr_max_diff", "paths")} == {
        "disparities": 64, "subpixel": 0, "p1": 25, "p2": 190, "p2_intensity_scale": 25,
        "intensity_weight": 2, "uniqueness": 0.95, "lr_max_diff": 1, "paths": 8}
    assert defaults.backend == velkora.DepthMapBackend.AUTO and eval(repr(defaults), {"velkora": velkora}) == defaults
    plain, made = velkora.DepthMap(), velkora.DepthMap(defaults)
    assert plain.settings == made.settings == defaults and plain.engine_name == made.engine_name == ""
    disparities = []
    for d in (plain, made):
        d.init_params(calibration, (WIDTH, HEIGHT))
        disparities.append(d.compute_disparity(*pair))
    np.testing.assert_array_equal(disparities[0], disparities[1])
    assert plain.engine_name == made.engine_name != "" and isinstance(plain.device_name, str)
    defaults.disparities = 128  # the depth map holds a copy
    assert made.settings.disparities == 64


def test_settings_read_back_and_repr_give_the_same_float(tmp_path, monkeypatch):
    import locale
    import subprocess

    # A locale with a decimal comma, where the C library would write 0,95.
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                          capture_output=True).returncode == 0
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    old = locale.setlocale(locale.LC_ALL)
    try:
        if made:
            locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        for value in (0.95, 0.99999994, 0.1, 1e-7, 1.0, float("inf")):
            s = velkora.DepthMapSettings(uniqueness=value)
            t = velkora.DepthMapSettings()
            t.uniqueness = s.uniqueness
            assert t == s and eval(repr(s), {"velkora": velkora}) == s, repr(s)
        assert velkora.DepthMapSettings(uniqueness=0.95).uniqueness == 0.95
    finally:
        locale.setlocale(locale.LC_ALL, old)


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"disparities": 96}, "disparities must be 64, 128 or 256, got 96"),
        ({"subpixel": 2}, "subpixel must be 0 or 1, got 2"),
        ({"paths": 6}, "paths must be 4 or 8, got 6"),
        ({"p1": -1}, "p1 must not be negative, got -1"),
        ({"p1": 200, "p2": 100}, r"p2 must be at least p1 \(200\), got 100"),
        ({"paths": 4, "p2": 16322}, "p2 must be at most 16321 with 4 paths, got 16322"),
        ({"p2_intensity_scale": -1}, "p2_intensity_scale must not be negative, got -1"),
        ({"intensity_weight": 5}, "intensity_weight must lie in 0 .. 4, got 5"),
        ({"uniqueness": 0.0}, r"uniqueness must lie in \(0, 1\], got 0"),
        ({"uniqueness": float("nan")}, "uniqueness must lie in .*, got nan"),
        ({"backend": velkora.DepthMapBackend.LAST}, r"backend must be a DepthMapBackend value \(0 .. 6\), got 7"),
    ],
)
def test_refused_settings_name_the_field(fields, message):
    settings = velkora.DepthMapSettings(**fields)  # plain values: checked by the depth map
    with pytest.raises(velkora.ArgumentError, match="depth-map settings: " + message) as caught:
        velkora.DepthMap(settings)
    assert isinstance(caught.value, ValueError)


def test_subpixel_depth_map_of_128_disparities(depth_map):
    shift, width = 90, 256  # beyond the 64 disparities of the default
    d = velkora.DepthMap(velkora.DepthMapSettings(disparities=128, subpixel=1, backend=velkora.DepthMapBackend.CPU))
    d.init_params(parallel_calibration(width), (width, HEIGHT))
    disparity = d.compute_disparity(*shifted_pair(shift=shift, width=width))
    assert disparity.dtype == np.uint16 and disparity.shape == (HEIGHT, width)
    assert np.mean(np.abs(interior(disparity, shift).astype(int) - shift * 16) <= 1) > 0.95
    assert d.engine_name in ("AVX512", "AVX2", "PORTABLE") and d.device_name == ""
    cloud = d.point_cloud(disparity)
    assert np.median(interior(cloud[..., 2], shift)) == pytest.approx(FOCAL * BASELINE / shift, rel=1e-2)
    assert d.point_cloud(np.zeros((4, 4), np.uint16))[0, 0, 2] == 10000.0
    normalized = d.disparity_normalized(disparity)
    assert normalized.dtype == np.uint8
    np.testing.assert_array_equal(normalized, np.round(disparity / 8).astype(np.uint8))
    with pytest.raises(TypeError, match="uint16 is the output of a subpixel depth map"):
        depth_map.point_cloud(disparity)  # whole pixels: uint16 is not sixteenths
    # int16, as OpenCV's StereoSGBM gives: sixteenths here, whole pixels on a whole-pixel object.
    np.testing.assert_array_equal(d.point_cloud(disparity.astype(np.int16)), cloud)
    whole = disparity // 16
    np.testing.assert_array_equal(depth_map.point_cloud(whole.astype(np.int16)), depth_map.point_cloud(whole.astype(np.uint8)))


def test_disparity_of_a_shifted_pair(depth_map, pair):
    disparity = depth_map.compute_disparity(*pair)
    assert disparity.dtype == np.uint8 and disparity.shape == (HEIGHT, WIDTH)
    assert np.mean(interior(disparity) == SHIFT) > 0.95
    np.testing.assert_array_equal(depth_map.disparity_normalized(disparity), np.minimum(disparity.astype(int) * 4, 255))


def test_point_cloud_depth_is_focal_length_times_baseline_over_disparity(depth_map, pair):
    cloud = depth_map.point_cloud(depth_map.compute_disparity(*pair))
    assert cloud.dtype == np.float32 and cloud.shape == (HEIGHT, WIDTH, 3)
    assert np.median(interior(cloud[..., 2])) == pytest.approx(FOCAL * BASELINE / SHIFT, rel=1e-3)
    assert depth_map.point_cloud(np.zeros((4, 4), np.float32))[0, 0, 2] == 10000.0


def test_rectification_of_parallel_cameras_keeps_the_image(depth_map, pair):
    left, right = pair
    for remapped, image in ((depth_map.remap_left(left), left), (depth_map.remap_right(right), right)):
        assert remapped.shape == image.shape and remapped.dtype == image.dtype
        np.testing.assert_array_equal(remapped[1:-1, 1:-1], image[1:-1, 1:-1])
    colour = np.dstack([left, left, left])
    assert depth_map.remap_left(colour).shape == (HEIGHT, WIDTH, 3)
    assert depth_map.remap_left(left[:, :, np.newaxis]).shape == (HEIGHT, WIDTH, 1)
    np.testing.assert_allclose(depth_map.Q[2, 3], FOCAL)
    np.testing.assert_allclose(depth_map.P2[0, 3], -FOCAL * BASELINE)
    # The rectification reads as read-only arrays: the object reprojects with these matrices.
    for name in ("R1", "P1", "R2", "P2", "Q"):
        with pytest.raises(ValueError, match="read-only"):
            getattr(depth_map, name)[0, 0] = 0


def test_init_params_from_two_files(calibration, tmp_path, pair):
    velkora.CalibrationParameters(M1=calibration.M1, D1=calibration.D1, M2=calibration.M2, D2=calibration.D2).save(
        tmp_path / "intrinsics.yml"
    )
    velkora.CalibrationParameters(R=calibration.R, T=calibration.T).save(tmp_path / "extrinsics.yml")
    d = velkora.DepthMap()
    d.init_params(tmp_path / "intrinsics.yml", str(tmp_path / "extrinsics.yml"), (WIDTH, HEIGHT))
    np.testing.assert_allclose(d.Q[2, 3], FOCAL)
    with pytest.raises(velkora.Error, match="cannot open the calibration's extrinsics file .*missing.yml"):
        d.init_params(tmp_path / "intrinsics.yml", tmp_path / "missing.yml", (WIDTH, HEIGHT))
    d.init_params((WIDTH // 2, HEIGHT // 2))  # the calibration held, another size
    assert d.remap_left(pair[0][: HEIGHT // 2, : WIDTH // 2]).shape == (HEIGHT // 2, WIDTH // 2)


def test_the_depth_map_keeps_its_own_calibration(depth_map, calibration):
    q = depth_map.Q.copy()
    calibration.M1[0, 0] = 1.0
    depth_map.init_params((WIDTH, HEIGHT))
    np.testing.assert_array_equal(depth_map.Q, q)


def test_opencv_errors_carry_the_library_message(pair):
    d = velkora.DepthMap()
    with pytest.raises(velkora.Error, match="no rectification for the left image: InitParams has not completed") as caught:
        d.remap_left(pair[0])
    assert isinstance(caught.value, RuntimeError) and not isinstance(caught.value, ValueError)
    assert caught.value.err == "no rectification for the left image: InitParams has not completed"
    assert str(caught.value).startswith("OpenCV(") and caught.value.line > 0 and caught.value.code == -2


def test_a_broken_calibration_is_an_argument_error(calibration, depth_map):
    q = depth_map.Q.copy()
    calibration.T = np.zeros(3)
    with pytest.raises(velkora.ArgumentError, match="calibration T is zero"):
        depth_map.init_params(calibration, (WIDTH, HEIGHT))
    with pytest.raises(ValueError, match="image size must be positive"):
        depth_map.init_params(calibration, (0, HEIGHT))
    np.testing.assert_array_equal(depth_map.Q, q)  # left as it was


@pytest.mark.parametrize(
    "left, right, error, message",
    [
        (np.zeros((HEIGHT, WIDTH), np.float32), None, TypeError, "left must have dtype uint8"),
        (np.zeros((HEIGHT, WIDTH, 1), np.uint8), None, ValueError, "left must be a 2-D array"),
        ([[0] * WIDTH] * HEIGHT, None, TypeError, "left must be a numpy array, got list"),
        (None, np.zeros((HEIGHT, WIDTH), np.uint16), TypeError, "right must have dtype uint8"),
        (None, np.zeros((HEIGHT, WIDTH - 1), np.uint8), velkora.ArgumentError, "left and right images differ in size"),
    ],
)
def test_compute_disparity_refuses_bad_images(depth_map, pair, left, right, error, message):
    with pytest.raises(error, match=message):
        depth_map.compute_disparity(pair[0] if left is None else left, pair[1] if right is None else right)


@pytest.mark.parametrize(
    "image, error",
    [(np.zeros((HEIGHT, WIDTH), np.int64), TypeError), (np.zeros(WIDTH, np.uint8), ValueError), (np.zeros((HEIGHT, WIDTH), np.complex64), TypeError)],
)
def test_remap_and_point_cloud_refuse_bad_arrays(depth_map, image, error):
    with pytest.raises(error):
        depth_map.remap_left(image)
    with pytest.raises(error):
        depth_map.point_cloud(image)


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.float16, np.uint32, np.bool_])
def test_remap_refuses_a_dtype_it_has_no_path_for(depth_map, dtype):
    with pytest.raises(TypeError, match="image must have dtype uint8, uint16, int16, float32 or float64 for the remap"):
        depth_map.remap_right(np.zeros((HEIGHT, WIDTH), dtype))


def test_views_of_larger_arrays_give_the_result_of_their_copies(depth_map):
    big_left, big_right = shifted_pair(seed=3)
    big_left = np.pad(big_left, 16)
    big_right = np.pad(big_right, 16)
    region = (slice(16, 16 + HEIGHT), slice(16, 16 + WIDTH))
    strided = np.repeat(big_left[region], 2, axis=1)[:, ::2]  # a step between columns: copied
    reversed_rows = np.ascontiguousarray(big_right[region][::-1])[::-1]  # negative row stride: copied
    expected = depth_map.compute_disparity(big_left[region].copy(), big_right[region].copy())
    np.testing.assert_array_equal(depth_map.compute_disparity(big_left[region], big_right[region]), expected)
    np.testing.assert_array_equal(depth_map.compute_disparity(strided, reversed_rows), expected)
    big_endian = big_left[region].astype(">u2") * 256
    np.testing.assert_array_equal(depth_map.remap_left(big_endian), depth_map.remap_left(big_endian.astype(np.uint16)))


def test_outputs_are_arrays_that_own_their_memory(depth_map, pair):
    disparity = depth_map.compute_disparity(*pair)
    assert disparity.flags.writeable and disparity.flags.c_contiguous
    assert not np.shares_memory(disparity, pair[0])
    disparity[:] = 1  # the memory is the array's to change
    assert depth_map.point_cloud(disparity)[0, 0, 2] == pytest.approx(FOCAL * BASELINE)


def test_matcher_memory_limit(depth_map, pair):
    depth_map.matcher_memory_limit = 1000
    assert depth_map.matcher_memory_limit == 1000
    with pytest.raises(velkora.Error, match="more than the limit of 1000 bytes"):
        depth_map.compute_disparity(*pair)
    depth_map.matcher_memory_limit = 0
    assert depth_map.matcher_memory_limit > 1000
    depth_map.compute_disparity(*pair)
