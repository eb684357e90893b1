"""The records, the enumerations and their text, the version."""

import re

import numpy as np
import pytest

import velkora


def test_version_is_the_project_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", velkora.__version__)


@pytest.mark.parametrize(
    "enum, exported",
    [
        (velkora.ErrorCode, True),
        (velkora.Mode, True),
        (velkora.View, True),
        (velkora.Process, True),
        (velkora.Gravity, True),
        (velkora.PathType, False),
        (velkora.CensusType, False),
        (velkora.Backend, False),
    ],
)
def test_enumerators_have_their_names_as_text(enum, exported):
    assert enum.__members__
    for name, value in enum.__members__.items():
        assert str(value) == name
        assert (getattr(velkora, name, None) is value) == exported


def test_an_error_code_outside_the_table_reads_unknown():
    assert str(velkora.ErrorCode(42)) == "UNKNOWN"


def test_matrices_read_as_views_and_assign_as_copies(calibration):
    source = np.eye(3)
    calibration.M1 = source
    source[0, 0] = 2.0
    assert calibration.M1[0, 0] == 1.0  # the record took a copy
    view = calibration.M1
    view[0, 0] = 5.0
    assert calibration.M1[0, 0] == 5.0  # the array is the record's memory
    assert calibration.T.shape == (3, 1)  # a 1-D array is a column
    calibration.D1 = None
    assert calibration.D1.size == 0


@pytest.mark.parametrize(
    "value, error",
    [(np.zeros((3, 3), dtype=np.int64), TypeError), (np.zeros((3, 3), dtype=bool), TypeError), (np.zeros((1, 3, 3)), ValueError)],
)
def test_a_matrix_of_another_kind_is_refused(calibration, value, error):
    with pytest.raises(error, match="M2"):
        calibration.M2 = value


@pytest.mark.parametrize("name", ["calib.yml", "calib.xml", "calib.json", "calib.yml.gz"])
def test_calibration_save_and_load_round_trip(calibration, tmp_path, name):
    path = tmp_path / name
    assert calibration.save(path) == velkora.SUCCESS
    loaded = velkora.CalibrationParameters()
    assert loaded.load(str(path)) == velkora.ErrorCode.SUCCESS
    for key in ("M1", "D1", "M2", "D2", "R", "T"):
        np.testing.assert_array_equal(getattr(loaded, key), getattr(calibration, key))


def test_calibration_loads_from_intrinsics_and_extrinsics(calibration, tmp_path):
    velkora.CalibrationParameters(M1=calibration.M1, D1=calibration.D1, M2=calibration.M2, D2=calibration.D2).save(
        tmp_path / "intrinsics.yml"
    )
    velkora.CalibrationParameters(R=calibration.R, T=calibration.T).save(tmp_path / "extrinsics.yml")
    loaded = velkora.CalibrationParameters()
    assert loaded.load(tmp_path / "intrinsics.yml", tmp_path / "extrinsics.yml") == velkora.SUCCESS
    np.testing.assert_array_equal(loaded.M2, calibration.M2)
    np.testing.assert_array_equal(loaded.T, calibration.T)
    assert loaded.load(tmp_path / "intrinsics.yml", tmp_path / "missing.yml") == velkora.ERROR_FILE_OPEN_FAILED


def test_a_missing_or_broken_file(tmp_path):
    assert velkora.CalibrationParameters().load(tmp_path / "missing.yml") == velkora.ERROR_FILE_OPEN_FAILED
    broken = tmp_path / "broken.yml"
    broken.write_text("%YAML:1.0\n---\nM1: 3\n")
    with pytest.raises(velkora.Error, match='"M1" is not a matrix'):
        velkora.CalibrationParameters().load(broken)


def test_camera_information_round_trip(tmp_path):
    info = velkora.CameraInformation(sn="A1", ver="2.0", pro="rig", mfr="lab", pid=0x1234, vid=0xFFFF)
    assert info.save(tmp_path / "info.yml") == velkora.SUCCESS
    loaded = velkora.CameraInformation()
    assert loaded.load(tmp_path / "info.yml") == velkora.SUCCESS
    assert (loaded.sn, loaded.ver, loaded.pro, loaded.mfr, loaded.pid, loaded.vid) == ("A1", "2.0", "rig", "lab", 0x1234, 0xFFFF)
    with pytest.raises(TypeError):
        loaded.pid = 70000


def test_texts_that_are_not_utf8_keep_their_bytes(tmp_path):
    # A record stores its texts byte for byte; in Python the bytes that are not UTF-8 are surrogate
    # escapes, and str() and error messages show them as backslash escapes.
    stored = tmp_path / "info.yml"
    stored.write_bytes(b'%YAML:1.0\n---\nsn: "cam\xff01"\npro: "r\xc3\xa9f"\n')
    info = velkora.CameraInformation()
    assert info.load(stored) == velkora.SUCCESS
    assert info.sn == b"cam\xff01".decode("utf-8", "surrogateescape") and info.pro == "r\u00e9f"
    assert "cam\\xff01" in str(info)
    info.sn = info.sn
    assert info.save(tmp_path / "again.yml") == velkora.SUCCESS
    assert b'"cam\xff01"' in (tmp_path / "again.yml").read_bytes()
    params = velkora.InitParameters(b"cam\xfe".decode("utf-8", "surrogateescape"))
    assert params.save(tmp_path / "init.yml") == velkora.SUCCESS
    assert b'"cam\xfe"' in (tmp_path / "init.yml").read_bytes()

    broken = tmp_path / b"broken\xff.yml".decode("utf-8", "surrogateescape")
    broken.write_text("%YAML:1.0\n---\nM1: @\n")
    with pytest.raises(velkora.Error, match=r"broken\\xff\.yml"):
        velkora.CalibrationParameters().load(broken)


def test_init_parameters_round_trip_and_keep_their_calibration(calibration, tmp_path):
    params = velkora.InitParameters("cam", 30, calibration)
    assert params.calib_params is calibration
    del calibration  # the record keeps it alive
    assert params.calib_params.M1[0, 0] == 100.0
    assert params.save(tmp_path / "init.yml") == velkora.SUCCESS
    loaded = velkora.InitParameters()
    assert (loaded.name, loaded.framerate, loaded.calib_params) == ("0", 60, None)
    assert loaded.load(tmp_path / "init.yml") == velkora.SUCCESS
    assert (loaded.name, loaded.framerate) == ("cam", 30)
    with pytest.raises(TypeError, match="calib_params"):
        loaded.calib_params = "calib.yml"


def test_records_print_as_the_library_writes_them(calibration):
    assert str(velkora.InitParameters("cam", 30)) == "name: camframerate: 30"
    assert str(calibration).startswith("M1: [100, 0, 64;")
    assert "ffff" in str(velkora.CameraInformation(vid=0xFFFF))
