"""Loading libkelvor and declaring the C signatures of its exports."""

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path

__all__ = ["lib", "library_path", "InstrumentListEntry", "MAX_INSTRUMENTS", "ProgressCallback"]

MAX_INSTRUMENTS = 32

if sys.platform == "win32":
    _FILE_NAMES = ("kelvor.dll",)
elif sys.platform == "darwin":
    _FILE_NAMES = ("libkelvor.dylib",)
else:
    _FILE_NAMES = ("libkelvor.so",)


class InstrumentListEntry(ctypes.Structure):
    """One entry of a discovery list: 66 bytes, packed."""

    _pack_ = 1
    _fields_ = [("resourceName", ctypes.c_char * 64), ("modelCode", ctypes.c_uint16)]


assert ctypes.sizeof(InstrumentListEntry) == 66


def _candidates():
    """The places looked at, in order: KELVOR_LIBRARY, next to the package, the library
    directory `cmake --install` put beside it (its _location module), the build tree."""
    named = os.environ.get("KELVOR_LIBRARY")
    if named:
        # Named explicitly: that file and no other, so a wrong path is not papered over.
        return [Path(named)], True
    package = Path(__file__).resolve().parent
    places = [package, package.parent]
    try:
        from . import _location  # written by cmake --install: the way from here to the library
        places.append((package / _location.LIBRARY_DIR).resolve())
    except ImportError:
        pass
    checkout = package.parent.parent  # python/kelvor -> the source tree
    builds = sorted(p for p in checkout.glob("build*") if p.is_dir())
    if (checkout / "build").is_dir():
        builds.remove(checkout / "build")
        builds.insert(0, checkout / "build")
    places += builds
    return [place / name for place in places for name in _FILE_NAMES], False


def _load():
    paths, explicit = _candidates()
    for path in paths:
        if path.is_file() or explicit:
            try:
                return ctypes.CDLL(str(path)), str(path)
            except OSError as error:
                if explicit:
                    raise ImportError(
                        f"kelvor: cannot load KELVOR_LIBRARY={path}: {error}") from error
                continue
    # Installed: leave it to the system loader.
    names = list(_FILE_NAMES)
    found = ctypes.util.find_library("kelvor")
    if found:
        names.insert(0, found)
    for name in names:
        try:
            return ctypes.CDLL(name), name
        except OSError:
            continue
    raise ImportError(
        "kelvor: libkelvor not found; set KELVOR_LIBRARY to its path, put it next to the "
        "package, build it in the source tree, or install it where the system loader looks")


lib, library_path = _load()

_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_str = ctypes.c_char_p
_buf = ctypes.c_char_p  # caller buffers are passed as ctypes.create_string_buffer
_pi32 = ctypes.POINTER(ctypes.c_int32)
_pu32 = ctypes.POINTER(ctypes.c_uint32)
_pu8 = ctypes.POINTER(ctypes.c_uint8)

_SIGNATURES = {
    "KELVOR_ErrorCodeToMessage": (_i32, [_i32, _buf, _u32]),
    "KELVOR_GetLastError": (_i32, [_u32, _buf, _u32]),
    "KELVOR_GetCardType": (_i32, [_u32, _u32, _buf]),
    "KELVOR_GetCardSize": (_i32, [_str, _buf]),
    "KELVOR_FindRsrc": (_i32, [ctypes.POINTER(InstrumentListEntry), _pi32]),
    "KELVOR_FindRsrcEx": (_i32, [ctypes.POINTER(InstrumentListEntry), _str, _pi32]),
    "KELVOR_Connect": (_i32, [_str, _pu32]),
    "KELVOR_DisConnect": (_i32, [_u32]),
    "KELVOR_Init": (_i32, [_u32, _i32]),
    "KELVOR_GetControlMode": (_i32, [_u32, _pi32]),
    "KELVOR_SetControlMode": (_i32, [_u32, _i32]),
    "KELVOR_OpenSpecifiedCard": (_i32, [_u32, _i32, _pi32]),
    "KELVOR_OpMatrix": (_i32, [_u32, _i32, _pu32, _u32]),
    "KELVOR_OpSwitch": (_i32, [_u32, _i32, _i32, _i32, _i32, _i32]),
    "KELVOR_Clear": (_i32, [_u32, _i32]),
    "KELVOR_GetPointState": (_i32, [_u32, _pi32, _pu32]),
    "KELVOR_GetRelayPosition": (_i32, [_u32, _i32, _pi32, _pu8]),
    "KELVOR_GetDeviceInfo": (_i32, [_u32, _buf, _buf, _buf, _buf, _u64]),
    "KELVOR_GetHWVersion": (_i32, [_u32, _buf]),
    "KELVOR_GetSWVersion": (_i32, [_u32, _buf, _u64]),
    "KELVOR_GetSN": (_i32, [_u32, _pi32, _u64]),
    "KELVOR_SetSN": (_i32, [_u32, _str, _str]),
    "KELVOR_SetCardSN": (_i32, [_u32, _str, _str, _u32]),
    "KELVOR_GetBaudRate": (_i32, [_u32, _pi32]),
    "KELVOR_SetBaudRate": (_i32, [_u32, _u32]),
    "KELVOR_SetDriverBaudRate": (_i32, [_i32]),
    "KELVOR_GetGPIBAddress": (_i32, [_u32, _pi32]),
    "KELVOR_SetGPIBAddress": (_i32, [_u32, _u32]),
    "KELVOR_GetLANMode": (_i32, [_u32, _pi32]),
    "KELVOR_SetLANMode": (_i32, [_u32, _u32]),
    "KELVOR_SetIPAddress": (_i32, [_u32, _str]),
    "KELVOR_GetCOMMIPAddr": (_i32, [_u32, _buf]),
    "KELVOR_SelfTest": (_i32, [_u32, _i32, _buf, _u32]),
    "KELVOR_SPILoopTestInfo": (_i32, [_u32, _i32, _pi32, _pi32]),
    "KELVOR_BoardInPlaceInfo": (_i32, [_u32, _pi32, _pi32]),
    "KELVOR_GetRelayCount": (_i32, [_u32, _i32, _pi32, _pi32]),
    "KELVOR_ResetAllRelayCount": (_i32, [_u32]),
    "KELVOR_ResetSpecifeidRelayCount": (_i32, [_u32, _i32, _i32]),
    "KELVOR_OnlineUpdate": (_i32, [_u32, _str]),
    # Variadic: only the fixed arguments are declared; the rest are passed as pointers.
    "KELVOR_viQueryf": (_i32, [_u32, _str, _str]),
    "KELVOR_viRead": (_i32, [_u32, _buf, _u32, _pu32]),
    "KELVOR_viWrite": (_i32, [_u32, _buf, _u32, _pu32]),
    "KELVOR_GetLibVersion": (None, [_buf]),
}

#: int32_t (*)(uint64_t sent, uint64_t total, void *user): 0 goes on, non-zero cancels.
ProgressCallback = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_uint64, ctypes.c_uint64,
                                    ctypes.c_void_p)

# Exports that an older library may lack: declared when present.
_OPTIONAL_SIGNATURES = {
    "KELVOR_OnlineUpdateProgress": (_i32, [_u32, _str, ProgressCallback, ctypes.c_void_p]),
}

for _name, (_restype, _argtypes) in _SIGNATURES.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes

for _name, (_restype, _argtypes) in _OPTIONAL_SIGNATURES.items():
    if hasattr(lib, _name):
        _function = getattr(lib, _name)
        _function.restype = _restype
        _function.argtypes = _argtypes
