"""The exceptions raised for failed library calls, and the messages of status codes."""

from __future__ import annotations

import ctypes
from typing import Optional

from ._native import lib

__all__ = ["KelvorError", "KelvorTimeoutError", "StaleSessionError", "error_message",
           "visa_status_name", "INSTRUMENT_ERROR", "RESOURCE_LOCKED", "VISA_TIMEOUT"]

#: The status after which the instrument's own error text is kept for KELVOR_GetLastError.
INSTRUMENT_ERROR = -10031

#: VISA's VI_ERROR_RSRC_LOCKED: another program holds the instrument locked beyond the session's
#: time-out, and the operation sent nothing (KELVOR_RESOURCE_LOCKED in kelvor.h).
RESOURCE_LOCKED = -1073807345

#: VISA's VI_ERROR_TMO, which the pass-through calls (query, read_raw, write_raw) pass up.
VISA_TIMEOUT = -1073807339

_MESSAGE_SIZE = 128  # the longest message has 98 characters


def _visa(code: int) -> int:
    """A VISA error status (0xBFFFxxxx) as the signed 32-bit value the library returns."""
    return code - (1 << 32)


# The VISA statuses the library can pass up, named as the VISA standard names them.
_VISA_NAMES = {
    _visa(0xBFFF0000): ("VI_ERROR_SYSTEM_ERROR", "unknown system error"),
    _visa(0xBFFF000E): ("VI_ERROR_INV_OBJECT", "the session is not valid"),
    _visa(0xBFFF000F): ("VI_ERROR_RSRC_LOCKED", "the instrument is locked by another program"),
    _visa(0xBFFF0010): ("VI_ERROR_INV_EXPR", "invalid search expression"),
    _visa(0xBFFF0011): ("VI_ERROR_RSRC_NFOUND", "no such resource"),
    _visa(0xBFFF0012): ("VI_ERROR_INV_RSRC_NAME", "invalid resource name"),
    _visa(0xBFFF0015): ("VI_ERROR_TMO", "time-out"),
    _visa(0xBFFF001D): ("VI_ERROR_ATTR_READONLY", "the attribute cannot be changed"),
    _visa(0xBFFF0020): ("VI_ERROR_INV_LOCK_TYPE", "invalid lock type"),
    _visa(0xBFFF003A): ("VI_ERROR_INV_SETUP", "the session is not set up for this operation"),
    _visa(0xBFFF003C): ("VI_ERROR_ALLOC", "insufficient system resources"),
    _visa(0xBFFF003E): ("VI_ERROR_IO", "input/output error"),
    _visa(0xBFFF0078): ("VI_ERROR_INV_PARAMETER", "invalid parameter"),
    _visa(0xBFFF0072): ("VI_ERROR_RSRC_BUSY", "the resource is busy (or not accessible)"),
    _visa(0xBFFF0067): ("VI_ERROR_NSUP_OPER", "operation not supported by this resource"),
    _visa(0xBFFF009C): ("VI_ERROR_SESN_NLOCKED", "the session holds no lock"),
    _visa(0xBFFF009E): ("VI_ERROR_LIBRARY_NFOUND", "the VISA library was not found"),
    _visa(0xBFFF00A6): ("VI_ERROR_CONN_LOST", "the connection to the instrument was lost"),
}


def visa_status_name(code: int) -> Optional[str]:
    """"VI_ERROR_TMO: time-out" for a VISA status the library passes up; None for others."""
    named = _VISA_NAMES.get(int(code))
    return f"{named[0]}: {named[1]}" if named else None


def error_message(code: int) -> str:
    """The message for a status code.

    Codes from -10000 to -10032 have the library's message; VISA statuses passed through
    unchanged are named ("VI_ERROR_TMO: time-out"), or shown in hexadecimal when they are not
    ones the library passes up; anything else is "status N" (-1, which some text models return
    for an unopened card, for one).
    """
    buffer = ctypes.create_string_buffer(_MESSAGE_SIZE)
    lib.KELVOR_ErrorCodeToMessage(int(code), buffer, _MESSAGE_SIZE)
    text = buffer.value.decode("utf-8", "replace")
    if text:
        return text
    named = visa_status_name(code)
    if named:
        return named
    if code < -10032:
        return f"VISA status 0x{code & 0xFFFFFFFF:08X}"
    return f"status {code}"


class KelvorError(Exception):
    """A library call returned a failure status.

    Attributes:
        code: the status (a KELVOR_E_ code, -1, or a VISA status).
        message: the message for the code (error_message()).
        function: the name of the export that failed, e.g. "KELVOR_OpMatrix".
        instrument_text: for code -10031, the instrument's own text of its last error
            (from KELVOR_GetLastError); otherwise None.
        detail: extra text the call produced, e.g. the operator line of a failed self test.
    """

    def __init__(self, code: int, function: Optional[str] = None,
                 instrument_text: Optional[str] = None, detail: Optional[str] = None) -> None:
        self.code = int(code)
        self.message = error_message(self.code)
        self.function = function
        self.instrument_text = instrument_text
        self.detail = detail
        text = f"{self.message} ({self.code})"
        if function:
            text = f"{function}: {text}"
        if instrument_text:
            text += f": {instrument_text}"
        if detail:
            text += f" [{detail.strip()}]"
        super().__init__(text)

    @staticmethod
    def of(code: int, function: Optional[str] = None, instrument_text: Optional[str] = None,
           detail: Optional[str] = None) -> "KelvorError":
        """The exception for a status: KelvorTimeoutError for VISA's time-out, else
        KelvorError."""
        kind = KelvorTimeoutError if int(code) == VISA_TIMEOUT else KelvorError
        return kind(code, function, instrument_text, detail)


class KelvorTimeoutError(KelvorError, TimeoutError):
    """The instrument did not answer within the session's time-out (VISA's VI_ERROR_TMO).

    The library's own operations report a reply that never came as -10001 ("Receive data
    fail"), which also covers a connection lost or a reply cut short: those stay KelvorError.
    """


class StaleSessionError(KelvorError):
    """The Instrument's session belongs to a search made before the last one, and the last
    search did not find its resource again: connect to it anew."""

    def __init__(self, resource: str) -> None:
        super().__init__(-10012, None, None,
                         f"{resource} was not found by the search made since it was connected; "
                         "connect to it again")
