"""Stereo depth on numpy arrays: the depth-map object, the semi-global matcher and the records."""

import os
from typing import Any, ClassVar, Dict, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

_Path = Union[str, bytes, os.PathLike]
_Size = Tuple[int, int]
_Matrix = Optional[npt.ArrayLike]

class Error(RuntimeError):
    """An OpenCV error (cv::Exception); str() is OpenCV's whole message."""

    code: int
    err: str
    func: str
    file: str
    line: int

class ArgumentError(Error, ValueError):
    """A velkora.Error whose code says an argument is wrong; also a ValueError."""

# pybind11 enumerations: int-like, with .name and .value; str() gives the library's text.
class _Enum:
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    __members__: ClassVar[Dict[str, Any]]
    def __init__(self, value: int) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class ErrorCode(_Enum):
    SUCCESS: ClassVar[ErrorCode]
    ERROR_FAILURE: ClassVar[ErrorCode]
    ERROR_FILE_OPEN_FAILED: ClassVar[ErrorCode]
    ERROR_CAMERA_OPEN_FAILED: ClassVar[ErrorCode]
    ERROR_CAMERA_NOT_OPENED: ClassVar[ErrorCode]
    ERROR_CAMERA_GRAB_FAILED: ClassVar[ErrorCode]
    ERROR_CAMERA_RETRIEVE_FAILED: ClassVar[ErrorCode]
    ERROR_CAMERA_RETRIEVE_NOT_READY: ClassVar[ErrorCode]
    ERROR_FEATURE_NOT_ACTIVATED: ClassVar[ErrorCode]
    ERROR_LAST: ClassVar[ErrorCode]

SUCCESS: ErrorCode
ERROR_FAILURE: ErrorCode
ERROR_FILE_OPEN_FAILED: ErrorCode
ERROR_CAMERA_OPEN_FAILED: ErrorCode
ERROR_CAMERA_NOT_OPENED: ErrorCode
ERROR_CAMERA_GRAB_FAILED: ErrorCode
ERROR_CAMERA_RETRIEVE_FAILED: ErrorCode
ERROR_CAMERA_RETRIEVE_NOT_READY: ErrorCode
ERROR_FEATURE_NOT_ACTIVATED: ErrorCode
ERROR_LAST: ErrorCode

class Mode(_Enum):
    MODE_AUTO_DETECT: ClassVar[Mode]
    MODE_CPU: ClassVar[Mode]
    MODE_GPU: ClassVar[Mode]
    MODE_LAST: ClassVar[Mode]

MODE_AUTO_DETECT: Mode
MODE_CPU: Mode
MODE_GPU: Mode
MODE_LAST: Mode

class View(_Enum):
    VIEW_LEFT: ClassVar[View]
    VIEW_RIGHT: ClassVar[View]
    VIEW_LEFT_UNRECTIFIED: ClassVar[View]
    VIEW_RIGHT_UNRECTIFIED: ClassVar[View]
    VIEW_DEPTH_MAP: ClassVar[View]
    VIEW_DEPTH_MAP_UNNORMALIZED: ClassVar[View]
    VIEW_POINT_CLOUD: ClassVar[View]
    VIEW_LAST: ClassVar[View]

VIEW_LEFT: View
VIEW_RIGHT: View
VIEW_LEFT_UNRECTIFIED: View
VIEW_RIGHT_UNRECTIFIED: View
VIEW_DEPTH_MAP: View
VIEW_DEPTH_MAP_UNNORMALIZED: View
VIEW_POINT_CLOUD: View
VIEW_LAST: View

class Process(_Enum):
    PROC_GRAB: ClassVar[Process]
    PROC_RECTIFY: ClassVar[Process]
    PROC_DEPTH_MAP: ClassVar[Process]
    PROC_POINT_CLOUD: ClassVar[Process]
    PROC_LAST: ClassVar[Process]

PROC_GRAB: Process
PROC_RECTIFY: Process
PROC_DEPTH_MAP: Process
PROC_POINT_CLOUD: Process
PROC_LAST: Process

class Gravity(_Enum):
    TOP_LEFT: ClassVar[Gravity]
    TOP_RIGHT: ClassVar[Gravity]
    BOTTOM_LEFT: ClassVar[Gravity]
    BOTTOM_RIGHT: ClassVar[Gravity]
    GRAVITY_LAST: ClassVar[Gravity]

TOP_LEFT: Gravity
TOP_RIGHT: Gravity
BOTTOM_LEFT: Gravity
BOTTOM_RIGHT: Gravity
GRAVITY_LAST: Gravity

class PathType(_Enum):
    SCAN_4PATH: ClassVar[PathType]
    SCAN_8PATH: ClassVar[PathType]

class CensusType(_Enum):
    CENSUS_9x7: ClassVar[CensusType]
    SYMMETRIC_CENSUS_9x7: ClassVar[CensusType]

class Backend(_Enum):
    AUTO: ClassVar[Backend]
    REFERENCE: ClassVar[Backend]
    PORTABLE: ClassVar[Backend]
    AVX2: ClassVar[Backend]
    AVX512: ClassVar[Backend]
    GPU: ClassVar[Backend]

class DepthMapBackend(_Enum):
    AUTO: ClassVar[DepthMapBackend]
    CPU: ClassVar[DepthMapBackend]
    GPU: ClassVar[DepthMapBackend]
    REFERENCE: ClassVar[DepthMapBackend]
    PORTABLE: ClassVar[DepthMapBackend]
    AVX2: ClassVar[DepthMapBackend]
    AVX512: ClassVar[DepthMapBackend]
    LAST: ClassVar[DepthMapBackend]

class DepthMapSettings:
    """Settings of a DepthMap, checked when a DepthMap is made with them; repr() is the call that makes them."""

    disparities: int
    subpixel: int
    p1: int
    p2: int
    p2_intensity_scale: int
    intensity_weight: int
    uniqueness: float
    lr_max_diff: int
    paths: int
    backend: DepthMapBackend
    def __init__(
        self,
        *,
        disparities: int = 64,
        subpixel: int = 0,
        p1: int = 25,
        p2: int = 190,
        p2_intensity_scale: int = 25,
        intensity_weight: int = 2,
        uniqueness: float = 0.95,
        lr_max_diff: int = 1,
        paths: int = 8,
        backend: DepthMapBackend = DepthMapBackend.AUTO,
    ) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __copy__(self) -> DepthMapSettings: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> DepthMapSettings: ...

class CalibrationParameters:
    """Stereo calibration of a camera pair.

    Reading a matrix gives an array over the record's memory; assigning one copies it
    (None clears it, a 1-D array becomes a column).
    """

    @property
    def M1(self) -> np.ndarray: ...
    @M1.setter
    def M1(self, value: _Matrix) -> None: ...
    @property
    def D1(self) -> np.ndarray: ...
    @D1.setter
    def D1(self, value: _Matrix) -> None: ...
    @property
    def M2(self) -> np.ndarray: ...
    @M2.setter
    def M2(self, value: _Matrix) -> None: ...
    @property
    def D2(self) -> np.ndarray: ...
    @D2.setter
    def D2(self, value: _Matrix) -> None: ...
    @property
    def R(self) -> np.ndarray: ...
    @R.setter
    def R(self, value: _Matrix) -> None: ...
    @property
    def T(self) -> np.ndarray: ...
    @T.setter
    def T(self, value: _Matrix) -> None: ...
    def __init__(
        self,
        M1: _Matrix = None,
        D1: _Matrix = None,
        M2: _Matrix = None,
        D2: _Matrix = None,
        R: _Matrix = None,
        T: _Matrix = None,
    ) -> None: ...
    @overload
    def load(self, path: _Path) -> ErrorCode: ...
    @overload
    def load(self, intrinsics: _Path, extrinsics: _Path) -> ErrorCode: ...
    def save(self, path: _Path) -> ErrorCode: ...

class CameraInformation:
    sn: str
    ver: str
    pro: str
    mfr: str
    pid: int
    vid: int
    def __init__(
        self, sn: str = "", ver: str = "", pro: str = "", mfr: str = "", pid: int = 0, vid: int = 0
    ) -> None: ...
    def load(self, path: _Path) -> ErrorCode: ...
    def save(self, path: _Path) -> ErrorCode: ...

class InitParameters:
    name: str
    framerate: int
    calib_params: Optional[CalibrationParameters]
    def __init__(
        self, name: str = "0", framerate: int = 60, calib_params: Optional[CalibrationParameters] = None
    ) -> None: ...
    def load(self, path: _Path) -> ErrorCode: ...
    def save(self, path: _Path) -> ErrorCode: ...

class DepthMap:
    """Rectification, disparity and point cloud of a calibrated pair, with DepthMapSettings or the defaults."""

    matcher_memory_limit: int
    @property
    def settings(self) -> DepthMapSettings: ...
    @property
    def engine_name(self) -> str: ...
    @property
    def device_name(self) -> str: ...
    @property
    def R1(self) -> np.ndarray: ...
    @property
    def P1(self) -> np.ndarray: ...
    @property
    def R2(self) -> np.ndarray: ...
    @property
    def P2(self) -> np.ndarray: ...
    @property
    def Q(self) -> np.ndarray: ...
    def __init__(self, settings: Optional[DepthMapSettings] = None) -> None: ...
    @overload
    def init_params(self, calibration: CalibrationParameters, image_size: _Size) -> None: ...
    @overload
    def init_params(self, intrinsics_path: _Path, extrinsics_path: _Path, image_size: _Size) -> None: ...
    @overload
    def init_params(self, image_size: _Size) -> None: ...
    def remap_left(self, image: np.ndarray) -> np.ndarray: ...
    def remap_right(self, image: np.ndarray) -> np.ndarray: ...
    def compute_disparity(self, left: npt.NDArray[np.uint8], right: npt.NDArray[np.uint8]) -> np.ndarray: ...
    def disparity_normalized(self, disparity: np.ndarray) -> np.ndarray: ...
    def point_cloud(self, disparity: np.ndarray) -> npt.NDArray[np.float32]: ...

class StereoMatcher:
    """The semi-global matcher alone, on rectified uint8 or uint16 pairs."""

    INVALID_DISPARITY: ClassVar[int]
    SUBPIXEL_SCALE: ClassVar[int]
    def __init__(
        self,
        width: int,
        height: int,
        disparities: int = 64,
        subpixel: bool = False,
        *,
        P1: int = 25,
        P2: int = 190,
        P2_intensity_scale: int = 25,
        intensity_weight: int = 2,
        uniqueness: float = 0.95,
        path_type: PathType = PathType.SCAN_8PATH,
        LR_max_diff: int = 1,
        census_type: CensusType = CensusType.CENSUS_9x7,
        backend: Backend = Backend.AUTO,
    ) -> None: ...
    def compute(self, left: np.ndarray, right: np.ndarray) -> np.ndarray: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def disparities(self) -> int: ...
    @property
    def subpixel(self) -> bool: ...
    @property
    def backend(self) -> Backend: ...
    @property
    def parameters(self) -> Dict[str, Any]: ...
