"""Discovery, connection and the Instrument class."""

import ctypes
import os
from collections import namedtuple

from ._native import InstrumentListEntry, MAX_INSTRUMENTS, ProgressCallback, lib
from .errors import INSTRUMENT_ERROR, KelvorError
from .models import GEOMETRY, SCPI_MODELS, SLOT_COUNTS, model_name

__all__ = ["Resource", "DeviceInfo", "Instrument", "ResourceManager", "find", "connect",
           "pattern_from_points", "points_from_pattern"]

#: One instrument a search found: its VISA resource name and its model name ("QL712").
Resource = namedtuple("Resource", "resource model")

#: Who an instrument says it is; every field is text as the instrument gave it.
DeviceInfo = namedtuple("DeviceInfo", "model vendor serial firmware")

_TEXT_SIZE = 256        # device-information texts, the last-error text
_REPLY_SIZE = 1024      # IP address reply, self-test text
_RELAY_STATES = 712     # the most relay positions any model reports
_RELAY_COUNTERS = 712   # KELVOR_MAX_RELAY_COUNTERS
_SPI_VALUES = 21        # the most loop-back results (QL712)
_BOARD_VALUES = 22      # the most board-in-place values (QL712)
_SERIALS_BINARY = 30    # serial numbers a binary model reports
_SERIALS_SCPI = {"QL711": 5, "QL713B": 2, "QL713H": 2}
_HW_SLOT_SIZE = 10
# What init returns before the card is open: no board of card 0, 1, 2 (frame models), -1 (text
# models).
_NO_CARD_YET = (-10007, -10013, -10014, -1)


def _text(buffer):
    return buffer.value.decode("utf-8", "replace")


def _check(status, function, session=None, detail=None):
    """Raise KelvorError for a negative status; the instrument's text is fetched after -10031."""
    if status >= 0:
        return status
    instrument_text = None
    if status == INSTRUMENT_ERROR and session is not None:
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        if lib.KELVOR_GetLastError(session, buffer, _TEXT_SIZE) == 0:
            instrument_text = _text(buffer)
    raise KelvorError(status, function, instrument_text, detail)


# ------------------------------------------------------------------------------------------
# Patterns


def pattern_from_points(points, geometry):
    """Crosspoints given as (row, column) pairs, 1-based, as a pattern int."""
    rows, columns = geometry
    pattern = 0
    for point in points:
        try:
            row, column = point
        except (TypeError, ValueError):
            raise TypeError(f"a crosspoint is a (row, column) pair, not {point!r}") from None
        if not (isinstance(row, int) and isinstance(column, int)):
            raise TypeError(f"row and column must be ints: {point!r}")
        if not 1 <= row <= rows:
            raise ValueError(f"row {row} outside 1..{rows}")
        if not 1 <= column <= columns:
            raise ValueError(f"column {column} outside 1..{columns}")
        pattern |= 1 << ((row - 1) * columns + (column - 1))
    return pattern


def points_from_pattern(pattern, geometry):
    """The (row, column) pairs, 1-based, of the set bits of a pattern int, in crosspoint order."""
    _, columns = geometry
    points = []
    p = 0
    while pattern:
        if pattern & 1:
            points.append((p // columns + 1, p % columns + 1))
        pattern >>= 1
        p += 1
    return points


def _words_of(pattern, word_count):
    words = (ctypes.c_uint32 * max(word_count, 1))()
    for i in range(word_count):
        words[i] = (pattern >> (32 * i)) & 0xFFFFFFFF
    return words


def _int_of(words, count):
    pattern = 0
    for i in range(count):
        pattern |= int(words[i]) << (32 * i)
    return pattern


# ------------------------------------------------------------------------------------------
# Discovery and connection

_last_search = None  # {resource: model} of the last search, None before any


def find(expression=None):
    """Search for instruments and list them as Resource(resource, model) entries.

    Without an expression all four buses are searched ("(GPIB|USB|ASRL|TCPIP)?*INSTR"); else
    the VISA search expression given, e.g. "TCPIP?*INSTR". A search closes the sessions of the
    previous one: Instrument objects connected before it no longer work.
    """
    global _last_search
    entries = (InstrumentListEntry * MAX_INSTRUMENTS)()
    count = ctypes.c_int32(0)
    if expression is None:
        status = lib.KELVOR_FindRsrc(entries, ctypes.byref(count))
        _check(status, "KELVOR_FindRsrc")
    else:
        status = lib.KELVOR_FindRsrcEx(entries, expression.encode(), ctypes.byref(count))
        _check(status, "KELVOR_FindRsrcEx")
    found = [Resource(entries[i].resourceName.decode("utf-8", "replace"),
                      model_name(entries[i].modelCode))
             for i in range(max(0, min(count.value, MAX_INSTRUMENTS)))]
    _last_search = {r.resource: r.model for r in found}
    return found


def _literal(resource):
    """A search expression that names `resource` alone: the characters that mean something in
    an expression escaped, and dead alternatives naming every bus, so that connecting does not
    search every bus again."""
    escaped = "".join("\\" + c if c in "?*[]()|+\\" else c for c in resource)
    return f"({escaped}|GPIB-none|USB-none|ASRL-none|TCPIP-none)"


def connect(resource):
    """Connect to an instrument by its resource name and return an Instrument.

    The model (and with it the card geometry) comes from the last search; when no search has
    listed the resource yet, one over all four buses is made first, and when that does not list
    it either, one for that resource alone (with the built-in VISA a resource need not be
    configured anywhere to be reached by its name).
    """
    if isinstance(resource, Resource):
        resource = resource.resource
    if _last_search is None or resource not in _last_search:
        find()
    if resource not in _last_search:
        find(_literal(resource))
    session = ctypes.c_uint32(0)
    _check(lib.KELVOR_Connect(resource.encode(), ctypes.byref(session)), "KELVOR_Connect")
    return Instrument(session.value, resource, _last_search.get(resource))


class ResourceManager:
    """The search and connection in the style of a VISA resource manager."""

    def find(self, expression=None):
        return find(expression)

    def list_resources(self, expression=None):
        return tuple(r.resource for r in find(expression))

    def connect(self, resource):
        return connect(resource)

    open_resource = connect


# ------------------------------------------------------------------------------------------


class Instrument:
    """One connected instrument. Every method raises KelvorError when the library reports a
    failure; methods taking a card default to card 0 (cards 1 and 2 exist on QL710/QL710B)."""

    def __init__(self, session, resource, model):
        self.session = session
        self.resource = resource
        self.model = model
        self.closed = False

    def __repr__(self):
        return f"<kelvor.Instrument {self.model} {self.resource} session=0x{self.session:X}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disconnect()
        return False

    def disconnect(self):
        """Let go of the instrument; later calls on this object raise ValueError. (The
        library keeps the session open until the next search.)"""
        if not self.closed:
            self.closed = True
            lib.KELVOR_DisConnect(self.session)

    def _session(self):
        if self.closed:
            raise ValueError(f"instrument {self.resource} is disconnected")
        return self.session

    def _call(self, name, *args, detail=None):
        session = self._session()
        status = getattr(lib, name)(session, *args)
        return _check(status, name, session, detail)

    @property
    def geometry(self):
        """Geometry(rows, columns) of card 0 (see kelvor.models)."""
        try:
            return GEOMETRY[self.model]
        except KeyError:
            raise ValueError(f"no crosspoint geometry known for model {self.model!r}") from None

    # -- patterns ----------------------------------------------------------------------------

    def pattern(self, points):
        """A pattern int from an int (returned as is, checked against the card) or from a
        sequence of (row, column) pairs, 1-based."""
        rows, columns = self.geometry
        if isinstance(points, int) and not isinstance(points, bool):
            if points < 0:
                raise ValueError("a pattern is a non-negative int")
            if points >> (rows * columns):
                raise ValueError(f"pattern has bits beyond the {rows * columns} crosspoints")
            return points
        return pattern_from_points(points, self.geometry)

    def points(self, pattern):
        """The (row, column) pairs of a pattern int."""
        return points_from_pattern(pattern, self.geometry)

    def _word_count(self):
        rows, columns = self.geometry
        return (rows * columns + 31) // 32

    # -- initialisation, cards and switching -------------------------------------------------

    def init(self, card=0):
        """Bring the instrument to its start state and open every crosspoint of the card."""
        self._call("KELVOR_Init", card)

    def prepare(self, card=0):
        """Init, open the card, and init again to clear it: the usual start of a session.

        The first init reads what card open needs (the firmware version of QL710/QL710B, the
        control mode of QL711) and, the card not being open yet, ends with "no card"; that
        status is expected here and passed over. Returns the card index opened.
        """
        try:
            self.init(card)
        except KelvorError as error:
            if error.code not in _NO_CARD_YET:
                raise
        opened = self.open_card(card)
        self.init(card)
        return opened

    def open_card(self, card=0):
        """Find the card's boards and learn its geometry; returns the card index opened."""
        opened = ctypes.c_int32(-1)
        self._call("KELVOR_OpenSpecifiedCard", card, ctypes.byref(opened))
        return opened.value

    def op_matrix(self, pattern, card=0):
        """Set the whole crosspoint state of the card: pattern is an int (bit p = crosspoint p)
        or a sequence of (row, column) pairs; every crosspoint not in it is opened."""
        value = self.pattern(pattern)
        count = self._word_count()
        self._call("KELVOR_OpMatrix", card, _words_of(value, count), count)

    def op_switch(self, row, column, state, card=0, kind=0):
        """Close (state true) or open one crosspoint; kind 1 switches auxiliary channel `row`."""
        self._call("KELVOR_OpSwitch", card, kind, row, column, 1 if state else 0)

    def close(self, row, column, card=0):
        """Close one crosspoint (the card's other crosspoints keep their state)."""
        self.op_switch(row, column, True, card)

    def open(self, row, column, card=0):
        """Open one crosspoint."""
        self.op_switch(row, column, False, card)

    def close_channel(self, channel, card=0):
        """Close an auxiliary channel (QL713H: 1 or 2)."""
        self.op_switch(channel, 0, True, card, kind=1)

    def open_channel(self, channel, card=0):
        """Open an auxiliary channel."""
        self.op_switch(channel, 0, False, card, kind=1)

    def clear(self, card=0):
        """Open every crosspoint of the card."""
        self._call("KELVOR_Clear", card)

    def get_point_state(self):
        """The closed crosspoints as a pattern int, read from the instrument (QL713B, QL713H)."""
        count = ctypes.c_int32(0)
        words = (ctypes.c_uint32 * 4)()
        self._call("KELVOR_GetPointState", ctypes.byref(count), words)
        return _int_of(words, min(max(count.value, 0), 4))

    def get_closed_points(self):
        """The closed crosspoints as (row, column) pairs (QL713B, QL713H)."""
        return self.points(self.get_point_state())

    def get_relay_position(self, card=0):
        """The position of every relay of card 0, one int per relay (QL711, QL713B, QL713H).

        The library's count on QL713B/QL713H is one less than the relays reported; this list
        holds all of them.
        """
        count = ctypes.c_int32(0)
        states = (ctypes.c_uint8 * _RELAY_STATES)()
        self._call("KELVOR_GetRelayPosition", card, ctypes.byref(count), states)
        n = count.value + (1 if self.model in ("QL713B", "QL713H") else 0)
        return list(states[:max(0, min(n, _RELAY_STATES))])

    def get_card_type(self, card=0):
        """The card type name, e.g. "Z8140" (open the card first)."""
        name = ctypes.create_string_buffer(16)
        self._call("KELVOR_GetCardType", card, name)
        return _text(name)

    # -- identity ----------------------------------------------------------------------------

    def device_info(self):
        """DeviceInfo(model, vendor, serial, firmware) as texts."""
        texts = [ctypes.create_string_buffer(_TEXT_SIZE) for _ in range(4)]
        self._call("KELVOR_GetDeviceInfo", *texts, _TEXT_SIZE)
        return DeviceInfo(*(_text(t) for t in texts))

    def hw_version(self):
        """Hardware versions: [main board, slot 1, slot 2, ...] as texts."""
        slots = SLOT_COUNTS.get(self.model, 21)
        buffer = ctypes.create_string_buffer(22 * _HW_SLOT_SIZE)
        self._call("KELVOR_GetHWVersion", buffer)
        raw = buffer.raw
        return [raw[i * _HW_SLOT_SIZE:(i + 1) * _HW_SLOT_SIZE].split(b"\0", 1)[0]
                .decode("utf-8", "replace").strip() for i in range(slots + 1)]

    def sw_version(self):
        """The firmware version text."""
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        self._call("KELVOR_GetSWVersion", buffer, _TEXT_SIZE)
        return _text(buffer)

    def get_sn(self, count=None):
        """Serial numbers as ints: [main board, slot 1, ...]; count defaults to what the model
        reports (30 on binary models, 5 on QL711, 2 on QL713B/QL713H)."""
        if count is None:
            count = _SERIALS_SCPI.get(self.model, _SERIALS_BINARY)
        serials = (ctypes.c_int32 * max(count, 1))()
        self._call("KELVOR_GetSN", serials, count)
        return list(serials[:count])

    def set_sn(self, serial, hardware):
        """Write the main board's serial number and hardware number ("23" means 2.3)."""
        self._call("KELVOR_SetSN", str(serial).encode(), str(hardware).encode())

    def set_card_sn(self, serial, hardware, slot):
        """Write a card slot's serial number and hardware number."""
        self._call("KELVOR_SetCardSN", str(serial).encode(), str(hardware).encode(), slot)

    # -- communication settings --------------------------------------------------------------

    def _get_int(self, name):
        value = ctypes.c_int32(0)
        self._call(name, ctypes.byref(value))
        return value.value

    def get_control_mode(self):
        return self._get_int("KELVOR_GetControlMode")

    def set_control_mode(self, mode):
        self._call("KELVOR_SetControlMode", mode)

    def get_baud_rate(self):
        return self._get_int("KELVOR_GetBaudRate")

    def set_baud_rate(self, rate):
        self._call("KELVOR_SetBaudRate", rate)

    def get_gpib_address(self):
        return self._get_int("KELVOR_GetGPIBAddress")

    def set_gpib_address(self, address):
        self._call("KELVOR_SetGPIBAddress", address)

    def get_lan_mode(self):
        """0 manual IP, 1 automatic IP."""
        return self._get_int("KELVOR_GetLANMode")

    def set_lan_mode(self, mode):
        self._call("KELVOR_SetLANMode", mode)

    def set_ip_address(self, address):
        self._call("KELVOR_SetIPAddress", address.encode())

    def get_ip_address(self):
        """The instrument's IP address text, without the line end it is sent with."""
        reply = ctypes.create_string_buffer(_REPLY_SIZE)
        self._call("KELVOR_GetCOMMIPAddr", reply)
        return _text(reply).strip()

    # -- diagnostics -------------------------------------------------------------------------

    def self_test(self, kind=0):
        """Run the card's loop-back self test and return its line of text; a failure raises
        KelvorError with that text as `detail`."""
        text = ctypes.create_string_buffer(_REPLY_SIZE)
        session = self._session()
        status = lib.KELVOR_SelfTest(session, kind, text, _REPLY_SIZE)
        _check(status, "KELVOR_SelfTest", session, detail=_text(text) or None)
        return _text(text)

    def spi_loop_test_info(self, kind=0):
        """The loop-back result of every position of the card (1 or 15 = good)."""
        values = (ctypes.c_int32 * _SPI_VALUES)()
        positions = ctypes.c_int32(0)
        self._call("KELVOR_SPILoopTestInfo", kind, values, ctypes.byref(positions))
        return list(values[:max(0, min(positions.value, _SPI_VALUES))])

    def board_in_place_info(self):
        """Per slot whether a board is fitted (1) or not (0). Binary models report slot 0 to
        slot count inclusive, QL711 its 4 slots, QL713B/QL713H one value."""
        values = (ctypes.c_int32 * _BOARD_VALUES)()
        slots = ctypes.c_int32(0)
        self._call("KELVOR_BoardInPlaceInfo", values, ctypes.byref(slots))
        n = slots.value if self.model in SCPI_MODELS else slots.value + 1
        return list(values[:max(0, min(n, _BOARD_VALUES))])

    def get_relay_count(self):
        """The relay life counters (QL711, QL713B, QL713H), one per relay."""
        count = ctypes.c_int32(0)
        values = (ctypes.c_int32 * _RELAY_COUNTERS)()
        self._call("KELVOR_GetRelayCount", 0, ctypes.byref(count), values)
        # QL713B/QL713H report one less than the counters stored.
        n = count.value + (0 if self.model == "QL711" else 1)
        return list(values[:max(0, min(n, _RELAY_COUNTERS))])

    def reset_all_relay_counts(self):
        self._call("KELVOR_ResetAllRelayCount")

    def reset_relay_count(self, relay, slot=1):
        """Reset one relay's life counter (slot counts on QL711 only)."""
        self._call("KELVOR_ResetSpecifeidRelayCount", slot, relay)

    def online_update(self, path, progress=None):
        """Load a firmware image file into the instrument's controller.

        progress, when given, is called as progress(sent, total) in bytes after every block the
        instrument acknowledged; returning False cancels the update before its next block (the
        call then raises KelvorError -10009, as for a refused block, and the instrument holds a
        partial image). An exception raised by progress cancels too, and is raised again here.
        """
        if progress is None:
            self._call("KELVOR_OnlineUpdate", os.fsencode(path))
            return
        if not hasattr(lib, "KELVOR_OnlineUpdateProgress"):
            raise NotImplementedError(
                "this libkelvor has no KELVOR_OnlineUpdateProgress: update without progress")
        raised = []

        def report(sent, total, _user):
            try:
                return 1 if progress(sent, total) is False else 0
            except BaseException as error:  # handed back to the caller below
                raised.append(error)
                return 1

        callback = ProgressCallback(report)  # kept alive for the whole call
        session = self._session()
        status = lib.KELVOR_OnlineUpdateProgress(session, os.fsencode(path), callback, None)
        if raised:
            raise raised[0]
        _check(status, "KELVOR_OnlineUpdateProgress", session)

    # -- pass-through ------------------------------------------------------------------------

    def write_raw(self, data):
        """Write bytes as they are; returns the count written."""
        data = bytes(data)
        written = ctypes.c_uint32(0)
        self._call("KELVOR_viWrite", data, len(data), ctypes.byref(written))
        return written.value

    def read_raw(self, size=4096):
        """Read up to `size` bytes as the instrument sends them."""
        buffer = ctypes.create_string_buffer(size)
        got = ctypes.c_uint32(0)
        self._call("KELVOR_viRead", buffer, size, ctypes.byref(got))
        return buffer.raw[:got.value]

    def write(self, text):
        """Write a text command (add its line end yourself)."""
        return self.write_raw(text.encode())

    def query(self, text, size=4096):
        """Write a text command and read one reply line through the formatted I/O; the reply
        comes back without its line end."""
        session = self._session()
        buffer = ctypes.create_string_buffer(size)
        capacity = ctypes.c_uint32(size - 1)
        status = lib.KELVOR_viQueryf(session, b"%s", b"%#t", ctypes.c_char_p(text.encode()),
                                     ctypes.byref(capacity), buffer)
        _check(status, "KELVOR_viQueryf", session)
        reply = buffer.raw[:min(capacity.value, size - 1)].decode("utf-8", "replace")
        return reply.rstrip("\r\n")

    def last_error(self):
        """The instrument's text of its last error, once (then "MCU no error")."""
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        self._call("KELVOR_GetLastError", buffer, _TEXT_SIZE)
        return _text(buffer)
