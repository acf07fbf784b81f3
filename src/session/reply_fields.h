// Comma-separated replies read piece by piece (QueryReply), split into fields, and each field
// converted to a number as its characters arrive (base/number_fields.h). No field is ever held
// in a buffer, so none is cut: a field of any length converts to the value it spells, even when
// it straddles two reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/number_fields.h"
#include "session/transport.h"

namespace kelvor {

// Splits a reply at `separator` and converts each field with `Field` as its characters arrive.
// Runs of separators count as one and empty fields are skipped, as the standard tokeniser does.
// `visit(value)` is called once per field, in reply order, and returns false to ignore the rest
// of the reply.
template <typename Field, typename Visit>
class FieldSplitter final : public ReplyConsumer {
public:
    FieldSplitter(char separator, Visit visit) : separator_(separator), visit_(visit) {}

    void Take(const char *bytes, size_t size) override {
        for (size_t i = 0; i < size && !stopped_; ++i) {
            if (bytes[i] == separator_) {
                Flush();
            } else {
                if (!inField_) {
                    field_ = Field{};
                    inField_ = true;
                }
                field_.Put(bytes[i]);
            }
        }
    }

    // Hands on the last field; call once the reply is complete.
    void Finish() { Flush(); }

private:
    void Flush() {
        if (inField_ && !stopped_) stopped_ = !visit_(field_.value());
        inField_ = false;
    }

    char separator_;
    Visit visit_;
    Field field_{};
    bool inField_ = false;
    bool stopped_ = false;
};

// Queries `command` and passes the value of each comma-separated field of the reply, converted
// by `Field`, to `visit`. Returns QueryReply's status.
template <typename Field, typename Visit>
int32_t QueryFields(uint32_t session, const char *command, Visit visit) {
    FieldSplitter<Field, Visit> fields(',', visit);
    int32_t status = QueryReply(session, command, fields);
    if (status < 0) return status;
    fields.Finish();
    return 0;
}

}  // namespace kelvor
