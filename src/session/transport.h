// The locked transport primitives. Apart from discovery, the pass-through exports and two
// documented exceptions, every exchange with an instrument goes through these. Each holds its
// instrument's exchange lock (session/exchange_lock.h) from its first write to its last read,
// drops input an earlier exchange left behind before it writes, and bounds a reply read in
// several pieces by kReplyTimeoutMs. VISA statuses never leave them: a failed write is -10000,
// a failed read -10001.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvor {

inline constexpr size_t kReplyTextSize = 4096;  // every SCPI reply buffer
inline constexpr uint32_t kMaxReadSize = 1024;  // at most this much is read per SCPI read
inline constexpr int kMaxErrorQueries = 51;     // ":SYSTem:ERRor:Next?\n" copies in 1024 bytes
inline constexpr int kMaxReplyReads = 64;       // reads of one reply: at most 64 KiB are taken
// The I/O time-out of every session: VISA's default, which the library leaves in place. A reply
// read in several pieces ends once this much time has passed since its first read began.
inline constexpr uint32_t kReplyTimeoutMs = 2000;

using ReplyText = char[kReplyTextSize];

// True for a raw TCP socket resource name ("TCPIP0::host::port::SOCKET", any letter case).
bool IsSocketResource(const char *name);

// Writes `length` bytes of `frame`, reads one reply of up to 400 bytes into `response` (zeroed
// first, even when the arguments are rejected). Returns the byte count read, or -10000 (write
// failed, session 0, null frame, length <= 0), -10001 (read failed), -10027 (reply began with
// FF FF FF FF).
//
// A binary reply carries no end mark of its own, and a raw socket carries no message end
// either: there the reply is the 400-byte block the instrument sends for every frame (as on a
// serial line), and the read ends at its count. On a table instrument reached over a raw socket
// the block is read whole, in as many reads as it takes: a read that ends early (at a 0x0A byte,
// the session's termination character being on for its text replies, or wherever a VISA takes a
// packet to end) is followed by another for the rest, so that the tail of a reply never becomes
// the answer to the next frame. A block still incomplete when a read fails, or once
// kReplyTimeoutMs have passed since the first read began, is -10001, and what is left of it is
// dropped before the next exchange. Other sessions take one read, as ever.
int32_t ExchangeFrame(uint32_t session, const uint8_t *frame, int32_t length, uint8_t *response);

// Writes `text`; when the low 16 bits of `confirm` are non-zero, also writes "*OPC?\n" and
// reads (and ignores) one reply. Returns 0, -10000 or -10001.
int32_t SendCommand(uint32_t session, const char *text, uint32_t confirm);

// As SendCommand, then asks ":SYSTem:ERRor:COUNt?\n". With a count above 0 it asks
// ":SYSTem:ERRor:Next?\n" that many times in one write (at most 51, which is what one
// 1024-byte write holds; a larger count is asked for 51 times), reads the answers (see
// DrainErrorQueue), keeps
// the text of the last error in `errorText` and returns -10031. Returns 0 when the count is 0,
// negative or not a number (errorText untouched); -10000 or -10001 on a transport failure.
int32_t SendCommandChecked(uint32_t session, const char *text, char *errorText,
                           size_t errorTextSize, uint32_t confirm);

// Receives the text of a reply piece by piece, as QueryReply reads it.
class ReplyConsumer {
public:
    virtual void Take(const char *bytes, size_t size) = 0;

protected:
    ~ReplyConsumer() = default;
};

// Writes `text` and reads the whole reply, in reads of up to 1024 bytes: the first read as
// always, then more while VISA reports the count filled (the instrument has more to send) and
// no line end has arrived, at most kMaxReplyReads reads in all. Long replies (the QL711's
// 712 relay counters or positions) would otherwise leave their tail on the session, to be taken
// as the answer to the next query. A time-out on a later read ends the reply, as it does on a
// serial line without a termination character. A reply still going after kMaxReplyReads reads,
// or once kReplyTimeoutMs have passed since its first read began, is not this query's whole
// answer: -10001, and its tail is dropped before the next exchange. The text ends at its first
// NUL byte: later bytes are read but not passed on. Returns 0, -10000, -10001.
int32_t QueryReply(uint32_t session, const char *text, ReplyConsumer &consumer);

// QueryReply into `reply`, keeping the first 4095 bytes of the text. The reply buffer is
// neither cleared nor terminated here: callers pass a zeroed buffer. Returns 0, -10000, -10001.
int32_t QueryText(uint32_t session, const char *text, ReplyText &reply);

// Turns an error-queue reply (lines "code,message") into the text after the first comma of its
// last non-empty line, into `errorText` of `errorTextSize` bytes. Always succeeds.
void ExtractErrorText(const char *replyText, char *errorText, size_t errorTextSize);

}  // namespace kelvor

namespace kelvor {

// The error drain shared by the checked writes: with the exchange lock already held by the caller,
// writes ":SYSTem:ERRor:Next?\n" min(count, maxQueries) times in one write, reads the answers
// in reads of up to 1024 bytes (one read, unless a read ends at a line end or at its count
// before every answer has come: then more, until all have, at most kMaxReplyReads) and
// extracts the last error's text into `errorText`. Returns -10031, or -10000 / -10001 on a
// transport failure of the write or the first read (errorText untouched then).
int32_t DrainErrorQueue(uint32_t session, int32_t count, int maxQueries, char *errorText,
                        size_t errorTextSize);

// Writes exactly the bytes of a NUL-terminated text; VISA's status.
int32_t WriteText(uint32_t session, const char *text);

}  // namespace kelvor
