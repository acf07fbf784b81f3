"""Kelvor relay-matrix instruments from Python, over the libkelvor shared library.

    import kelvor
    for entry in kelvor.find():
        print(entry.resource, entry.model)
    with kelvor.connect("TCPIP0::127.0.0.1::inst5::INSTR") as matrix:
        matrix.prepare()
        matrix.connect(1, 1)
        matrix.op_matrix([(1, 1), (2, 3)])
        matrix.disconnect_all()
"""

from __future__ import annotations

import ctypes

from ._native import lib, library_path
from .errors import (INSTRUMENT_ERROR, RESOURCE_LOCKED, VISA_TIMEOUT, KelvorError,
                     KelvorTimeoutError, StaleSessionError, error_message, visa_status_name)
from .instrument import (DeviceInfo, Instrument, Pattern, Point, Resource, ResourceManager,
                         connect, find, pattern_from_points, points_from_pattern)
from .models import GEOMETRY, MODEL_CODES, MODEL_NAMES, Geometry

#: The version of this package (that of the library it was made with).
__version__ = "1.1.2453"

__all__ = ["find", "connect", "ResourceManager", "Instrument", "Resource", "DeviceInfo",
           "Point", "Pattern", "KelvorError", "KelvorTimeoutError", "StaleSessionError",
           "INSTRUMENT_ERROR", "RESOURCE_LOCKED", "VISA_TIMEOUT", "error_message",
           "visa_status_name", "card_size", "lib_version", "set_driver_baud_rate",
           "pattern_from_points", "points_from_pattern", "Geometry", "GEOMETRY", "MODEL_NAMES",
           "MODEL_CODES", "library_path", "__version__"]


def card_size(card_name: str) -> str:
    """The size of one board of a card type as "rows*columns" (e.g. "12*10"), or "Unknown"."""
    buffer = ctypes.create_string_buffer(16)
    lib.KELVOR_GetCardSize(card_name.encode(), buffer)
    return buffer.value.decode()


def lib_version() -> str:
    """The library's version text, e.g. "1.1.2453"."""
    buffer = ctypes.create_string_buffer(16)
    lib.KELVOR_GetLibVersion(buffer)
    return buffer.value.decode()


def set_driver_baud_rate(rate: int) -> None:
    """The baud rate searches give serial resources (9600, 19200, 38400, 57600 or 115200)."""
    status = lib.KELVOR_SetDriverBaudRate(rate)
    if status < 0:
        raise KelvorError(status, "KELVOR_SetDriverBaudRate")
