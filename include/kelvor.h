/**
 * @file kelvor.h
 * @brief Kelvor: driver library for QL71x relay-matrix and switching instruments.
 *
 * Every operation is a plain C function whose name begins with KELVOR_. Operations on an
 * instrument take the VISA session number that discovery opened as their first argument and
 * return a signed 32-bit status: 0 (or, where stated, a positive count) on success, a negative
 * code from the KELVOR_E_ table below on failure. A few exports hand back VISA's own statuses
 * unchanged; those are far below -10032 and are stated where they occur.
 *
 * Threads: each instrument has a lock of its own. An operation holds its instrument's lock from
 * its start to its end, so operations of different threads on one instrument run one after the
 * other and never interleave on the wire, while operations on different instruments run at the
 * same time: a slow or silent instrument delays only the callers that use it. A search waits
 * for the operations under way to end and holds new ones back until the table is rebuilt.
 *
 * Other programs: an instrument may be shared with other programs (another process using this
 * library, a VISA client such as a script of a colleague). Every operation that makes more than
 * one exchange that belong together holds the instrument with VISA's exclusive lock from its
 * first write to its last read, so no other program's query can come between them: the
 * firmware update, card open of cards 1 and 2, KELVOR_Init, a control-mode change, relay-state
 * writes of more than one frame (QL712), route commands and their error drain, confirmed and
 * checked SCPI writes, the serial-number writes, and the device and version queries made of
 * several questions. A single exchange takes no lock. Another program's lock is waited for up
 * to the session's time-out (2 s); held longer, the operation returns
 * KELVOR_RESOURCE_LOCKED (VISA's VI_ERROR_RSRC_LOCKED) without writing anything. Over VXI-11 the
 * lock is the instrument's own (kept by the instrument for its link, released when the program
 * ends or its connection drops); on serial lines the built-in VISA holds the port for this
 * process. Where nothing can be locked (raw TCP sockets, a VISA library without viLock) the
 * operations run unlocked, as they always did. A search meeting a locked instrument: see
 * KELVOR_FindRsrc().
 *
 * Time: every exchange is bounded by the session's I/O time-out (VISA's default, 2 s, which the
 * library leaves in place): a single read or write by VISA itself, a reply that comes in several
 * pieces by the time-out counted from its first read (the read then under way is its last; an
 * unfinished reply is KELVOR_E_RECEIVE_FAIL). An operation therefore returns within a small
 * multiple of the time-out, whatever the instrument sends. Input that an exchange leaves behind
 * (a reply that arrives after its read timed out, the tail of a reply cut short, the answer to a
 * write that failed half-way) is dropped before the next exchange with that instrument (VISA's
 * read-buffer discard), so it is never taken as the next query's answer.
 *
 * Buffers: text results go into caller buffers. Where a size is passed, at most size - 1
 * characters and a NUL are written, and a size of 0 writes nothing.
 */
#ifndef KELVOR_H
#define KELVOR_H

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(KELVOR_STATIC)
#    define KELVOR_API
#  elif defined(KELVOR_BUILDING_LIBRARY)
#    define KELVOR_API __declspec(dllexport)
#  else
#    define KELVOR_API __declspec(dllimport)
#  endif
#else
#  define KELVOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/** @name Status codes
 * Every library status below 0 is one of these. KELVOR_ErrorCodeToMessage() gives the
 * message text of each. @{ */
enum KELVOR_Status {
    KELVOR_OK = 0,
    KELVOR_E_SEND_FAIL = -10000,              /**< "VISA_IO:Communicate fail,Send data fail" */
    KELVOR_E_RECEIVE_FAIL = -10001,           /**< "VISA_IO:Communicate fail,Receive data fail" */
    KELVOR_E_ROW_RANGE = -10002,              /**< "Matrix row value out of range" */
    KELVOR_E_COLUMN_RANGE = -10003,           /**< "Matrix column value out of range" */
    KELVOR_E_STATE_RANGE = -10004,            /**< "Matrix state value out of range" */
    KELVOR_E_ERROR_CODE = -10005,             /**< "ErrorCode error" */
    KELVOR_E_UPDATE_FILE_OPEN = -10006,       /**< "Online Update file open fail" */
    KELVOR_E_NO_TYPE0_CARD = -10007,          /**< "No Type0 card" */
    KELVOR_E_SPI_LOOPBACK = -10008,           /**< "Spi loop back fail" */
    KELVOR_E_UPDATE_CHECK = -10009,           /**< "Online update check fail" */
    KELVOR_E_NOT_SUPPORTED = -10010,          /**< model or firmware does not support this */
    KELVOR_E_RF_DEVICE_TYPE = -10011,         /**< "RF Device Type Error" */
    KELVOR_E_HANDLE = -10012,                 /**< "Handle Error": session not known */
    KELVOR_E_NO_TYPE1_CARD = -10013,          /**< "No Type1 card Exists" */
    KELVOR_E_NO_TYPE2_CARD = -10014,          /**< "No Type2 card Exists" */
    KELVOR_E_UNKNOWN_CARD_TYPE = -10015,      /**< "Unknown CardType" */
    KELVOR_E_DEVICE_TYPE2 = -10016,           /**< "Device Type 2 Not Recognized" */
    KELVOR_E_SN_INPUT = -10017,               /**< "Input SN_Num Error" */
    KELVOR_E_RELAY_LIMIT = -10018,            /**< "Relay Closure Limit Exceeded" */
    KELVOR_E_BAD_IP = -10019,                 /**< "Bad IP Address" */
    KELVOR_E_HARDWARE_NUMBER = -10020,        /**< "Bad Input HardWare Number" */
    KELVOR_E_SLOT_NUMBER = -10021,            /**< "Bad Input Slot Number" */
    KELVOR_E_PARAMETER = -10022,              /**< "parameter error" */
    KELVOR_E_MODEL_NUMBER = -10023,           /**< "Bad Model Number" */
    KELVOR_E_CONTROL_MODE_CONFLICT = -10024,  /**< "Local/Remote Control Mode Conflict" */
    KELVOR_E_SAME_CONTROL_MODE = -10025,      /**< "Now In Same Control Mode" */
    KELVOR_E_RESOURCE_NOT_PRESENT = -10026,   /**< "Resource is not present in the system" */
    KELVOR_E_ADAPTER = -10027,                /**< binary reply began FF FF FF FF */
    KELVOR_E_GPIB_ADDRESS = -10028,           /**< GPIB address outside 1..30 */
    KELVOR_E_BAUD_RATE = -10029,              /**< baud rate not one of the five rates */
    KELVOR_E_LAN_MODE = -10030,               /**< LAN mode not 0 or 1 */
    KELVOR_E_INSTRUMENT_ERROR = -10031,       /**< the instrument reported errors: see KELVOR_GetLastError() */
    KELVOR_E_VISA_API = -10032                /**< "Error caused by VISA API" */
};
/** @} */

/** VISA's VI_ERROR_RSRC_LOCKED (0xBFFF000F): another program holds the instrument locked for
 * longer than the session's time-out, and the operation sent nothing. Returned unchanged by
 * the operations that lock their instrument (see "Other programs" above). */
#define KELVOR_RESOURCE_LOCKED ((int32_t)-1073807345)

/** @name Model codes, as reported in the discovery list. @{ */
enum KELVOR_ModelCode {
    KELVOR_MODEL_QL710 = 0x041A,
    KELVOR_MODEL_QL710B = 0x041B,
    KELVOR_MODEL_QL711 = 0x042A,
    KELVOR_MODEL_QL712 = 0x043A,
    KELVOR_MODEL_QL713 = 0x044A,
    KELVOR_MODEL_QL713B = 0x044B,
    KELVOR_MODEL_QL713H = 0x044F
};
/** @} */

/**
 * One entry of a discovery list: 66 bytes, packed, entries one after another.
 * @c resourceName is the VISA resource descriptor, NUL-terminated, at most 63 characters;
 * @c modelCode is the instrument's model code, 16-bit little-endian.
 */
#pragma pack(push, 1)
typedef struct KELVOR_InstrumentListEntry {
    char resourceName[64];
    uint16_t modelCode;
} KELVOR_InstrumentListEntry;
#pragma pack(pop)

#if defined(__cplusplus)
static_assert(sizeof(KELVOR_InstrumentListEntry) == 66, "list entries are 66 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(KELVOR_InstrumentListEntry) == 66, "list entries are 66 bytes");
#endif

/* ------------------------------------------------------------------------------------------ */
/** @name Errors @{ */

/**
 * Give the message text of a library status code.
 *
 * @param code     A status code, KELVOR_E_SEND_FAIL (-10000) to KELVOR_E_VISA_API (-10032).
 * @param message  Caller's buffer for the text. Not written when the code has no message.
 * @param size     Size of @p message in bytes. At most size - 1 characters and a NUL are written;
 *                 the longest message has 98 characters, so 99 bytes always hold it whole.
 *                 A size of 0 writes nothing.
 * @return 0 when the message was written, also 0 (nothing written) for a code below -10032,
 *         such as a VISA status; KELVOR_E_ERROR_CODE (-10005) for any code above -10000,
 *         including 0 and positive values.
 * @note Thread-safe.
 */
KELVOR_API int32_t KELVOR_ErrorCodeToMessage(int32_t code, char *message, uint32_t size);

/**
 * Give the error text that the instrument last reported, once.
 *
 * After an operation returned KELVOR_E_INSTRUMENT_ERROR (-10031) the instrument's own text of
 * its last error (for example "\"Undefined header\"") is kept for this call; reading it clears
 * it, and a call with no stored text gives "MCU no error".
 *
 * @param session  The instrument's VISA session.
 * @param text     Caller's buffer for the text.
 * @param size     Size of @p text in bytes; at most size - 1 characters and a NUL are written,
 *                 256 bytes hold any text whole. A size of 0 writes nothing (the stored text
 *                 is still cleared).
 * @return 0, or KELVOR_E_HANDLE (-10012) when no instrument has that session (@p text untouched).
 * @note Waits while another thread runs an operation on the same instrument.
 */
KELVOR_API int32_t KELVOR_GetLastError(uint32_t session, char *text, uint32_t size);

/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Catalogue @{ */

/**
 * Name the type of a card of an instrument, for example "Z8140" or "M37".
 *
 * @param session  The instrument's VISA session.
 * @param card     Card index 0, 1 or 2 (1 and 2 exist on QL710 and QL710B only).
 * @param nameOut  Caller's buffer of at least 10 bytes; receives the name, NUL-terminated,
 *                 or "Unknown" for a type code that has no name.
 * @return 0; KELVOR_E_HANDLE (-10012) for an unknown session (checked first);
 *         KELVOR_E_PARAMETER (-10022) for a card above 2; KELVOR_E_NO_TYPE0_CARD (-10007),
 *         KELVOR_E_NO_TYPE1_CARD (-10013) or KELVOR_E_NO_TYPE2_CARD (-10014) when no board of
 *         that card is known (open the card first).
 * @note No exchange with the instrument.
 */
KELVOR_API int32_t KELVOR_GetCardType(uint32_t session, uint32_t card, char *nameOut);

/**
 * Give the size of one board of a card type, as "rows*columns", for example "12*10".
 *
 * @param cardName  Card type name, NUL-terminated, compared exactly (case-sensitive).
 * @param sizeOut   Caller's buffer of at least 10 bytes; receives the size text, or "Unknown"
 *                  for a name the library does not know.
 * @return 0, always; a null @p cardName is treated as an unknown name and a null
 *         @p sizeOut writes nothing.
 * @note Needs no instrument. Thread-safe.
 */
KELVOR_API int32_t KELVOR_GetCardSize(const char *cardName, char *sizeOut);

/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Discovery and connection @{ */

/**
 * Search all four buses for instruments: "(GPIB|USB|ASRL|TCPIP)?*INSTR".
 *
 * Every resource VISA lists is opened (access mode none, open time-out 0) and sent "*IDN?\n"
 * once; serial (ASRL) resources are first set to the driver baud rate (KELVOR_SetDriverBaudRate,
 * 115200 by default) and their read buffer discarded. An instrument whose reply names one of the
 * library's manufacturers is entered in the instrument table and its session stays open; every
 * other resource is closed again. A search first closes the VISA resource manager of the previous
 * search, which closes every session opened through it.
 *
 * Resources that are skipped (session closed): a descriptor of 64 characters or more; a reply
 * without two commas, or whose manufacturer field has 50 characters or more or whose model
 * field has 20 or more; a manufacturer that is not accepted (compared exactly, case-sensitive).
 * At most 32 instruments are accepted: once 32 are in the table the search stops and opens no
 * further resource.
 *
 * The VISA library's list is believed only as far as it holds together: the search ends at the
 * count viFindRsrc reported or at the first viFindNext that fails (no more resources), whichever
 * comes first, and looks at no more than 1024 resources, however many the library claims; a
 * descriptor is read as at most 255 characters even when the library leaves out its NUL; a
 * resource listed twice is opened and entered once (the second listing is passed over). The
 * built-in VISA lists at most 256 resources.
 *
 * @param list   Caller's array of at least 32 entries, or NULL. Entry i receives instrument i
 *               (66 bytes each, packed). Written only when the search completes.
 * @param count  Receives the number of instruments accepted (may be NULL).
 * @return 0 (also when nothing was found); KELVOR_E_NOT_SUPPORTED (-10010) when an accepted
 *         manufacturer reports a model the library does not know: the search stops there, the
 *         list is not written and @p count holds the instruments accepted before it; a negative
 *         VISA status, unchanged, when the VISA resource manager cannot be opened.
 * @note Thread-safe: waits for the operations of other threads to end, and holds new ones back
 *       while it rebuilds the table. Called from inside an operation (a progress callback) it
 *       would wait for itself: it returns KELVOR_E_PARAMETER (-10022) there and searches nothing.
 * @note An instrument that another program holds locked is not disturbed: its identity query
 *       waits for the lock up to the session's time-out (less a margin for the answer, about
 *       1.5 s with VISA's default), so an instrument busy with a short operation (a switching
 *       command, a card open) is listed as usual once it is free. One held longer (a firmware
 *       update under way) answers "locked" and never receives the query: the search leaves it
 *       out of this list (the trace says so, with KELVOR_TRACE) and goes on with the others; a
 *       later search lists it again. It is not listed as busy because its model, which the
 *       list entry carries, is known only from its answer.
 */
KELVOR_API int32_t KELVOR_FindRsrc(KELVOR_InstrumentListEntry *list, int32_t *count);

/**
 * Search with the caller's VISA search expression, as KELVOR_FindRsrc() does.
 *
 * @param list        As for KELVOR_FindRsrc().
 * @param expression  VISA search expression, NUL-terminated, for example "USB?*INSTR".
 * @param count       As for KELVOR_FindRsrc().
 * @return As KELVOR_FindRsrc(); KELVOR_E_PARAMETER (-10022) for a NULL @p expression. An
 *         expression the VISA library refuses (it fails viFindRsrc) finds nothing: 0, @p count 0.
 *         The built-in VISA refuses, with VI_ERROR_INV_EXPR, an expression longer than 1024
 *         characters or with groups nested more than 32 deep, before it lists anything; it
 *         matches any other expression in time that grows with the lengths of the expression and
 *         the name, never exponentially.
 * @note A search whose expression contains "GPIB" spares KELVOR_Connect() its own search for
 *       GPIB names; one containing "TCPIP", "USB" and "ASRL" spares it for the other names.
 */
KELVOR_API int32_t KELVOR_FindRsrcEx(KELVOR_InstrumentListEntry *list, const char *expression,
                                     int32_t *count);

/**
 * Give the session of an instrument that a search found, by its resource name.
 *
 * Until a search has covered them, the first Connect searches by itself: all four buses for a
 * name that begins with "G", USB, serial and TCP/IP otherwise (replacing the table). The first
 * Connect to an instrument after a search forgets its boards (open the card again) and its
 * stored error text. On QL711, QL713B and QL713H it clears the instrument's error queue
 * (":SYSTem:ERRor:CLEAR\n", then "*OPC?\n").
 *
 * @param resourceName  The resource descriptor, exactly as the search listed it.
 * @param session       Receives the session (may be NULL).
 * The implicit search is KELVOR_FindRsrcEx()'s, with its bounds: a VISA library that
 * overstates its count or lists a resource twice cannot make it loop or enter an instrument
 * twice.
 *
 * @return 0; KELVOR_E_RESOURCE_NOT_PRESENT (-10026) when no instrument has that name (also for
 *         a NULL name); a negative VISA status of the implicit search for a non-GPIB name;
 *         KELVOR_E_SEND_FAIL or KELVOR_E_RECEIVE_FAIL when the error-queue clear fails.
 * @note Thread-safe; while it searches it holds other operations back (see KELVOR_FindRsrc()).
 */
KELVOR_API int32_t KELVOR_Connect(const char *resourceName, uint32_t *session);

/**
 * Does nothing and returns 0: sessions stay open, and usable, until the next search.
 *
 * @param session  Ignored.
 */
KELVOR_API int32_t KELVOR_DisConnect(uint32_t session);

/* end of section DISCOVERY */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Initialisation and control mode @{ */

/**
 * Bring an instrument to its start state and open every crosspoint of one card.
 *
 * In this order, each step ending the call with its status when it fails (earlier steps are
 * not undone): the relay maps are rebuilt; QL710 and QL710B are asked their firmware version
 * (0B 00 00 00; reply bytes 4 and 5, or bytes 2 and 3 when both are 0), which card open uses
 * to pick the card geometry; a QL711 is asked its control mode and, in mode 0, switched to
 * mode 1 by KELVOR_SetControlMode() (which reads the mode once more: 05 00 00 00 twice, then
 * 06 00 00 00 01 00); then KELVOR_Clear() opens the card.
 *
 * Until the card has been opened (KELVOR_OpenSpecifiedCard()) the clear finds no board: Init
 * then returns KELVOR_E_NO_TYPE0_CARD (-10007), -10013 or -10014 on the frame models (QL710,
 * QL710B, QL712, QL713) and -1 on QL711, QL713B and QL713H, the earlier steps having taken
 * effect. Call it again after card open to clear the card.
 *
 * @param session  The instrument's VISA session.
 * @param card     Card index handed to the clear: 0, 1 or 2 on QL710 and QL710B; always 0 on
 *                 the other models, whatever is passed.
 * @return 0; KELVOR_E_HANDLE (-10012); the status of the version query, of the control-mode
 *         exchange or of KELVOR_Clear().
 * @note Do not run two operations on the same instrument at once.
 */
KELVOR_API int32_t KELVOR_Init(uint32_t session, int32_t card);

/**
 * Read the control mode of a QL711 (05 00 00 00; the mode is reply byte 2).
 *
 * @param session  The instrument's VISA session.
 * @param mode     Receives the mode, 0 to 255; untouched on failure.
 * @return 0; KELVOR_E_HANDLE (-10012) (checked first); KELVOR_E_PARAMETER (-10022) for a NULL
 *         @p mode; KELVOR_E_NOT_SUPPORTED (-10010) on every model but QL711 (no exchange);
 *         KELVOR_E_SEND_FAIL, KELVOR_E_RECEIVE_FAIL or KELVOR_E_ADAPTER from the exchange.
 */
KELVOR_API int32_t KELVOR_GetControlMode(uint32_t session, int32_t *mode);

/**
 * Change the control mode of a QL711.
 *
 * Only the low 8 bits of @p mode count (257 is mode 1). The current mode is read first
 * (05 00 00 00); when it equals the requested one (compared as 8-bit values) nothing more is
 * sent. Otherwise 06 00 00 00 is sent with the mode, sign-extended from 8 bits, as a third
 * little-endian word (mode 1: 06 00 00 00 01 00; 255: 06 00 00 00 FF FF); its reply is not
 * examined.
 *
 * @param session  The instrument's VISA session.
 * @param mode     The new mode.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED (-10010) on every model but QL711
 *         (no exchange); KELVOR_E_SAME_CONTROL_MODE (-10025) when the instrument is already in
 *         that mode; the status of the mode read when it fails (nothing is set then); the
 *         status of the set exchange.
 */
KELVOR_API int32_t KELVOR_SetControlMode(uint32_t session, int32_t mode);

/* end of section INIT */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Switching @{ */

/**
 * Find which boards of a card are fitted and learn the card's geometry (rows, columns,
 * segments, pattern words, frame layout, auxiliary channels, relays). The matrix operations
 * and the relay-state queries need it; until then the card has no geometry.
 *
 * - QL713B, QL713H: ":DIAGnostic:TEST:CARD:BIP?\n"; the reply must begin with '1'.
 * - QL711: the same query; the reply holds one flag per slot, separated by one character
 *   ("1,1,1,1"): every flag up to the first NUL must be '1' (slots already marked stay
 *   marked when a later flag is not), and a reply that marks no slot at all (an empty one)
 *   means no card.
 * - QL710, QL710B, QL712, QL713: the card's boards are forgotten, then card 0 asks 0A 00 00 00
 *   (slot mask in reply bytes 2, 3, 4, slot 0 = bit 0 of byte 2). On QL710 and QL710B, card 0
 *   takes 19 pattern words and 13 driver words per board with firmware major 0 or 1, 32 and 12
 *   from major 2 on (run KELVOR_Init() first: it reads the version). Card 1, the RF card in the
 *   sixth slot: 0A 00 00 00 (bit 5 of byte 2), then 08 00 00 00 (the slot's hardware version,
 *   reply byte 74, must be 10 or more), then 11 00 00 00 (RF card code in byte 2: 0, 1, 3, 9,
 *   11 or 12). Card 2, the separate unit: 0C 04 00 00 (bit 0 of byte 2), then 08 00 00 00 (its
 *   model code, high byte first, in bytes 10 and 11, or 6 and 7 with firmware up to 3.05: 041A
 *   or 041B).
 *
 * @param session  The instrument's VISA session.
 * @param card     0, 1 or 2 on QL710 and QL710B; the other models always open card 0.
 * @param opened   Receives the card index opened (also written by card 1 and 2 opens that fail
 *                 after their presence check).
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_PARAMETER (-10022) for a NULL @p opened
 *         (nothing sent) or, on QL710 and QL710B, a card outside 0..2; KELVOR_E_NO_TYPE0_CARD (-10007),
 *         KELVOR_E_NO_TYPE1_CARD (-10013), KELVOR_E_NO_TYPE2_CARD (-10014) when no board of the
 *         card answers; KELVOR_E_UNKNOWN_CARD_TYPE (-10015) for card 1 or 2 on a model that has
 *         none; KELVOR_E_NOT_SUPPORTED (-10010) when the RF card's slot hardware is older than
 *         1.0 (also when that query fails); KELVOR_E_RF_DEVICE_TYPE (-10011) for an unknown RF
 *         card code; KELVOR_E_DEVICE_TYPE2 (-10016) for an unknown unit model code; a
 *         transport status (-10000, -10001, -10027).
 * @note Holds the instrument's lock for the whole operation: another thread's operation on the
 *       same instrument waits; other instruments are not held up.
 */
KELVOR_API int32_t KELVOR_OpenSpecifiedCard(uint32_t session, int32_t card, int32_t *opened);

/**
 * Set the complete crosspoint state of a card from a bit pattern: crosspoint p (0-based) is
 * bit p % 32 of words[p / 32], set = closed; with 1-based row r and column c (columns counted
 * over all boards of a row) p = (r - 1) x columns-per-row + (c - 1). Every crosspoint not in the
 * pattern is opened. Open the card first.
 *
 * Frame models (QL710, QL710B; QL712 and QL713 always card 0): the first min(count,
 * pattern words) words are turned into relay driver words through the relay maps and sent as
 * one relay-state frame: 13 00, the payload length (boards x words per board x 2), then for
 * each board in slot order the driver words from the last to the first, each 16-bit
 * little-endian (QL710: 134 or 124 bytes, QL713: 24 bytes). The reply is not examined beyond
 * an adapter failure (FF FF FF FF). Only card 0 can be driven. On QL713 the auxiliary channels
 * whose stored state is closed keep their relays closed.
 *
 * QL712 (16 rows of 96 columns per board): the relay maps cover four rows, and rows 0-3, 4-7,
 * 8-11 and 12-15 (row groups 0-3) each have 49 driver words per board. Every call sends four
 * frames of 2062 bytes, one per row group, each answered before the next is sent: 13 00 (row
 * group 0), 13 01, 13 02, 13 03, each followed by the payload length 0x080A (2058) and, for
 * boards 0 to 20, that group's driver words 48 down to 0. All four go every time so that
 * relays of any row open when they leave the pattern. When a frame fails the later ones are
 * not sent and the instrument may hold the earlier groups' new state.
 *
 * QL711: ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@c!r,c!r,...)\n" with 1-based column
 * and row, in crosspoint order; once the text reaches 1500 characters each further pattern
 * word adds only its first closed crosspoint. QL713B, QL713H: the same list, not cut, then
 * the closed auxiliary channels as "n!0"; after a successful send the words are stored as the
 * card's pattern (see KELVOR_OpSwitch()). With nothing closed the text is
 * ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:OPEN:ALL\n". "*OPC?\n:SYSTem:ERRor:COUNt?\n" travels
 * in the same write. The reply is split at "\n" into lines, each trimmed of blanks and CRs: the
 * first answers "*OPC?" (an empty line too: "\n2\n" is an empty answer and the count 2), the
 * second is the instrument's error count, read whole as a decimal number (zeros in front of
 * any length; text that is no number counts as 0). A reply of one line only (a serial line ends
 * each read at a line end) is followed by one more read, whose first line is the count. With
 * errors, ":SYSTem:ERRor:Next?\n" is sent once per error (at most 204 times, what one
 * 4096-byte write holds) and the last error's text kept for KELVOR_GetLastError().
 *
 * @param session  The instrument's VISA session.
 * @param card     0, 1 or 2 on QL710 and QL710B; the other models always use card 0.
 * @param words    The pattern; may be the card's own stored pattern. NULL only with count 0.
 * @param count    Words in @p words. Frame models read it as signed: 0 or less opens
 *                 everything.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_PARAMETER (-10022) for NULL @p words with a
 *         non-zero count (nothing sent) or, on QL710 and QL710B, a card outside 0..2 (the
 *         other models take card 0 whatever is passed); frame models: KELVOR_E_NO_TYPE0_CARD
 *         (-10007) / -10013 / -10014 when the card has no board, KELVOR_E_UNKNOWN_CARD_TYPE
 *         (-10015) for card 1 or 2, KELVOR_E_RELAY_LIMIT (-10018) when more than 400 relays
 *         would be closed on QL710 / QL710B (shared relays count once; nothing sent);
 *         text models: -1 (outside the error table) for count 0 or a card not yet opened,
 *         KELVOR_E_INSTRUMENT_ERROR (-10031) when the instrument reported errors (the pattern
 *         is then not stored); KELVOR_E_SEND_FAIL, KELVOR_E_RECEIVE_FAIL, KELVOR_E_ADAPTER.
 * @note The instrument's lock is held for the whole operation, from packing the frames to the
 *       last reply on the frame models (the four QL712 frames go together), and from the route
 *       write to the end of its error drain on the text models; other instruments are served
 *       meanwhile. Do not run two operations on the same instrument at
 *       once.
 */
KELVOR_API int32_t KELVOR_OpMatrix(uint32_t session, int32_t card, const uint32_t *words,
                                   uint32_t count);

/**
 * Open or close one crosspoint, or one auxiliary channel, and send the card's stored pattern.
 *
 * Crosspoint (@p kind 0, and any kind on models other than QL713 and QL713H): the bit of
 * (@p row, @p column) is set or cleared in the card's stored pattern, which is then sent whole
 * with KELVOR_OpMatrix(). The stored pattern changes only here and in KELVOR_OpMatrix() on
 * QL713B / QL713H, so a pattern that KELVOR_OpMatrix() sent on another model is replaced by
 * the stored one. The bit stays changed when the send fails. The stored pattern belongs to its
 * instrument: a search that finds it again keeps it, and one that puts another instrument in
 * its place starts that one with nothing stored.
 * Auxiliary channel (@p kind 1, QL713H): channel @p row (1 or 2) is marked closed or open and
 * the stored pattern is sent with it. On QL713 kind 1 gives KELVOR_E_NOT_SUPPORTED; any other
 * non-zero kind on QL713 and QL713H does nothing and returns 0.
 *
 * @param session  The instrument's VISA session.
 * @param card     0, 1 or 2 on QL710 and QL710B; the other models always use card 0.
 * @param kind     0 crosspoint, 1 auxiliary channel (see above).
 * @param row      Crosspoint row, 1 to the card's rows; or the channel number, 1 to the
 *                 card's auxiliary channels (2 on QL713H).
 * @param column   Crosspoint column, 1 to columns x boards per row; ignored for a channel.
 * @param state    Non-zero closes, 0 opens.
 * @return The result of KELVOR_OpMatrix(); KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED
 *         (-10010); KELVOR_E_PARAMETER (-10022), with nothing stored or sent, for a card outside
 *         0..2 on QL710 and QL710B (the other models take card 0), a row or column outside the card, or a channel outside the card's channels. An
 *         unopened card has no rows, columns or channels, so every position gives -10022 until
 *         KELVOR_OpenSpecifiedCard() has run.
 * @note Do not run two operations on the same instrument at once.
 */
KELVOR_API int32_t KELVOR_OpSwitch(uint32_t session, int32_t card, int32_t kind, int32_t row,
                                   int32_t column, int32_t state);

/**
 * Open every crosspoint of a card: KELVOR_OpMatrix() with the one-word pattern 0. On QL713H the
 * auxiliary channels are marked open first; on QL713 channels marked closed stay closed.
 * QL713B and QL713H then store 0 as the first word of their pattern; its later words (and the
 * whole stored pattern on other models) keep their bits, which the next KELVOR_OpSwitch()
 * sends again.
 *
 * @param session  The instrument's VISA session.
 * @param card     As for KELVOR_OpMatrix().
 * @return The result of KELVOR_OpMatrix(); KELVOR_E_HANDLE (-10012).
 */
KELVOR_API int32_t KELVOR_Clear(uint32_t session, int32_t card);

/**
 * Read the crosspoint state words of a QL713B or QL713H: ":ROUTe:CLOSe:STATe:POINt:BIT?\n".
 * The reply's comma-separated hexadecimal fields are stored in reply order; empty fields are
 * skipped. Each field is converted whole, however long: "0x" or "0X" in front is dropped,
 * zeros in front of any length count for nothing, the digits end at the first character that is
 * not one (the line end); a value above 0xFFFFFFFF reads as 0xFFFFFFFF, a field without digits
 * as 0.
 *
 * @param session  The instrument's VISA session.
 * @param count    Receives the number of words stored; untouched on failure.
 * @param words    Caller's array. At most the card's pattern words are written (4 on QL713B,
 *                 3 on QL713H; none before card 0 is opened), so 4 words always suffice;
 *                 further fields of the reply are ignored.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_PARAMETER (-10022) for a NULL @p count or
 *         @p words; KELVOR_E_NOT_SUPPORTED (-10010) on other models (no exchange);
 *         KELVOR_E_SEND_FAIL or KELVOR_E_RECEIVE_FAIL.
 */
KELVOR_API int32_t KELVOR_GetPointState(uint32_t session, int32_t *count, uint32_t *words);

/**
 * Read the position of every relay of card 0, one byte per relay: the low byte of each
 * comma-separated decimal field of the reply, each field read whole (white space and a sign in
 * front, zeros in front of any length; the value clamped to the 32-bit range first; a field
 * that is no number gives 0).
 *
 * QL713B, QL713H: ":ROUTe:CLOSe:STATe:Relay? (@1,2,...,n)\n" with n the card's relays (152,
 * 132; relay 1 alone before card open); @p count is one less than the number of values stored,
 * as these instruments have always reported it. QL711: ":ROUTe:CLOSe:Relay?\n"; the reply
 * holds 178 values per slot for all four slots, and the values of the fitted slots are stored,
 * in slot order (none before card open); @p count is the number stored. A reply with fewer
 * values than expected stores those it has. A reply longer than one 1024-byte read is read to
 * its end, so nothing of it is left to be mistaken for the answer to the next query.
 *
 * @param session  The instrument's VISA session.
 * @param card     Ignored: card 0 is read.
 * @param count    Receives the count (see above); untouched on failure.
 * @param states   Caller's array. At most the card's relay count is written (152 on QL713B,
 *                 132 on QL713H, 712 on QL711; 1 before card open), so 712 bytes always
 *                 suffice. When the link fails part-way through a long reply, the values
 *                 before the failure have been written (and the status is -10001).
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_PARAMETER (-10022) for a NULL @p count or
 *         @p states; KELVOR_E_NOT_SUPPORTED (-10010) on other models (no exchange);
 *         KELVOR_E_SEND_FAIL or KELVOR_E_RECEIVE_FAIL.
 */
KELVOR_API int32_t KELVOR_GetRelayPosition(uint32_t session, int32_t card, int32_t *count,
                                           uint8_t *states);

/* end of section SWITCHING */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Device information @{ */

/**
 * Read who an instrument is: model code, vendor, serial number and firmware version, as texts.
 *
 * QL711, QL713B and QL713H answer "*IDN?\n" (fields split at commas, empty fields skipped):
 * @p serialNumber gets field 3 when there are 3 fields, @p vendor "VM" and @p modelText the model
 * code text ("042A", "044B", "044F") when there are 2, @p firmwareVersion field 4 when there
 * are 4; texts the reply does not give are left untouched. The other models answer binary
 * frames: version "%x.%02x" (for example "3.06"), model code "%04X", two vendor letters, and the
 * serial number as "%8u" (an out-of-range number is reported as 0, "       0"). QL710 and QL710B
 * with firmware up to 3.05 use the short reply layout (7-digit serial numbers).
 *
 * @param session          The instrument's VISA session.
 * @param modelText        Caller's buffer of @p bufferSize bytes.
 * @param vendor           Caller's buffer of @p bufferSize bytes.
 * @param serialNumber     Caller's buffer of @p bufferSize bytes.
 * @param firmwareVersion  Caller's buffer of @p bufferSize bytes.
 * @param bufferSize       Size of each buffer; at most bufferSize - 1 characters and a NUL are
 *                         written into each, 0 writes nothing. 16 bytes hold every binary text.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_SEND_FAIL, KELVOR_E_RECEIVE_FAIL or
 *         KELVOR_E_ADAPTER (-10027) from the exchange.
 */
KELVOR_API int32_t KELVOR_GetDeviceInfo(uint32_t session, char *modelText, char *vendor,
                                        char *serialNumber, char *firmwareVersion,
                                        uint64_t bufferSize);

/**
 * Read the hardware versions of the main board and of every card slot.
 *
 * @param session   The instrument's VISA session.
 * @param versions  Caller's buffer of (slots + 1) x 10 bytes, read as 10-byte text slots: slot 0
 *                  the main board, slot k card slot k. Slots: 6 on QL710/QL710B, 4 on QL711, 21
 *                  on QL712, 1 on the QL713 models. Binary models give "%x.%x" of the
 *                  decimal-coded byte (23 gives "2.3", 123 gives "c.3"); QL711, QL713B and
 *                  QL713H give the instrument's reply text, line end included, cut to 9
 *                  characters so that each slot always holds its own terminated text.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_PARAMETER (-10022) for a NULL @p versions;
 *         KELVOR_E_NOT_SUPPORTED (-10010) on QL710/QL710B with firmware up to 3.05; a transport
 *         status. A failed SCPI query returns at once; slots already filled stay filled.
 */
KELVOR_API int32_t KELVOR_GetHWVersion(uint32_t session, char *versions);

/**
 * Read the firmware version text.
 *
 * QL710 and QL710B: from the binary version query, as "%x.%02x" (at most 5 characters). Every
 * other model: the fourth field of the "*IDN?\n" reply.
 *
 * @param session          The instrument's VISA session.
 * @param firmwareVersion  Caller's buffer of @p bufferSize bytes (at most bufferSize - 1
 *                         characters and a NUL; 0 writes nothing).
 * @param bufferSize       Size of @p firmwareVersion.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED (-10010) when the identity reply
 *         has fewer than 4 fields; a transport status.
 */
KELVOR_API int32_t KELVOR_GetSWVersion(uint32_t session, char *firmwareVersion,
                                       uint64_t bufferSize);

/* end of section DEVICE_INFO */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Serial numbers @{ */

/**
 * Read the serial numbers of the main board and of every card slot, as integers.
 *
 * QL711 answers ":SYSTem:IDENtify:BOARd:SN?\n" and ":SYSTem:IDENtify:MODule:SLOT<k>:SN?\n" for
 * k = 1..4; QL713B and QL713H the board query and SLOT1. Each element is the decimal number at
 * the start of the reply (0 when there is none). All the queries are always sent; only the
 * first @p count answers are stored.
 * The other models answer the binary version and device-information queries: element 0 is the
 * main board, element k card slot k (6 slots on QL710/QL710B, 21 on QL712, 1 on QL713); there
 * are 30 elements in all, those past the model's slots being 0, and a number that is not eight
 * digits (10000000..99999999) is reported as 0.
 *
 * @param session  The instrument's VISA session.
 * @param serials  Caller's array of @p count elements. Element 0 = main board, element k = slot k.
 * @param count    Number of elements to deliver: at most @p count are written on every model, and
 *                 at most 30 on binary models (a larger @p count leaves the rest untouched).
 *                 5 elements hold every QL711 slot, 2 every QL713B/QL713H slot.
 * @return 0; KELVOR_E_HANDLE (-10012) for an unknown session (checked first);
 *         KELVOR_E_PARAMETER (-10022) for a NULL @p serials (nothing sent);
 *         KELVOR_E_NOT_SUPPORTED (-10010) on QL710/QL710B with firmware up to 3.05 (after both
 *         binary queries; nothing written); KELVOR_E_SEND_FAIL (-10000), KELVOR_E_RECEIVE_FAIL
 *         (-10001) or KELVOR_E_ADAPTER (-10027) from the exchange. A failed SCPI query returns
 *         at once; elements already stored stay stored.
 * @note Do not run two operations on the same instrument at once.
 */
KELVOR_API int32_t KELVOR_GetSN(uint32_t session, int32_t *serials, uint64_t count);

/**
 * Write the main board's serial number and hardware version.
 *
 * Binary models (QL710, QL710B, QL712, QL713) get one 24-byte frame: 02 00 00 00, the serial
 * number's four bytes most significant first and the hardware number's low byte, one byte per
 * 16-bit little-endian word, then zeros (serial 12345678, hardware 23: 02 00 00 00 00 00 BC 00
 * 61 00 4E 00 17 00 and ten zero bytes). The reply is not examined.
 * QL711 and QL713H get ":SYSTem:IDENtify:BOARd:SN <serialNumber>\n" and then
 * ":SYSTem:IDENtify:BOARd:HARDversion <version>\n", each followed by "*OPC?\n" and a check of the
 * instrument's error queue; QL713B gets the same two commands with "*OPC?\n" only. <version> is
 * @p hardwareVersion with a point after its first character ("23" is sent as 2.3, "5" as 5, ""
 * as an empty text); the serial text is sent as given.
 *
 * @param session          The instrument's VISA session.
 * @param serialNumber     Serial number text. Binary models: digits only, value 10000000 to
 *                         99999999, at most 19 characters (leading zeros allowed). SCPI models:
 *                         any text that fits the 4096-byte command.
 * @param hardwareVersion  Hardware number as a digit text, "23" meaning 2.3. Binary models: digits
 *                         only (empty is 0), at most 19 characters, its value's low byte is sent.
 *                         SCPI models: at most 14 characters, not otherwise checked.
 * @return 0; KELVOR_E_HANDLE (-10012) for an unknown session (checked first);
 *         KELVOR_E_SN_INPUT (-10017) for a serial text that is NULL, too long, or (binary) not
 *         all digits or out of range; KELVOR_E_HARDWARE_NUMBER (-10020) for a hardware text that
 *         is NULL, too long, or (binary) not all digits. The serial text is judged first, and a
 *         refused text sends nothing: texts longer than the library's fixed areas are refused,
 *         never cut. KELVOR_E_INSTRUMENT_ERROR (-10031) when QL711/QL713H reported errors
 *         (details from KELVOR_GetLastError(); a failed serial write stops before the hardware
 *         write); KELVOR_E_SEND_FAIL (-10000), KELVOR_E_RECEIVE_FAIL (-10001) or
 *         KELVOR_E_ADAPTER (-10027) from the exchange.
 * @note Do not run two operations on the same instrument at once.
 */
KELVOR_API int32_t KELVOR_SetSN(uint32_t session, const char *serialNumber,
                                const char *hardwareVersion);

/**
 * Write the serial number and hardware version of one card slot.
 *
 * Binary models first read the firmware version (0B 00 00 00), then send a 20-byte frame laid
 * out as KELVOR_SetSN()'s with code 0x001F + slot (slot 3: 22 00 00 00 ...). QL711 and QL713H
 * get ":SYSTem:IDENtify:MODule:SLOT<slot>:SN <serialNumber>\n" and
 * ":SYSTem:IDENtify:MODule:SLOT<slot>:HARDversion <version>\n" with "*OPC?\n" and the error-queue
 * check, QL713B the same with "*OPC?\n" only; the slot number is not checked on these models.
 *
 * @param session          The instrument's VISA session.
 * @param serialNumber     As for KELVOR_SetSN().
 * @param hardwareVersion  As for KELVOR_SetSN().
 * @param slot             Card slot number; 1 to 6 on binary models, whatever their slot count.
 * @return As KELVOR_SetSN(), checked in this order on binary models: KELVOR_E_SN_INPUT (-10017)
 *         for a serial text that is not all digits or too long, KELVOR_E_HARDWARE_NUMBER (-10020),
 *         KELVOR_E_SLOT_NUMBER (-10021) for a slot outside 1..6 (all three before any exchange),
 *         the status of the version query, KELVOR_E_NOT_SUPPORTED (-10010) on QL710/QL710B with
 *         firmware up to 3.05, then KELVOR_E_SN_INPUT (-10017) for a serial value outside
 *         10000000..99999999, then the status of the write.
 * @note Do not run two operations on the same instrument at once.
 */
KELVOR_API int32_t KELVOR_SetCardSN(uint32_t session, const char *serialNumber,
                                    const char *hardwareVersion, uint32_t slot);

/* end of section SERIAL_NUMBERS */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Communication settings @{ */

/**
 * Read the instrument's serial-port baud rate (QL711 only).
 *
 * Sends 17 00 00 00; the rate is reply bytes 2..5, least significant first.
 *
 * @param session   The instrument's VISA session.
 * @param baudRate  Receives the rate; untouched on failure.
 * @return 0; KELVOR_E_HANDLE (-10012) for an unknown session (checked first); KELVOR_E_PARAMETER
 *         (-10022) for a NULL @p baudRate; KELVOR_E_NOT_SUPPORTED (-10010) on every model but
 *         QL711 (no exchange); KELVOR_E_SEND_FAIL, KELVOR_E_RECEIVE_FAIL or KELVOR_E_ADAPTER
 *         from the exchange.
 */
KELVOR_API int32_t KELVOR_GetBaudRate(uint32_t session, int32_t *baudRate);

/**
 * Change the instrument's serial-port baud rate and the session's with it (QL711 only).
 *
 * Sends 15 00 00 00, the low and the high 16 bits of the rate (57600: 15 00 00 00 00 E1 00 00),
 * then sets the session's VISA serial baud-rate attribute to the new rate. The instrument's
 * lock is held across both steps, so no other thread's exchange can fall between them.
 * When the instrument exchange fails the session keeps its old rate.
 *
 * @param session   The instrument's VISA session.
 * @param baudRate  9600, 19200, 38400, 57600 or 115200.
 * @return 0; KELVOR_E_BAUD_RATE (-10029) for any other rate (checked before the session);
 *         KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED (-10010) on every model but QL711;
 *         KELVOR_E_SEND_FAIL, KELVOR_E_RECEIVE_FAIL or KELVOR_E_ADAPTER from the exchange;
 *         KELVOR_E_VISA_API (-10032) when VISA refuses the new rate on a serial (ASRL) session:
 *         the instrument has changed its rate but the session has not. On USB, GPIB and TCP/IP
 *         sessions, which have no baud rate of their own, a refusal is ignored and 0 returned.
 */
KELVOR_API int32_t KELVOR_SetBaudRate(uint32_t session, uint32_t baudRate);

/**
 * Set the baud rate the library gives serial (ASRL) resources when it searches for
 * instruments (115200 until changed). Needs no instrument.
 *
 * @param baudRate  9600, 19200, 38400, 57600 or 115200.
 * @return 0; KELVOR_E_BAUD_RATE (-10029) for any other value (the rate in use is kept).
 * @note The value is process-wide and not locked: a search already running on another thread
 *       may or may not see the change.
 */
KELVOR_API int32_t KELVOR_SetDriverBaudRate(int32_t baudRate);

/**
 * Read the instrument's GPIB address (QL711, QL713B, QL713H).
 *
 * QL713B is asked ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess?\n", QL711 and QL713H
 * ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess?\n"; the address is the decimal number at the start
 * of the reply (0 when there is none).
 *
 * @param session  The instrument's VISA session.
 * @param address  Receives the address; untouched on failure.
 * @return 0; KELVOR_E_HANDLE (-10012) (checked first); KELVOR_E_PARAMETER (-10022) for a NULL
 *         @p address; KELVOR_E_NOT_SUPPORTED (-10010) on other models; KELVOR_E_SEND_FAIL or
 *         KELVOR_E_RECEIVE_FAIL.
 */
KELVOR_API int32_t KELVOR_GetGPIBAddress(uint32_t session, int32_t *address);

/**
 * Set the instrument's GPIB address (QL711, QL713B, QL713H): writes
 * ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess <address>\n" (this spelling on all three models).
 *
 * @param session  The instrument's VISA session.
 * @param address  1 to 30.
 * @return 0; KELVOR_E_GPIB_ADDRESS (-10028) for an address outside 1..30 (checked before the
 *         session); KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED (-10010) on other models;
 *         KELVOR_E_SEND_FAIL (-10000).
 */
KELVOR_API int32_t KELVOR_SetGPIBAddress(uint32_t session, uint32_t address);

/**
 * Read the instrument's LAN addressing mode (QL711, QL713B, QL713H).
 *
 * Asks ":SYSTem:COMMunication:LAN:DHCP:MODE?\n"; the reply must be exactly "LAN_Mode:AutoIP\n"
 * (mode 1) or "LAN_Mode:ManualIP\n" (mode 0), line feed included.
 *
 * @param session  The instrument's VISA session.
 * @param lanMode  Receives 0 (manual IP) or 1 (automatic IP); untouched on failure.
 * @return 0; KELVOR_E_HANDLE (-10012) (checked first); KELVOR_E_PARAMETER (-10022) for a NULL
 *         @p lanMode; KELVOR_E_NOT_SUPPORTED (-10010) on other models; KELVOR_E_LAN_MODE (-10030)
 *         for any other reply; KELVOR_E_SEND_FAIL or KELVOR_E_RECEIVE_FAIL.
 */
KELVOR_API int32_t KELVOR_GetLANMode(uint32_t session, int32_t *lanMode);

/**
 * Set the instrument's LAN addressing mode (QL711, QL713B, QL713H): writes
 * ":SYSTem:COMMunication:LAN:DHCP:MODE AUTO\n" for 1, "... MODE MANUAL\n" for 0.
 *
 * @param session  The instrument's VISA session.
 * @param lanMode  0 (manual IP) or 1 (automatic IP).
 * @return 0; KELVOR_E_LAN_MODE (-10030) for a mode above 1 (checked before the session);
 *         KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED (-10010) on other models;
 *         KELVOR_E_SEND_FAIL (-10000).
 */
KELVOR_API int32_t KELVOR_SetLANMode(uint32_t session, uint32_t lanMode);

/**
 * Set the instrument's IP address.
 *
 * QL711, QL713B and QL713H get ":SYSTem:COMMunication:LAN:IP:ADDRess a,b,c,d\n". Every other
 * model gets a 20-byte binary frame: 0D 00 00 00, then a, b, c, d and the gateway a, b, c, 1, one
 * byte per 16-bit little-endian word (192.168.1.20: 0D 00 00 00 C0 00 A8 00 01 00 14 00 C0 00
 * A8 00 01 00 01 00); the reply is not examined.
 *
 * @param session    The instrument's VISA session.
 * @param ipAddress  Dotted address "a.b.c.d" from 192.168.1.0 to 192.168.1.254: four parts of 1
 *                   to 3 digits, each at most 255 and without leading zeros ("010" and "00" are
 *                   refused), nothing before or after.
 * @return 0; KELVOR_E_BAD_IP (-10019) for any other text, NULL included (checked before the
 *         session); KELVOR_E_HANDLE (-10012); KELVOR_E_SEND_FAIL, KELVOR_E_RECEIVE_FAIL or
 *         KELVOR_E_ADAPTER from the exchange.
 */
KELVOR_API int32_t KELVOR_SetIPAddress(uint32_t session, const char *ipAddress);

/**
 * Read the instrument's IP address text (QL711, QL713B, QL713H).
 *
 * Asks ":SYSTem:COMMunication:LAN:IP:ADDRess?\n" and copies the reply as the instrument sent it,
 * line end included, up to its first NUL byte, and terminates it: at most 1023 characters and a
 * NUL, always inside the 1024 bytes (a reply of 1024 bytes or more loses its end).
 *
 * @param session  The instrument's VISA session.
 * @param reply    Caller's buffer of 1024 bytes; untouched on failure.
 * @return 0; KELVOR_E_HANDLE (-10012) (checked first); KELVOR_E_PARAMETER (-10022) for a NULL
 *         @p reply; KELVOR_E_NOT_SUPPORTED (-10010) on other models; KELVOR_E_SEND_FAIL or
 *         KELVOR_E_RECEIVE_FAIL.
 */
KELVOR_API int32_t KELVOR_GetCOMMIPAddr(uint32_t session, char *reply);

/* end of section COMM_SETTINGS */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Self test and loop-back @{ */

/**
 * Open a card and run its SPI loop-back test; report the outcome as a status and as one line
 * of text for an operator.
 *
 * QL711, QL713B and QL713H: the instrument runs its own test on ":DIAGnostic:TEST:CARD:STATe?\n";
 * its reply is copied to @p text as received (at most textSize - 1 characters and a NUL), and
 * the status is that of the query, whatever the reply says. A failed query leaves an empty text.
 *
 * The other models: the card @p testKind is opened first (KELVOR_OpenSpecifiedCard()), then its
 * loop-back is asked for with a 4-byte frame: 0C 01 00 00 for the matrix boards, 0C 02 00 00 for
 * the RF card, 0C 04 00 00 for the adapter plate. Only boards that card open found fitted count:
 * a matrix board in slot i passes when bit i of reply byte 2 is set (QL712: when its 4-bit
 * result is 15, result j being the low nibble of byte 2 + j/2 for even j, the high one for odd
 * j); the RF card passes when its first 2 lines (types 8, 10, 11) or 4 lines (types 7, 9, 12, 13)
 * are good, and always when no RF board is fitted; the adapter plate when bit 0 is set. QL710
 * and QL710B with firmware 2.00 to 2.06 have no matrix-board loop-back: kind 0 passes without
 * asking. The firmware version is the one last read (KELVOR_Init() reads it); the self test
 * does not read it again.
 *
 * Texts, each ending in a line feed: "SelfTest Success!\n" (0); "Spi Loop Back Fail\n",
 * "RF Board Spi Loop Back Fail\n" or "Adapter Plate Spi Loop Back Fail\n" (-10008 for kinds
 * 0, 1, 2); "Network Communicate Fail!\n" (-10001, whatever made the loop-back exchange fail).
 * When card open fails its status is returned with: "HardWare Version is not supported! please
 * update MCU software!\n" (-10010), "No Card In Specified Slot!\n" (-10007), "No Card In KW5
 * Slot!\n" (-10013), "No Card In Adapter Board Slot!\n" (-10014), "Card Type Error!\n" (-10015),
 * "Communicate Fail!\n" (-10000, -10001), and an empty text for any other status.
 *
 * @param session   The instrument's VISA session.
 * @param testKind  0 = matrix card and its boards, 1 = RF card, 2 = adapter plate (1 and 2 on
 *                  QL710 and QL710B only; every other model always tests kind 0).
 * @param text      Caller's buffer for the text, or NULL (the test still runs, nothing is
 *                  written).
 * @param textSize  Size of @p text. Binary models: at most min(textSize, 512) - 1 characters
 *                  and a NUL; SCPI models: at most textSize - 1 characters and a NUL (a reply has
 *                  at most 1024 bytes). A size of 0 writes nothing.
 * @return 0; KELVOR_E_HANDLE (-10012) for an unknown session (nothing written);
 *         KELVOR_E_SPI_LOOPBACK (-10008); KELVOR_E_RECEIVE_FAIL (-10001) when a loop-back
 *         exchange failed; a card-open status (for example -10007, -10010, -10013, -10014,
 *         -10011 for an unknown RF card code, -10015, -10016, -10022 for a kind outside 0..2,
 *         -10000, -10001, -10027); KELVOR_E_RF_DEVICE_TYPE (-10011) also when card 1's stored
 *         type is no RF type at the loop-back check (@p text is left as it was then); on SCPI
 *         models KELVOR_E_SEND_FAIL or KELVOR_E_RECEIVE_FAIL.
 * @note Uses the instrument's record: one operation at a time per instrument.
 */
KELVOR_API int32_t KELVOR_SelfTest(uint32_t session, int32_t testKind, char *text,
                                   uint32_t textSize);

/**
 * Run the SPI loop-back tests and hand back the raw result of each position.
 *
 * QL713B, QL713H: @p values[0] = the decimal value of the reply to
 * ":DIAGnostic:TEST:CARD:SPILOOP?\n" (0 when it holds no number). QL711: the same query; its
 * reply holds one digit per slot, with one separator between them: values[i] = digit i, for the
 * 4 slots, stopping early where the reply ends. The other models first read the firmware
 * version (0B 00 00 00), then by @p testKind:
 * - 0: sends 0C 01 00 00; QL710, QL710B, QL713: values[i] = bit i of reply byte 2 for each slot
 *   of the card (5 on QL710/QL710B, 1 on QL713); QL712: the 21 4-bit results, values[j] = low
 *   nibble of byte 2 + j/2 for even j, high nibble for odd j (15 = good). QL710 and QL710B with
 *   firmware 2.00 to 2.06 return -10010 without the loop-back exchange.
 * - 1 (QL710, QL710B): sends 0C 02 00 00; values[0] = 1 when all lines of the RF card are good
 *   (2 lines for types 8, 10, 11; 4 for 7, 9, 12, 13), else 0.
 * - 2: sends 0C 04 00 00; QL710, QL710B: values[0] = bit 0 of reply byte 2.
 *
 * @param session        The instrument's VISA session.
 * @param testKind       0, 1 or 2 as for KELVOR_SelfTest(); ignored by QL711, QL713B, QL713H.
 * @param values         Caller's array of at least 21 entries (the most any branch writes:
 *                       QL712 kind 0). Must not be NULL.
 * @param positionCount  Receives the number of positions of card @p testKind (its segments per
 *                       row: 5, 1, 1 on QL710/QL710B; 4 on QL711; 21 on QL712; 1 on the QL713
 *                       models). Left unchanged for a kind outside 0..2. May be NULL.
 * @return 0; KELVOR_E_HANDLE (-10012) for an unknown session and KELVOR_E_PARAMETER (-10022) for
 *         a NULL @p values, nothing written either way; KELVOR_E_NOT_SUPPORTED (-10010) for a
 *         test the model or firmware lacks (kind 1 on models other than QL710/QL710B before any
 *         exchange, kind 2 after it); KELVOR_E_RF_DEVICE_TYPE (-10011) when card 1 has no RF type
 *         (open card 1 first); KELVOR_E_SLOT_NUMBER (-10021) for a kind outside 0..2 (after the
 *         version read); a transport status (-10000, -10001, -10027).
 * @note Uses the instrument's record: one operation at a time per instrument.
 */
KELVOR_API int32_t KELVOR_SPILoopTestInfo(uint32_t session, int32_t testKind, int32_t *values,
                                          int32_t *positionCount);

/**
 * Report, per slot, whether a board is fitted.
 *
 * QL711: values[i] = digit i of the reply to ":DIAGnostic:TEST:CARD:BIP?\n" (one digit per slot,
 * one separator between them; 4 slots, stopping early where the reply ends). QL713B, QL713H:
 * values[0] = the decimal value of that reply. The other models send 0A 00 00 00 and set
 * values[i] = bit i of the slot mask for i = 0 .. slotCount (slotCount + 1 values: 7 on QL710 and
 * QL710B, 2 on QL713, 22 on QL712), the mask being reply byte 2 (QL712: bytes 2, 3, 4, least
 * significant first). When that exchange fails the values are still written, all 0.
 *
 * @param session    The instrument's VISA session.
 * @param values     Caller's array of at least 22 entries (the most any model gets). Must not
 *                   be NULL.
 * @param slotCount  Receives the model's number of card slots (6 on QL710/QL710B, 4 on QL711,
 *                   21 on QL712, 1 on the QL713 models). May be NULL.
 * @return Binary models: the number of reply bytes received (a positive count) on success, or
 *         the exchange's negative status (-10000, -10001, -10027). QL711, QL713B, QL713H: 0, or
 *         KELVOR_E_SEND_FAIL / KELVOR_E_RECEIVE_FAIL. KELVOR_E_HANDLE (-10012) for an unknown
 *         session and KELVOR_E_PARAMETER (-10022) for a NULL @p values, nothing written.
 * @note Uses the instrument's record: one operation at a time per instrument.
 */
KELVOR_API int32_t KELVOR_BoardInPlaceInfo(uint32_t session, int32_t *values,
                                           int32_t *slotCount);

/* end of section SELF_TEST */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Relay life counters @{ */

/** The most counters KELVOR_GetRelayCount() ever writes: a QL711's four slots of 178 relays. */
#define KELVOR_MAX_RELAY_COUNTERS 712

/**
 * Read the relay life counters (how often each relay has closed). QL711, QL713B and QL713H only.
 *
 * QL711 asks ":ROUTe:LIFEtime:Relay:All?\n"; its reply holds relayCount / 4 counters for every
 * slot position, fitted or not, and @p values receives those of the fitted slots only, packed in
 * slot order (open card 0 first: before that no slot counts as fitted and @p count is 0).
 * QL713B and QL713H ask ":ROUTe:LIFEtime:Relay:ALL?\n" and every comma-separated value of the
 * reply is stored; @p count is then one less than the number of values stored (-1 for a reply
 * without any). Each value is read whole as a signed decimal number (white space and a sign in
 * front, zeros in front of any length), clamped to the int32_t range; a value that is not a
 * number is stored as 0; a reply with fewer values than expected stores those it has. The
 * reply is read to its end however many 1024-byte reads it takes (712 counters rarely fit in
 * one), so no tail of it is left on the session.
 *
 * @param session   The instrument's VISA session.
 * @param reserved  Ignored.
 * @param count     Receives the number of counters (see above). May be NULL.
 * @param values    Caller's array. At most KELVOR_MAX_RELAY_COUNTERS (712) entries are written,
 *                  and on QL711 never more than the card's relay count; 712 entries are
 *                  always enough. Must not be NULL.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED (-10010) on other models, with no
 *         exchange; KELVOR_E_PARAMETER (-10022) for a NULL @p values, with no exchange;
 *         KELVOR_E_SEND_FAIL (-10000) or KELVOR_E_RECEIVE_FAIL (-10001), @p count untouched
 *         (when the link fails part-way through a long reply, the counters before the failure
 *         have been written).
 * @note A QL711 record whose segment count is 0 (never the case after a search) gives 0
 *       counters rather than a division by zero.
 */
KELVOR_API int32_t KELVOR_GetRelayCount(uint32_t session, int32_t reserved, int32_t *count,
                                        int32_t *values);

/**
 * Reset every relay life counter: ":ROUTe:LIFEtime:RESEt:All\n", then "*OPC?\n", then the
 * instrument's error count is checked.
 *
 * @param session  The instrument's VISA session.
 * @return 0; KELVOR_E_HANDLE (-10012); KELVOR_E_NOT_SUPPORTED (-10010) on models other than
 *         QL711, QL713B, QL713H, with no exchange; KELVOR_E_INSTRUMENT_ERROR (-10031) when the
 *         instrument reported an error (its text: KELVOR_GetLastError()); KELVOR_E_SEND_FAIL or
 *         KELVOR_E_RECEIVE_FAIL.
 */
KELVOR_API int32_t KELVOR_ResetAllRelayCount(uint32_t session);

/**
 * Reset the life counter of one relay. QL711: ":ROUTe:LIFEtime:SLOT<slot>:RESEt <relay>\n";
 * QL713B, QL713H: ":ROUTe:LIFEtime:RESEt <relay>\n" (@p slot ignored); numbers as signed
 * decimals. Then "*OPC?\n" and the error-count check, as KELVOR_ResetAllRelayCount().
 *
 * @param session  The instrument's VISA session.
 * @param slot     Slot number (QL711 only). Not range-checked: the instrument judges it.
 * @param relay    Relay number. Not range-checked: the instrument judges it, and its complaint
 *                 comes back as KELVOR_E_INSTRUMENT_ERROR (-10031).
 * @return As KELVOR_ResetAllRelayCount().
 */
KELVOR_API int32_t KELVOR_ResetSpecifeidRelayCount(uint32_t session, int32_t slot,
                                                   int32_t relay);

/* end of section RELAY_COUNTERS */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Firmware update @{ */

/**
 * Load a new firmware image into the instrument's controller (every model, the same binary
 * block protocol on all).
 *
 * The file is sent unchanged in blocks of 128 bytes, each in a frame of n + 8 bytes:
 * 0C 00 (code, little-endian), then n, the low 16 bits of the sum of the block's bytes, and the
 * last-block flag (1 or 0), each as a big-endian 16-bit word, then the n bytes. The instrument
 * must acknowledge every block (reply byte 2 = 1) before the next one goes. A file whose size is
 * not a multiple of 128 ends with its short block flagged last; a size that is a multiple of 128,
 * 0 included, ends with an extra empty block 0C 00 00 00 00 00 00 01. After the last block a
 * QL713B also receives the closing frame 0E 00, written without waiting for a reply (its result
 * is not looked at).
 *
 * The image must be a regular file, and it is the file as it is when the update opens it: its
 * size is measured then, on the open file, and exactly that many bytes are sent. Anything else
 * (a FIFO, a device such as /dev/zero or /dev/null, a directory) is refused with
 * KELVOR_E_UPDATE_FILE_OPEN at once, before any exchange and without waiting for a writer;
 * its type is checked before it is opened, so no device is opened. A file that changes during
 * the update, so that it ends before that size or holds more than it, is a file error too: the
 * update stops with KELVOR_E_UPDATE_FILE_OPEN before the block that shows the change, and in
 * any case before the block flagged last, so the instrument never receives a cut or stretched
 * image as complete. It holds a partial image then, as after any aborted update.
 *
 * @param session   The instrument's VISA session.
 * @param filePath  Path of the image file, NUL-terminated. NULL is treated as a file that
 *                  cannot be opened.
 * @return 0 when every block was acknowledged; KELVOR_E_HANDLE (-10012); KELVOR_E_UPDATE_FILE_OPEN
 *         (-10006) when the file cannot be opened or is not a regular file (nothing sent), when
 *         reading it fails, or when it turns out shorter or longer than its size at the start
 *         (the update stops there: the block is not sent, nor any later one);
 *         KELVOR_E_UPDATE_CHECK (-10009) when a block is not acknowledged (the rest is not sent);
 *         a transport status (-10000, -10001, -10027) when a block exchange fails. The file is
 *         closed on every return. An aborted update is neither resumed nor rolled back.
 * @note The instrument's lock is held for the whole update, so no other thread's exchange with
 *       this instrument can fall between two blocks; other instruments are served meanwhile.
 */
KELVOR_API int32_t KELVOR_OnlineUpdate(uint32_t session, const char *filePath);

/**
 * Progress report of KELVOR_OnlineUpdateProgress(), called after every acknowledged block.
 *
 * @param sent   Image bytes sent and acknowledged so far.
 * @param total  Size of the image file in bytes, as measured when the update opened it.
 * @param user   The caller's pointer, handed through unchanged.
 * @return 0 to go on; any other value cancels the update before its next block.
 */
typedef int32_t (*KELVOR_ProgressCallback)(uint64_t sent, uint64_t total, void *user);

/**
 * Load a firmware image as KELVOR_OnlineUpdate() does (the same frames, the same checks, the same
 * statuses), reporting the progress after every acknowledged block and letting the caller cancel.
 *
 * The callback runs on the calling thread between two blocks, with the instrument's lock held
 * (other threads' operations on this instrument wait; other instruments are free); it must not
 * start another exchange with the same instrument, and a search started from it is refused
 * (KELVOR_E_PARAMETER). A file of n bytes gives
 * ceil(n / 128) reports, plus one more when n is a multiple of 128 (0 included) for the closing
 * empty block; the last report has sent == total. Should the file change while the update
 * runs (another program writing it between two reports, say), the update stops with
 * KELVOR_E_UPDATE_FILE_OPEN, as KELVOR_OnlineUpdate() describes.
 *
 * Cancelling: when the callback returns non-zero, no further block is sent, no closing frame
 * goes to a QL713B, the file is closed and the update returns KELVOR_E_UPDATE_CHECK (-10009),
 * the status of an update the instrument did not complete; the caller tells a cancellation from
 * a refused block by its own answer. The instrument is left holding a partial image, as after
 * any aborted update: run the update again before relying on it. A non-zero answer to the
 * report of the last block cancels nothing (the image is complete by then): the update finishes
 * and returns 0.
 *
 * @param session   The instrument's VISA session.
 * @param filePath  Path of the image file, NUL-terminated; NULL is a file that cannot be opened.
 * @param callback  Progress callback, or NULL (the update then behaves as KELVOR_OnlineUpdate()).
 * @param user      Handed to @p callback unchanged.
 * @return As KELVOR_OnlineUpdate(), and KELVOR_E_UPDATE_CHECK (-10009) when cancelled.
 */
KELVOR_API int32_t KELVOR_OnlineUpdateProgress(uint32_t session, const char *filePath,
                                               KELVOR_ProgressCallback callback, void *user);

/* end of section FIRMWARE_UPDATE */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Pass-through I/O and library version @{ */

/**
 * Formatted write-and-read on a session, handed to VISA's viVQueryf unchanged.
 *
 * @param session      Any VISA session (not looked up in the instrument table).
 * @param writeFormat  VISA formatted-write format, for example "*IDN?\n".
 * @param readFormat   VISA formatted-read format, for example "%t".
 * @param ...          The values the write format takes, then the destinations of the read.
 * @return VISA's status, unchanged.
 * @note Holds the instrument's lock for the call, so it never falls into another thread's
 *       operation on that instrument (a write and the read that follows are two calls, though).
 */
KELVOR_API int32_t KELVOR_viQueryf(uint32_t session, const char *writeFormat,
                                   const char *readFormat, ...);

/**
 * Raw read on a session: VISA's viRead with the same arguments and VISA's own status.
 * Holds the instrument's lock for the call.
 */
KELVOR_API int32_t KELVOR_viRead(uint32_t session, uint8_t *buffer, uint32_t count,
                                 uint32_t *returnCount);

/**
 * Raw write on a session: VISA's viWrite with the same arguments and VISA's own status.
 * Holds the instrument's lock for the call.
 */
KELVOR_API int32_t KELVOR_viWrite(uint32_t session, const uint8_t *buffer, uint32_t count,
                                  uint32_t *returnCount);

/**
 * Write the library version, "1.1.2453" and its NUL (9 bytes), into @p text.
 *
 * @param text  Caller's buffer of at least 9 bytes, or NULL (nothing is written).
 */
KELVOR_API void KELVOR_GetLibVersion(char *text);

/* end of section PASS_THROUGH */
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_H */
