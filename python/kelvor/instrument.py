"""Discovery, connection and the Instrument class."""

from __future__ import annotations

import ctypes
import os
import signal
import stat
import threading
import warnings
from typing import Callable, Iterable, List, NamedTuple, Optional, Sequence, Set, Tuple, Union

from ._native import InstrumentListEntry, MAX_INSTRUMENTS, ProgressCallback, lib
from .errors import INSTRUMENT_ERROR, KelvorError, StaleSessionError
from .models import GEOMETRY, MODEL_NAMES, SCPI_MODELS, SLOT_COUNTS, Geometry, model_name

__all__ = ["Resource", "DeviceInfo", "Instrument", "ResourceManager", "find", "connect",
           "pattern_from_points", "points_from_pattern", "Point", "Pattern"]

#: A crosspoint: (row, column), both 1-based.
Point = Tuple[int, int]
#: A crosspoint state: an int (bit p = crosspoint p) or the closed crosspoints.
Pattern = Union[int, Iterable[Point]]
#: progress(sent, total) in bytes; returning False cancels.
Progress = Callable[[int, int], Optional[bool]]


class Resource(NamedTuple):
    """One instrument a search found: its VISA resource name and its model name ("QL712")."""

    resource: str
    model: str


class DeviceInfo(NamedTuple):
    """Who an instrument says it is: model name ("QL713B"), vendor, serial and firmware texts."""

    model: str
    vendor: str
    serial: str
    firmware: str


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


def _text(buffer: ctypes.Array) -> str:
    return buffer.value.decode("utf-8", "replace")


def _check(status: int, function: str, session: Optional[int] = None,
           detail: Optional[str] = None) -> int:
    """Raise KelvorError for a negative status; the instrument's text is fetched after -10031."""
    if status >= 0:
        return status
    instrument_text = None
    if status == INSTRUMENT_ERROR and session is not None:
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        if lib.KELVOR_GetLastError(session, buffer, _TEXT_SIZE) == 0:
            instrument_text = _text(buffer)
    raise KelvorError.of(status, function, instrument_text, detail)


# ------------------------------------------------------------------------------------------
# Patterns


def pattern_from_points(points: Iterable[Point], geometry: Tuple[int, int]) -> int:
    """Crosspoints given as (row, column) pairs, 1-based, as a pattern int. A point outside
    the card raises ValueError naming the allowed range."""
    rows, columns = geometry
    pattern = 0
    for point in points:
        try:
            row, column = point
        except (TypeError, ValueError):
            raise TypeError(f"a crosspoint is a (row, column) pair, not {point!r}") from None
        _check_point(row, column, geometry)
        pattern |= 1 << ((row - 1) * columns + (column - 1))
    return pattern


def _check_point(row: int, column: int, geometry: Tuple[int, int]) -> None:
    rows, columns = geometry
    if not (isinstance(row, int) and isinstance(column, int)) or isinstance(row, bool) \
            or isinstance(column, bool):
        raise TypeError(f"row and column must be ints: ({row!r}, {column!r})")
    if not 1 <= row <= rows:
        raise ValueError(f"row {row} outside 1..{rows}")
    if not 1 <= column <= columns:
        raise ValueError(f"column {column} outside 1..{columns}")


def points_from_pattern(pattern: int, geometry: Tuple[int, int]) -> List[Point]:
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


def _words_of(pattern: int, word_count: int) -> ctypes.Array:
    words = (ctypes.c_uint32 * max(word_count, 1))()
    for i in range(word_count):
        words[i] = (pattern >> (32 * i)) & 0xFFFFFFFF
    return words


def _int_of(words: ctypes.Array, count: int) -> int:
    pattern = 0
    for i in range(count):
        pattern |= int(words[i]) << (32 * i)
    return pattern


# ------------------------------------------------------------------------------------------
# Discovery and connection

_last_search: Optional[dict] = None  # {resource: model} of the last search, None before any
_search_count = 0  # searches made so far: an Instrument knows the one its session belongs to
_search_lock = threading.RLock()


def find(expression: Optional[str] = None) -> List[Resource]:
    """Search for instruments and list them as Resource(resource, model) entries.

    Without an expression all four buses are searched ("(GPIB|USB|ASRL|TCPIP)?*INSTR"); else
    the VISA search expression given, e.g. "TCPIP?*INSTR". A search closes the library's
    sessions of the previous one; Instrument objects connected before it re-connect by
    themselves at their next call when this search found their resource again, and raise
    StaleSessionError when it did not.
    """
    global _last_search, _search_count
    entries = (InstrumentListEntry * MAX_INSTRUMENTS)()
    count = ctypes.c_int32(0)
    with _search_lock:
        if expression is None:
            status = lib.KELVOR_FindRsrc(entries, ctypes.byref(count))
            function = "KELVOR_FindRsrc"
        else:
            status = lib.KELVOR_FindRsrcEx(entries, expression.encode(), ctypes.byref(count))
            function = "KELVOR_FindRsrcEx"
        _search_count += 1  # the sessions of the previous search are gone
        _check(status, function)
        found = [Resource(entries[i].resourceName.decode("utf-8", "replace"),
                          model_name(entries[i].modelCode))
                 for i in range(max(0, min(count.value, MAX_INSTRUMENTS)))]
        _last_search = {r.resource: r.model for r in found}
    return found


def _literal(resource: str) -> str:
    """A search expression that names `resource` alone: the characters that mean something in
    an expression escaped, and dead alternatives naming every bus, so that connecting does not
    search every bus again."""
    escaped = "".join("\\" + c if c in "?*[]()|+\\" else c for c in resource)
    return f"({escaped}|GPIB-none|USB-none|ASRL-none|TCPIP-none)"


def _session_of(resource: str) -> int:
    """KELVOR_Connect on a resource the last search listed (searching for it when it did not)."""
    with _search_lock:
        if _last_search is None or resource not in _last_search:
            find()
        if resource not in (_last_search or {}):
            find(_literal(resource))
        session = ctypes.c_uint32(0)
        _check(lib.KELVOR_Connect(resource.encode(), ctypes.byref(session)), "KELVOR_Connect")
        return session.value


def connect(resource: Union[str, Resource]) -> "Instrument":
    """Connect to an instrument by its resource name and return an Instrument.

    The model (and with it the card geometry) comes from the last search. When that search
    listed the resource, no new search is made; when no search has listed it yet, one over all
    four buses is made first, and when that does not list it either, one for that resource
    alone (with the built-in VISA a resource need not be configured anywhere to be reached by
    its name).
    """
    if isinstance(resource, Resource):
        resource = resource.resource
    with _search_lock:
        session = _session_of(resource)
        model = (_last_search or {}).get(resource)
        return Instrument(session, resource, model, _search_count)


class ResourceManager:
    """The search and connection in the style of a VISA resource manager."""

    def find(self, expression: Optional[str] = None) -> List[Resource]:
        """As kelvor.find()."""
        return find(expression)

    def list_resources(self, expression: Optional[str] = None) -> Tuple[str, ...]:
        """The resource names a search finds, as pyvisa's list_resources gives them."""
        return tuple(r.resource for r in find(expression))

    def connect(self, resource: Union[str, Resource]) -> "Instrument":
        """As kelvor.connect()."""
        return connect(resource)

    open_resource = connect


# ------------------------------------------------------------------------------------------


class _Interrupts:
    """While an update runs in the main thread, Ctrl-C (SIGINT) is noted instead of raised, so
    that the update is cancelled between blocks and KeyboardInterrupt is raised after it."""

    def __init__(self) -> None:
        self.pending = False
        self._previous = None
        self._active = threading.current_thread() is threading.main_thread()

    def __enter__(self) -> "_Interrupts":
        if self._active:
            self._previous = signal.signal(signal.SIGINT, self._note)
        return self

    def _note(self, _signum, _frame) -> None:
        self.pending = True

    def __exit__(self, *exc) -> bool:
        if self._active:
            signal.signal(signal.SIGINT, self._previous)
        return False


class Instrument:
    """One connected instrument, as pyvisa's resources are used: `close()` ends the session
    (the context manager calls it), crosspoints are `connect(row, column)` /
    `disconnect(row, column)` / `disconnect_all()`.

    Every method raises KelvorError when the library reports a failure (KelvorTimeoutError, a
    TimeoutError, for VISA's time-out); ValueError for arguments outside what the instrument
    has, with the range. Methods taking a card default to card 0 (cards 1 and 2 exist on
    QL710/QL710B). One Instrument may be used from several threads: the library runs the
    operations on one instrument one after the other.
    """

    def __init__(self, session: int, resource: str, model: Optional[str],
                 search: Optional[int] = None) -> None:
        self.session = session
        self.resource = resource
        self.model = model
        self.closed = False
        self._search = _search_count if search is None else search
        self._opened_cards: Set[int] = set()
        # The crosspoints of card 0 this object last set (None: not known yet). connect() and
        # disconnect() change this set and send it whole, so that a crosspoint opened by
        # disconnect_all() or set by op_matrix() stays as it was (the library's single-
        # crosspoint call re-sends a pattern of its own, which neither of those updates).
        self._closed: Optional[int] = None

    def __repr__(self) -> str:
        return f"<kelvor.Instrument {self.model} {self.resource} session=0x{self.session:X}>"

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc) -> bool:
        self.close()
        return False

    def close(self, *crosspoint: int, card: int = 0) -> None:
        """End the session; later calls on this object raise ValueError. (The library keeps
        its session open until the next search.)

        close(row, column) closing a crosspoint is the old spelling of connect(row, column):
        it still works, with a DeprecationWarning.
        """
        if crosspoint:
            warnings.warn("Instrument.close(row, column) closes a crosspoint: use "
                          "connect(row, column); close() ends the session", DeprecationWarning,
                          stacklevel=2)
            self.connect(*crosspoint, card=card)
            return
        if not self.closed:
            self.closed = True
            if self._search == _search_count:
                lib.KELVOR_DisConnect(self.session)

    def _session(self) -> int:
        if self.closed:
            raise ValueError(f"instrument {self.resource} is closed")
        if self._search != _search_count:
            self._rebind()
        return self.session

    def _rebind(self) -> None:
        """The session belongs to an earlier search: take the session the last search opened
        for the same resource, and open again the cards this object had opened (the library
        forgets them with the search)."""
        with _search_lock:
            if self._search == _search_count:
                return
            if _last_search is None or self.resource not in _last_search:
                raise StaleSessionError(self.resource)
            session = ctypes.c_uint32(0)
            _check(lib.KELVOR_Connect(self.resource.encode(), ctypes.byref(session)),
                   "KELVOR_Connect")
            self.session = session.value
            self._search = _search_count
        for card in sorted(self._opened_cards):
            opened = ctypes.c_int32(-1)
            _check(lib.KELVOR_OpenSpecifiedCard(self.session, card, ctypes.byref(opened)),
                   "KELVOR_OpenSpecifiedCard", self.session)

    def _call(self, name: str, *args, detail: Optional[str] = None) -> int:
        session = self._session()
        status = getattr(lib, name)(session, *args)
        return _check(status, name, session, detail)

    @property
    def geometry(self) -> Geometry:
        """Geometry(rows, columns) of card 0 (see kelvor.models)."""
        try:
            return GEOMETRY[self.model]
        except KeyError:
            raise ValueError(f"no crosspoint geometry known for model {self.model!r}") from None

    # -- patterns ----------------------------------------------------------------------------

    def pattern(self, points: Pattern) -> int:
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

    def points(self, pattern: int) -> List[Point]:
        """The (row, column) pairs of a pattern int."""
        return points_from_pattern(pattern, self.geometry)

    def _word_count(self) -> int:
        rows, columns = self.geometry
        return (rows * columns + 31) // 32

    # -- initialisation, cards and switching -------------------------------------------------

    def init(self, card: int = 0) -> None:
        """Bring the instrument to its start state and open every crosspoint of the card."""
        self._call("KELVOR_Init", card)
        if card == 0:
            self._closed = 0

    def prepare(self, card: int = 0) -> int:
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

    def open_card(self, card: int = 0) -> int:
        """Find the card's boards and learn its geometry; returns the card index opened."""
        opened = ctypes.c_int32(-1)
        self._call("KELVOR_OpenSpecifiedCard", card, ctypes.byref(opened))
        self._opened_cards.add(card)
        return opened.value

    def op_matrix(self, pattern: Pattern, card: int = 0) -> None:
        """Set the whole crosspoint state of the card: pattern is an int (bit p = crosspoint p)
        or a sequence of (row, column) pairs; every crosspoint not in it is opened."""
        value = self.pattern(pattern)
        count = self._word_count()
        if card == 0:
            self._closed = None  # unknown should the call fail half-way
        self._call("KELVOR_OpMatrix", card, _words_of(value, count), count)
        if card == 0:
            self._closed = value

    def op_switch(self, row: int, column: int, state: bool, card: int = 0, kind: int = 0) -> None:
        """Close (state true) or open one crosspoint; kind 1 switches auxiliary channel `row`."""
        if kind == 0 and card == 0 and self.model in GEOMETRY:
            _check_point(row, column, self.geometry)
        self._call("KELVOR_OpSwitch", card, kind, row, column, 1 if state else 0)

    def _switch_one(self, row: int, column: int, state: bool, card: int) -> None:
        if card != 0 or self._closed is None or self.model not in GEOMETRY:
            self.op_switch(row, column, state, card)
            return
        _check_point(row, column, self.geometry)
        bit = 1 << ((row - 1) * self.geometry.columns + (column - 1))
        self.op_matrix(self._closed | bit if state else self._closed & ~bit)

    def connect(self, row: int, column: int, card: int = 0) -> None:
        """Close one crosspoint; the card's other crosspoints keep their state (those this
        object set since init(), prepare(), op_matrix() or disconnect_all())."""
        self._switch_one(row, column, True, card)

    def disconnect(self, row: int, column: int, card: int = 0) -> None:
        """Open one crosspoint; the others keep their state."""
        self._switch_one(row, column, False, card)

    def disconnect_all(self, card: int = 0) -> None:
        """Open every crosspoint of the card."""
        self._call("KELVOR_Clear", card)
        if card == 0:
            self._closed = 0

    def open(self, row: int, column: int, card: int = 0) -> None:
        """Old spelling of disconnect(row, column); warns DeprecationWarning."""
        warnings.warn("Instrument.open(row, column) is disconnect(row, column)",
                      DeprecationWarning, stacklevel=2)
        self.disconnect(row, column, card)

    def close_channel(self, channel: int, card: int = 0) -> None:
        """Close an auxiliary channel (QL713H: 1 or 2)."""
        self.op_switch(channel, 0, True, card, kind=1)

    def open_channel(self, channel: int, card: int = 0) -> None:
        """Open an auxiliary channel."""
        self.op_switch(channel, 0, False, card, kind=1)

    def clear(self, card: int = 0) -> None:
        """Open every crosspoint of the card (as disconnect_all)."""
        self.disconnect_all(card)

    def get_point_state(self) -> int:
        """The closed crosspoints as a pattern int, read from the instrument (QL713B, QL713H)."""
        count = ctypes.c_int32(0)
        words = (ctypes.c_uint32 * 4)()
        self._call("KELVOR_GetPointState", ctypes.byref(count), words)
        return _int_of(words, min(max(count.value, 0), 4))

    def get_closed_points(self) -> List[Point]:
        """The closed crosspoints as (row, column) pairs (QL713B, QL713H)."""
        return self.points(self.get_point_state())

    def get_relay_position(self, card: int = 0) -> List[int]:
        """The position of every relay of card 0, one int per relay (QL711, QL713B, QL713H).

        The library's count on QL713B/QL713H is one less than the relays reported; this list
        holds all of them.
        """
        count = ctypes.c_int32(0)
        states = (ctypes.c_uint8 * _RELAY_STATES)()
        self._call("KELVOR_GetRelayPosition", card, ctypes.byref(count), states)
        n = count.value + (1 if self.model in ("QL713B", "QL713H") else 0)
        return list(states[:max(0, min(n, _RELAY_STATES))])

    def get_card_type(self, card: int = 0) -> str:
        """The card type name, e.g. "Z8140" (open the card first)."""
        name = ctypes.create_string_buffer(16)
        self._call("KELVOR_GetCardType", card, name)
        return _text(name)

    # -- identity ----------------------------------------------------------------------------

    def device_info(self) -> DeviceInfo:
        """DeviceInfo(model, vendor, serial, firmware): the model by name ("QL713B", where the
        instrument reports its model code), the others as texts without line ends."""
        texts = [ctypes.create_string_buffer(_TEXT_SIZE) for _ in range(4)]
        self._call("KELVOR_GetDeviceInfo", *texts, _TEXT_SIZE)
        model, vendor, serial, firmware = (_text(t).strip() for t in texts)
        try:
            model = MODEL_NAMES.get(int(model, 16), model)
        except ValueError:
            pass  # already a name
        return DeviceInfo(model, vendor, serial, firmware)

    def hw_version(self) -> List[str]:
        """Hardware versions: [main board, slot 1, slot 2, ...] as texts."""
        slots = SLOT_COUNTS.get(self.model, 21)
        buffer = ctypes.create_string_buffer(22 * _HW_SLOT_SIZE)
        self._call("KELVOR_GetHWVersion", buffer)
        raw = buffer.raw
        return [raw[i * _HW_SLOT_SIZE:(i + 1) * _HW_SLOT_SIZE].split(b"\0", 1)[0]
                .decode("utf-8", "replace").strip() for i in range(slots + 1)]

    def sw_version(self) -> str:
        """The firmware version text."""
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        self._call("KELVOR_GetSWVersion", buffer, _TEXT_SIZE)
        return _text(buffer).strip()

    def get_sn(self, count: Optional[int] = None) -> List[int]:
        """Serial numbers as ints: [main board, slot 1, ...]; count defaults to what the model
        reports (30 on binary models, 5 on QL711, 2 on QL713B/QL713H)."""
        if count is None:
            count = _SERIALS_SCPI.get(self.model, _SERIALS_BINARY)
        serials = (ctypes.c_int32 * max(count, 1))()
        self._call("KELVOR_GetSN", serials, count)
        return list(serials[:count])

    def set_sn(self, serial: Union[int, str], hardware: Union[int, str]) -> None:
        """Write the main board's serial number and hardware number ("23" means 2.3)."""
        self._call("KELVOR_SetSN", str(serial).encode(), str(hardware).encode())

    def set_card_sn(self, serial: Union[int, str], hardware: Union[int, str], slot: int) -> None:
        """Write a card slot's serial number and hardware number."""
        self._call("KELVOR_SetCardSN", str(serial).encode(), str(hardware).encode(), slot)

    # -- communication settings --------------------------------------------------------------

    def _get_int(self, name: str) -> int:
        value = ctypes.c_int32(0)
        self._call(name, ctypes.byref(value))
        return value.value

    def get_control_mode(self) -> int:
        """QL711: 0 local, 1 remote."""
        return self._get_int("KELVOR_GetControlMode")

    def set_control_mode(self, mode: int) -> None:
        """QL711: 0 local, 1 remote (the same mode again raises KelvorError -10025)."""
        self._call("KELVOR_SetControlMode", mode)

    def get_baud_rate(self) -> int:
        """QL711: the serial line's baud rate."""
        return self._get_int("KELVOR_GetBaudRate")

    def set_baud_rate(self, rate: int) -> None:
        """QL711: 9600, 19200, 38400, 57600 or 115200."""
        self._call("KELVOR_SetBaudRate", rate)

    def get_gpib_address(self) -> int:
        """The instrument's GPIB address (1..30)."""
        return self._get_int("KELVOR_GetGPIBAddress")

    def set_gpib_address(self, address: int) -> None:
        """Set the GPIB address (1..30)."""
        self._call("KELVOR_SetGPIBAddress", address)

    def get_lan_mode(self) -> int:
        """0 manual IP, 1 automatic IP."""
        return self._get_int("KELVOR_GetLANMode")

    def set_lan_mode(self, mode: int) -> None:
        """0 manual IP, 1 automatic IP."""
        self._call("KELVOR_SetLANMode", mode)

    def set_ip_address(self, address: str) -> None:
        """Set the instrument's IP address ("192.168.1.20")."""
        self._call("KELVOR_SetIPAddress", address.encode())

    def get_ip_address(self) -> str:
        """The instrument's IP address text, without the line end it is sent with."""
        reply = ctypes.create_string_buffer(_REPLY_SIZE)
        self._call("KELVOR_GetCOMMIPAddr", reply)
        return _text(reply).strip()

    # -- diagnostics -------------------------------------------------------------------------

    def self_test(self, kind: int = 0) -> str:
        """Run the card's loop-back self test and return its line of text (without its line
        end); a failure raises KelvorError with that text as `detail`."""
        text = ctypes.create_string_buffer(_REPLY_SIZE)
        session = self._session()
        status = lib.KELVOR_SelfTest(session, kind, text, _REPLY_SIZE)
        _check(status, "KELVOR_SelfTest", session, detail=_text(text).strip() or None)
        return _text(text).strip()

    def spi_loop_test_info(self, kind: int = 0) -> List[int]:
        """The loop-back result of every position of the card (1 or 15 = good)."""
        values = (ctypes.c_int32 * _SPI_VALUES)()
        positions = ctypes.c_int32(0)
        self._call("KELVOR_SPILoopTestInfo", kind, values, ctypes.byref(positions))
        return list(values[:max(0, min(positions.value, _SPI_VALUES))])

    def board_in_place_info(self) -> List[int]:
        """Per slot whether a board is fitted (1) or not (0). Binary models report slot 0 to
        slot count inclusive, QL711 its 4 slots, QL713B/QL713H one value."""
        values = (ctypes.c_int32 * _BOARD_VALUES)()
        slots = ctypes.c_int32(0)
        self._call("KELVOR_BoardInPlaceInfo", values, ctypes.byref(slots))
        n = slots.value if self.model in SCPI_MODELS else slots.value + 1
        return list(values[:max(0, min(n, _BOARD_VALUES))])

    def get_relay_count(self) -> List[int]:
        """The relay life counters (QL711, QL713B, QL713H), one per relay."""
        count = ctypes.c_int32(0)
        values = (ctypes.c_int32 * _RELAY_COUNTERS)()
        self._call("KELVOR_GetRelayCount", 0, ctypes.byref(count), values)
        # QL713B/QL713H report one less than the counters stored.
        n = count.value + (0 if self.model == "QL711" else 1)
        return list(values[:max(0, min(n, _RELAY_COUNTERS))])

    def reset_all_relay_counts(self) -> None:
        """Reset every relay life counter."""
        self._call("KELVOR_ResetAllRelayCount")

    def reset_relay_count(self, relay: int, slot: int = 1) -> None:
        """Reset one relay's life counter (slot counts on QL711 only)."""
        self._call("KELVOR_ResetSpecifeidRelayCount", slot, relay)

    def online_update(self, path: Union[str, os.PathLike], progress: Optional[Progress] = None
                      ) -> None:
        """Load a firmware image file into the instrument's controller.

        The image must be a regular, non-empty file: a missing one raises FileNotFoundError, a
        directory IsADirectoryError, an empty one ValueError, before anything is sent.

        progress, when given, is called as progress(sent, total) in bytes after every block the
        instrument acknowledged; returning False cancels the update before its next block (the
        call then raises KelvorError -10009, as for a refused block, and the instrument holds a
        partial image). An exception raised by progress cancels too, and is raised again here.
        Ctrl-C (in the main thread) cancels between blocks and raises KeyboardInterrupt after
        the call.
        """
        info = os.stat(path)  # FileNotFoundError as Python gives it
        if stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(f"firmware image {os.fspath(path)!r} is a directory")
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"firmware image {os.fspath(path)!r} is not a regular file")
        if info.st_size == 0:
            raise ValueError(f"firmware image {os.fspath(path)!r} is empty")
        if not hasattr(lib, "KELVOR_OnlineUpdateProgress"):
            if progress is not None:
                raise NotImplementedError(
                    "this libkelvor has no KELVOR_OnlineUpdateProgress: update without progress")
            self._call("KELVOR_OnlineUpdate", os.fsencode(path))
            return
        raised: List[BaseException] = []
        with _Interrupts() as interrupts:

            def report(sent: int, total: int, _user) -> int:
                try:
                    if interrupts.pending:
                        return 1
                    if progress is not None and progress(sent, total) is False:
                        return 1
                    return 0
                except BaseException as error:  # handed back to the caller below
                    raised.append(error)
                    return 1

            callback = ProgressCallback(report)  # kept alive for the whole call
            session = self._session()
            status = lib.KELVOR_OnlineUpdateProgress(session, os.fsencode(path), callback, None)
        if raised:
            raise raised[0]
        if interrupts.pending:
            raise KeyboardInterrupt
        _check(status, "KELVOR_OnlineUpdateProgress", session)

    # -- pass-through ------------------------------------------------------------------------

    def write_raw(self, data: bytes) -> int:
        """Write bytes as they are; returns the count written."""
        data = bytes(data)
        written = ctypes.c_uint32(0)
        self._call("KELVOR_viWrite", data, len(data), ctypes.byref(written))
        return written.value

    def read_raw(self, size: int = 4096) -> bytes:
        """Read up to `size` bytes as the instrument sends them."""
        buffer = ctypes.create_string_buffer(size)
        got = ctypes.c_uint32(0)
        self._call("KELVOR_viRead", buffer, size, ctypes.byref(got))
        return buffer.raw[:got.value]

    def write(self, text: str) -> int:
        """Write a text command (add its line end yourself)."""
        return self.write_raw(text.encode())

    def query(self, text: str, size: int = 4096) -> str:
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

    def last_error(self) -> str:
        """The instrument's text of its last error, once (then "MCU no error")."""
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        self._call("KELVOR_GetLastError", buffer, _TEXT_SIZE)
        return _text(buffer)
