"""Kelvor relay-matrix instruments from Python, over the libkelvor shared library.

    import kelvor
    for entry in kelvor.find():
        print(entry.resource, entry.model)
    with kelvor.connect("TCPIP0::127.0.0.1::inst5::INSTR") as matrix:
        matrix.init()
        matrix.open_card()
        matrix.op_matrix([(1, 1), (2, 3)])
"""

import ctypes

from ._native import lib, library_path
from .errors import INSTRUMENT_ERROR, RESOURCE_LOCKED, KelvorError, error_message
from .instrument import (DeviceInfo, Instrument, Resource, ResourceManager, connect, find,
                         pattern_from_points, points_from_pattern)
from .models import GEOMETRY, MODEL_CODES, MODEL_NAMES, Geometry

__all__ = ["find", "connect", "ResourceManager", "Instrument", "Resource", "DeviceInfo",
           "KelvorError", "INSTRUMENT_ERROR", "RESOURCE_LOCKED", "error_message", "card_size", "lib_version",
           "set_driver_baud_rate", "pattern_from_points", "points_from_pattern", "Geometry",
           "GEOMETRY", "MODEL_NAMES", "MODEL_CODES", "library_path"]


def card_size(card_name):
    """The size of one board of a card type as "rows*columns" (e.g. "12*10"), or "Unknown"."""
    buffer = ctypes.create_string_buffer(16)
    lib.KELVOR_GetCardSize(card_name.encode(), buffer)
    return buffer.value.decode()


def lib_version():
    """The library's version text, e.g. "1.1.2453"."""
    buffer = ctypes.create_string_buffer(16)
    lib.KELVOR_GetLibVersion(buffer)
    return buffer.value.decode()


def set_driver_baud_rate(rate):
    """The baud rate searches give serial resources (9600, 19200, 38400, 57600 or 115200)."""
    status = lib.KELVOR_SetDriverBaudRate(rate)
    if status < 0:
        raise KelvorError(status, "KELVOR_SetDriverBaudRate")
