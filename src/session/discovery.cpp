#include "session/discovery.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/bounded.h"
#include "kelvor.h"
#include "models/catalogue.h"
#include "session/exchange_lock.h"
#include "session/transport.h"
#include "visa/trace.h"
#include "visa/visa_binding.h"

namespace kelvor {

void DefaultSleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void (*SleepMilliseconds)(uint32_t) = DefaultSleepMilliseconds;

namespace {

constexpr char kIdentityQuery[] = "*IDN?\n";
constexpr std::string_view kManufacturers[] = {"VM", "Valdmoore", "Corvantis"};

// Opens, probes and checks one resource. Returns the accepted model field through `model`
// (pointing into `reply`), or false when the resource is to be skipped (session closed).
bool ProbeResource(const char *descriptor, ViSession instrument, char (&reply)[kIdentityReplySize + 1],
                   std::string_view &model) {
    if (std::strncmp(descriptor, "ASRL", 4) == 0) {
        if (visa::SetAttribute(instrument, visa::kAttrAsrlBaud, DriverBaudRate) < 0) return false;
        visa::Flush(instrument, visa::kReadBufferDiscard);
    }
    if (IsSocketResource(descriptor)) {
        // A raw socket has no message end: without a termination character the read would
        // wait for all 400 bytes and time out. The identity reply is a line, so the read ends
        // at its line end, as it does on a serial line. A VISA that refuses the attributes
        // leaves the read as it was (the resource then goes unanswered, as before).
        visa::SetAttribute(instrument, visa::kAttrTermChar, '\n');
        visa::SetAttribute(instrument, visa::kAttrTermCharEnabled, 1);
    }
    ViUInt32 written = 0;
    ViStatus status =
        visa::Write(instrument, reinterpret_cast<const unsigned char *>(kIdentityQuery), 6, &written);
    if (status == visa::kErrorResourceLocked) {
        // Another program holds the instrument (a firmware update, a sequence of its own) for
        // longer than this search waits: the identity query never reached it, and the search
        // goes on without it rather than disturb it.
        if (visa::TraceEnabled()) {
            char note[352];
            TextBuilder(note).Format("search: %s is locked by another session; left out of this "
                                     "search",
                                     descriptor);
            visa::TraceNote(note);
        }
        return false;
    }
    if (status < 0) return false;
    ViUInt32 got = 0;
    std::memset(reply, 0, sizeof reply);
    if (visa::Read(instrument, reinterpret_cast<unsigned char *>(reply), kIdentityReplySize, &got) <
        0)
        return false;
    if (got > kIdentityReplySize) got = kIdentityReplySize;
    reply[got] = '\0';
    IdentityFields fields = SplitIdentityReply(std::string_view(reply, BoundedLength(reply, got)));
    if (!fields.valid || !IsAcceptedManufacturer(fields.manufacturer)) return false;
    model = fields.model;
    return true;
}

// True when one of the first `count` records (those of this search) holds `descriptor`.
bool AlreadyFound(const char *descriptor, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (std::strncmp(InstrumentTable[i].resourceName, descriptor, kResourceNameSize) == 0)
            return true;
    return false;
}

}  // namespace

IdentityFields SplitIdentityReply(std::string_view reply) {
    size_t first = reply.find(',');
    if (first == std::string_view::npos) return {false, {}, {}};
    size_t second = reply.find(',', first + 1);
    if (second == std::string_view::npos) return {false, {}, {}};
    std::string_view manufacturer = reply.substr(0, first);
    std::string_view model = reply.substr(first + 1, second - first - 1);
    if (manufacturer.size() > 49 || model.size() > 19) return {false, {}, {}};
    return {true, manufacturer, model};
}

bool IsAcceptedManufacturer(std::string_view manufacturer) {
    for (std::string_view accepted : kManufacturers)
        if (manufacturer == accepted) return true;
    return false;
}

int32_t IdentifyModel(InstrumentRecord &record, std::string_view modelField, uint32_t instrument) {
    const ModelRow *row = FindModelRow(modelField);
    if (row == nullptr) return KELVOR_E_NOT_SUPPORTED;
    if (row->serialEndNone) {
        visa::SetAttribute(instrument, visa::kAttrAsrlEndIn, visa::kAsrlEndNone);
        if (row->pauseAndDiscard) {
            // The QL711's text comes in zero-padded blocks: read up to the line end, a reply
            // would leave its padding behind, to be taken for the next answer.
            if (IsSocketResource(record.resourceName))
                visa::SetAttribute(instrument, visa::kAttrTermCharEnabled, 0);
            SleepMilliseconds(1000);
            visa::Flush(instrument, visa::kReadBufferDiscard);
        }
    }
    ApplyModelRow(*row, record);
    return 0;
}

int32_t Search(KELVOR_InstrumentListEntry *list, const char *expression, int32_t *countOut,
               bool &completed) {
    completed = false;
    int32_t localCount = 0;
    int32_t &count = countOut ? *countOut : localCount;
    count = 0;
    // The table is rebuilt with every other operation kept out: it waits for those under way.
    // A search started from inside an operation (a progress callback) would wait for itself.
    TableWriteGuard table;
    if (!table.Held()) return KELVOR_E_PARAMETER;
    if (ResourceManagerSession != 0) {
        visa::Close(ResourceManagerSession);
        ResourceManagerSession = 0;
    }
    ViStatus status = visa::OpenDefaultRM(&ResourceManagerSession);
    if (status < 0) {
        visa::Close(ResourceManagerSession);
        return status;
    }

    // The find list is taken at its word only as far as it keeps its word: the count bounds the
    // loop but does not drive it past the first failing viFindNext, nor past the resources a
    // search ever examines; a descriptor is read as at most 255 characters, whatever the library
    // wrote; a name already in the table (the library listed it twice) is not opened again.
    char descriptor[256] = {};
    ViFindList findList = 0;
    ViUInt32 remaining = 0;
    if (visa::FindRsrc(ResourceManagerSession, expression, &findList, &remaining, descriptor) < 0)
        return 0;

    char reply[kIdentityReplySize + 1];
    for (uint32_t examined = 0;
         remaining != 0 && count < kMaxInstruments && examined < kMaxResourcesExamined;
         ++examined) {
        --remaining;
        descriptor[sizeof descriptor - 1] = '\0';
        // Moves on to the next resource; false when there is none (VISA says so by failing).
        auto next = [&] { return visa::FindNext(findList, descriptor) >= 0; };
        if (AlreadyFound(descriptor, count)) {
            if (remaining != 0 && !next()) break;
            continue;
        }
        ViSession instrument = 0;
        if (visa::Open(ResourceManagerSession, descriptor, visa::kNoLock, 0, &instrument) < 0) {
            if (!next()) break;
            continue;
        }
        std::string_view model;
        // A descriptor the record cannot hold whole is skipped rather than cut.
        bool fits = BoundedLength(descriptor, sizeof descriptor) < kResourceNameSize;
        if (!fits || !ProbeResource(descriptor, instrument, reply, model)) {
            visa::Close(instrument);
            if (!next()) break;
            continue;
        }
        InstrumentRecord &record = InstrumentTable[count];
        // Another instrument takes over this record (the one before is gone, or found later):
        // the crosspoints stored for that one are not this one's, and KELVOR_OpSwitch would
        // close them here. The same instrument found again keeps its stored crosspoints.
        if (std::strncmp(record.resourceName, descriptor, kResourceNameSize) != 0)
            for (CardState &card : record.cards) std::memset(card.pattern, 0, sizeof card.pattern);
        record.session = instrument;
        CopyText(record.resourceName, sizeof record.resourceName, descriptor);
        record.cardsReset = 0;
        int32_t identified = IdentifyModel(record, model, instrument);
        if (identified < 0) return identified;
        ++count;
        if (remaining != 0 && !next()) break;
    }

    if (list != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            std::memset(&list[i], 0, sizeof list[i]);
            CopyText(list[i].resourceName, sizeof list[i].resourceName,
                     InstrumentTable[i].resourceName);
            list[i].modelCode = InstrumentTable[i].modelCode;
        }
    }
    completed = true;
    return 0;
}

}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_FindRsrc(KELVOR_InstrumentListEntry *list, int32_t *count) {
    bool completed = false;
    int32_t status = Search(list, kAllBusesExpression, count, completed);
    if (completed) {
        GpibSearchPending = 0;
        BusSearchPending = 0;
    }
    return status;
}

extern "C" KELVOR_API int32_t KELVOR_FindRsrcEx(KELVOR_InstrumentListEntry *list,
                                               const char *expression, int32_t *count) {
    if (expression == nullptr) {
        if (count != nullptr) *count = 0;
        return KELVOR_E_PARAMETER;
    }
    bool completed = false;
    int32_t status = Search(list, expression, count, completed);
    if (completed) {
        std::string_view e(expression);
        if (e.find("GPIB") != std::string_view::npos) GpibSearchPending = 0;
        if (e.find("TCPIP") != std::string_view::npos && e.find("USB") != std::string_view::npos &&
            e.find("ASRL") != std::string_view::npos)
            BusSearchPending = 0;
    }
    return status;
}

extern "C" KELVOR_API int32_t KELVOR_Connect(const char *resourceName, uint32_t *session) {
    if (resourceName == nullptr) return KELVOR_E_RESOURCE_NOT_PRESENT;
    int32_t count = 0;
    if (resourceName[0] == 'G') {
        if (GpibSearchPending) KELVOR_FindRsrcEx(ConnectScanList, kAllBusesExpression, &count);
    } else if (BusSearchPending) {
        const char *expression =
            IsSocketResource(resourceName) ? kNonGpibAndSocketsExpression : kNonGpibExpression;
        int32_t status = KELVOR_FindRsrcEx(ConnectScanList, expression, &count);
        if (status < 0) return status;
    }

    TableReadGuard table;
    InstrumentRecord *record = nullptr;
    for (InstrumentRecord &candidate : InstrumentTable) {
        // A record no search ever filled holds no instrument, whatever its (empty) name.
        if (candidate.session != 0 &&
            std::strncmp(candidate.resourceName, resourceName, kResourceNameSize) == 0) {
            record = &candidate;
            break;
        }
    }
    if (record == nullptr) return KELVOR_E_RESOURCE_NOT_PRESENT;
    std::lock_guard<std::recursive_mutex> exchange(
        ExchangeLock(static_cast<int>(record - InstrumentTable)));
    if (session != nullptr) *session = record->session;
    if (record->cardsReset == 0) {
        ResetCardStates(*record);
        record->cardsReset = 1;
    }
    if (IsScpiModel(record->modelCode)) {
        int32_t status = SendCommand(record->session, ":SYSTem:ERRor:CLEAR\n", 1);
        if (status < 0) return status;
    }
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_DisConnect(uint32_t) { return 0; }
