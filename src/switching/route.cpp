// Route commands of the text models: the crosspoint list, and its write with the operation-
// complete and error-count queries in one message.
#include <bit>
#include <cstring>
#include <string_view>

#include "kelvor.h"
#include "session/exchange_lock.h"
#include "session/instrument_hold.h"
#include "session/reply_fields.h"
#include "session/transport.h"
#include "switching/switching.h"
#include "visa/visa_binding.h"

namespace kelvor {
namespace {

constexpr char kRouteHead[] = ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@";
constexpr char kOpenAll[] = ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:OPEN:ALL\n";

// One position of the route list, "column!row": the head before the first, a comma before the
// others.
void AppendPosition(TextBuilder &text, bool &first, uint32_t column, uint32_t row) {
    if (first) {
        text.Append(kRouteHead);
        first = false;
    } else {
        text.Append(',');
    }
    text.AppendUnsigned(column);
    text.Append('!');
    text.AppendUnsigned(row);
}

// Row and column (0-based) of ascending crosspoint numbers in rows of `width`: neighbouring
// crosspoints, the common case, cost no division.
class RowAndColumn {
public:
    explicit RowAndColumn(uint32_t width) : width_(width) {}

    void MoveTo(uint32_t p) {
        const uint64_t step = static_cast<uint64_t>(p) - last_;
        if (p >= last_ && step < width_) {
            column_ += step;
            if (column_ >= width_) {
                column_ -= width_;
                ++row_;
            }
        } else {
            row_ = p / width_;
            column_ = p % width_;
        }
        last_ = p;
    }
    uint32_t row() const { return row_; }
    uint32_t column() const { return static_cast<uint32_t>(column_); }

private:
    uint64_t width_;
    uint32_t last_ = 0;
    uint32_t row_ = 0;
    uint64_t column_ = 0;
};

void FinishRoute(TextBuilder &text, bool nothingClosed) {
    if (nothingClosed)
        text.Append(kOpenAll);
    else
        text.Append(")\n");
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first two lines of a reply, each trimmed of leading blanks and trailing blanks and CRs.
// A line ends at "\n"; what follows the last "\n" is a line when there is anything. Empty
// lines count like any other: "\n2\n" is an empty "*OPC?" answer and the error count 2.
int SplitReplyLines(std::string_view reply, std::string_view lines[2]) {
    int found = 0;
    while (!reply.empty() && found < 2) {
        size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply.remove_prefix(end == std::string_view::npos ? reply.size() : end + 1);
        while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
        while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r'))
            line.remove_suffix(1);
        lines[found++] = line;
    }
    return found;
}

// The error count of a line, read whole (zeros in front of the number never cut it off).
int32_t CountOf(std::string_view line) { return FieldValue<DecimalField>(line); }

ViStatus ReadRouteReply(uint32_t session, char (&reply)[kMaxReadSize + 1]) {
    std::memset(reply, 0, sizeof reply);
    ViUInt32 got = 0;
    return visa::Read(session, reinterpret_cast<unsigned char *>(reply), kMaxReadSize, &got);
}

// Calls `take(p)` for each set bit p below `limit` of the first n pattern words, in ascending
// order; when `take` answers false, the rest of that word is passed over.
template <typename Take>
void ForEachClosed(const uint32_t *words, uint32_t n, uint32_t limit, Take take) {
    for (uint32_t j = 0; j < n && words != nullptr; ++j) {
        for (uint32_t bits = words[j]; bits != 0; bits &= bits - 1) {
            uint32_t p = 32 * j + static_cast<uint32_t>(std::countr_zero(bits));
            if (p >= limit || !take(p)) break;
        }
    }
}

}  // namespace

void BuildShortRouteText(const CardState &card, const uint32_t *words, uint32_t n,
                         TextBuilder &text) {
    const uint32_t width = static_cast<uint32_t>(card.columns) * card.segmentsPerRow;
    const uint32_t limit = card.rows * width;
    bool first = true;
    RowAndColumn at(width);
    ForEachClosed(words, n, limit, [&](uint32_t p) {
        at.MoveTo(p);
        AppendPosition(text, first, at.column() + 1, at.row() + 1);
        // A long list stops taking this word's further crosspoints; each later word still adds
        // its first one.
        return text.size() < kShortRouteCut;
    });
    FinishRoute(text, first);
}

void BuildFullRouteText(const CardState &card, const uint32_t *words, uint32_t n,
                        TextBuilder &text) {
    const uint32_t columns = card.columns;
    const uint32_t limit = card.rows * columns;
    bool first = true;
    RowAndColumn at(columns);
    ForEachClosed(words, n, limit, [&](uint32_t p) {
        at.MoveTo(p);
        AppendPosition(text, first, at.column() + 1, at.row() + 1);
        return true;
    });
    // Auxiliary channels are written as channel!0.
    for (uint32_t i = 0; i < card.switchCount && i < 2; ++i)
        if (card.switchState[i] == 1) AppendPosition(text, first, i + 1, 0);
    FinishRoute(text, first);
}

int32_t SendRouteCommand(uint32_t session, char *text, size_t capacity, char *errorText,
                         size_t errorTextSize) {
    ExchangeGuard guard(session);  // route write, count read and error drain form one exchange
    TextBuilder message = TextBuilder::Continue(text, capacity);
    if (!message.Append(kRouteSuffix)) return KELVOR_E_PARAMETER;
    // ...and no other program's query may come between them (its answer would be taken for the
    // error count, or the drain would empty its error queue).
    InstrumentHold hold(session);
    if (hold.Status() != 0) return hold.Status();
    if (WriteText(session, message.c_str()) < 0) return KELVOR_E_SEND_FAIL;

    char reply[kMaxReadSize + 1];
    if (ReadRouteReply(session, reply) < 0) return KELVOR_E_RECEIVE_FAIL;
    std::string_view lines[2];
    int32_t count;
    if (SplitReplyLines(reply, lines) == 2) {
        count = CountOf(lines[1]);
    } else {
        // The error count did not come with the "*OPC?" answer (a serial line ends each read
        // at a line end): it is the first line of the next reply.
        if (ReadRouteReply(session, reply) < 0) return KELVOR_E_RECEIVE_FAIL;
        count = SplitReplyLines(reply, lines) > 0 ? CountOf(lines[0]) : 0;
    }
    if (count <= 0) return 0;
    return DrainErrorQueue(session, count, kMaxRouteErrorQueries, errorText, errorTextSize);
}

}  // namespace kelvor
