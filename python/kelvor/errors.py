"""The exception raised for every failed library call."""

import ctypes

from ._native import lib

__all__ = ["KelvorError", "error_message", "INSTRUMENT_ERROR", "RESOURCE_LOCKED"]

#: The status after which the instrument's own error text is kept for KELVOR_GetLastError.
INSTRUMENT_ERROR = -10031

#: VISA's VI_ERROR_RSRC_LOCKED: another program holds the instrument locked beyond the session's
#: time-out, and the operation sent nothing (KELVOR_RESOURCE_LOCKED in kelvor.h).
RESOURCE_LOCKED = -1073807345

_MESSAGE_SIZE = 128  # the longest message has 98 characters


def error_message(code):
    """The library's message for a status code, or a short description when it has none.

    Codes from -10000 to -10032 have a library message; other negative codes are VISA statuses
    passed through unchanged (or -1, which some text models return for an unopened card).
    """
    buffer = ctypes.create_string_buffer(_MESSAGE_SIZE)
    lib.KELVOR_ErrorCodeToMessage(int(code), buffer, _MESSAGE_SIZE)
    text = buffer.value.decode("utf-8", "replace")
    if text:
        return text
    if code == RESOURCE_LOCKED:
        return "the instrument is locked by another program"
    if code < -10032:
        return f"VISA status 0x{code & 0xFFFFFFFF:08X}"
    return f"status {code}"


class KelvorError(Exception):
    """A library call returned a failure status.

    Attributes:
        code: the status (a KELVOR_E_ code, -1, or a VISA status).
        message: the library's message for the code.
        function: the name of the export that failed, e.g. "KELVOR_OpMatrix".
        instrument_text: for code -10031, the instrument's own text of its last error
            (from KELVOR_GetLastError); otherwise None.
        detail: extra text the call produced, e.g. the operator line of a failed self test.
    """

    def __init__(self, code, function=None, instrument_text=None, detail=None):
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
