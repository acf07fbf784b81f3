// Comma-separated replies read piece by piece (QueryReply), split into fields as they arrive.
#pragma once

#include <cstddef>
#include <string_view>

#include "session/transport.h"

namespace kelvor {

// Splits a reply into fields at `separator`. Runs of separators count as one and empty fields
// are skipped, as the standard tokeniser does. A field is handed on with at most its first 31
// characters. `visit(field)` returns false to ignore the rest of the reply.
template <typename Visit>
class FieldSplitter final : public ReplyConsumer {
public:
    FieldSplitter(char separator, Visit visit) : separator_(separator), visit_(visit) {}

    void Take(const char *bytes, size_t size) override {
        for (size_t i = 0; i < size && !stopped_; ++i) {
            if (bytes[i] == separator_)
                Flush();
            else if (length_ < sizeof field_)
                field_[length_++] = bytes[i];
        }
    }

    // Hands on the last field; call once the reply is complete.
    void Finish() { Flush(); }

private:
    void Flush() {
        if (length_ > 0 && !stopped_) stopped_ = !visit_(std::string_view(field_, length_));
        length_ = 0;
    }

    char separator_;
    Visit visit_;
    char field_[31];
    size_t length_ = 0;
    bool stopped_ = false;
};

// Queries `command` and passes each comma-separated field of the reply to `visit`.
// Returns QueryReply's status.
template <typename Visit>
int32_t QueryFields(uint32_t session, const char *command, Visit visit) {
    FieldSplitter<Visit> fields(',', visit);
    int32_t status = QueryReply(session, command, fields);
    if (status < 0) return status;
    fields.Finish();
    return 0;
}

}  // namespace kelvor
