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
 * Threads: every exchange with an instrument holds one process-wide re-entrant lock from its
 * first write to its last read, so exchanges of different threads never interleave on the wire.
 * The per-instrument state is not locked: run one operation at a time per instrument, and do not
 * search for instruments while other threads are working.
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
 * @note Do not call it while another thread runs an operation on the same instrument.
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

/* end of section DISCOVERY */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Initialisation and control mode @{ */

/* end of section INIT */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Switching @{ */

/* end of section SWITCHING */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Device information @{ */

/* end of section DEVICE_INFO */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Serial numbers @{ */

/* end of section SERIAL_NUMBERS */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Communication settings @{ */

/* end of section COMM_SETTINGS */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Self test and loop-back @{ */

/* end of section SELF_TEST */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Relay life counters @{ */

/* end of section RELAY_COUNTERS */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Firmware update @{ */

/* end of section FIRMWARE_UPDATE */
/** @} */

/* ------------------------------------------------------------------------------------------ */
/** @name Pass-through I/O and library version @{ */

/* end of section PASS_THROUGH */
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_H */
