// The device side of USBTMC (with USB488) for one interface: what an instrument's USB function
// does with the bytes of its control, bulk and interrupt endpoints, whatever carries them. The
// usbfs emulation in fake_usbtmc.cpp hands it each transfer and takes back its answer; the
// choices it makes are listed at the top of fake_usbtmc.h. Not thread-safe by itself: its owner
// locks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_usbtmc.h"
#include "instrument.h"

namespace fake_usb {

// Little helpers for spelling bytes on the wire.
namespace wire {
inline void PutLe16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}
inline void PadTo4(std::vector<uint8_t> &b) {
    while (b.size() % 4 != 0) b.push_back(0);
}
// A short text from a printf format and up to three integers.
inline std::string Format(const char *fmt, int a, int b = 0, int c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}
}  // namespace wire

struct UsbtmcFunction {
    using Bytes = std::vector<uint8_t>;
    using Clock = std::chrono::steady_clock;

    UsbtmcFunction(std::unique_ptr<sim::Instrument> instrument, uint16_t vendorId,
                   uint16_t productId, std::string serial, const DeviceOptions &options);

    // --- Transfers: each returns how the transfer ended, 0 or a negative errno ---------------
    // One bulk-OUT transfer.
    int BulkOut(const Bytes &data);
    // One bulk-IN transfer with room for `bufferLength` bytes: false while the device has nothing
    // to send (the transfer stays pending), else true with the bytes sent in `in`.
    bool BulkIn(int bufferLength, Clock::time_point now, Bytes &in, int &status);
    // One interrupt-IN transfer, as BulkIn.
    bool InterruptIn(int bufferLength, Bytes &in, int &status);
    // One control transfer: the 8 setup bytes and the data stage of an OUT request; the reply of
    // an IN request, at most `room` bytes, in `in`. A request the device does not know stalls.
    int Control(const Bytes &setupAndData, size_t room, Bytes &in);
    // CLEAR_FEATURE(ENDPOINT_HALT) as usbfs sends it for USBDEVFS_CLEAR_HALT; false when the
    // device has no such endpoint.
    bool ClearHalt(uint8_t endpoint);
    // A port reset: no halts, nothing half sent or received, no queued replies.
    void Reset();
    // When a reply that waits only for its time will be ready, if one does.
    std::optional<Clock::time_point> ReplyDueAt() const;
    // The halt flag of an endpoint, nullptr for one the device does not have.
    bool *HaltFlag(uint16_t endpoint);

    // --- What the device is ------------------------------------------------------------------
    std::unique_ptr<sim::Instrument> instrument;
    std::string serial;
    DeviceOptions options;
    Bytes deviceDescriptor, configDescriptor;

    // --- Faults ------------------------------------------------------------------------------
    bool haltOut = false, haltIn = false, haltInterrupt = false;
    bool silent = false;
    std::chrono::milliseconds replyDelay{0};

    // --- Records -----------------------------------------------------------------------------
    std::vector<BulkOutMessage> messages;
    std::vector<std::string> received;
    std::vector<std::string> protocolErrors;

private:
    void Error(std::string text) { protocolErrors.push_back(std::move(text)); }
    void Parse(const Bytes &data);
    void DeliverIfComplete();
    bool ReplyReady(Clock::time_point now) const;
    void BuildReply();
    void ClearDeviceState();
    uint8_t StatusByte() const;
    std::optional<Bytes> Answer(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                                uint16_t length);
    std::optional<Bytes> InterfaceRequest(uint8_t req, uint16_t value, uint16_t length);
    std::optional<Bytes> EndpointRequest(uint8_t req, uint16_t value, uint16_t index);

    std::string message_;  // data of an unfinished message (transfers without EOM)
    struct OutTransfer {
        bool active = false;  // a DEV_DEP_MSG_OUT whose data continues in the next transfer
        uint8_t bTag = 0;
        uint32_t remaining = 0;
        uint32_t received = 0;
        bool eom = false;
        uint32_t padding = 0;  // alignment bytes still to skip
    } outTransfer_;
    uint8_t lastOutTag_ = 0;
    uint32_t abortOutBytes_ = 0;

    struct Request {
        uint8_t bTag = 0;
        uint32_t maxSize = 0;
        bool useTerm = false;
        uint8_t term = 0;
        Clock::time_point at;
    };
    std::optional<Request> request_;  // a REQUEST_DEV_DEP_MSG_IN not answered yet
    uint8_t lastInTag_ = 0;
    std::deque<uint8_t> inFifo_;        // a DEV_DEP_MSG_IN being sent
    uint32_t inTransferDataBytes_ = 0;  // message data bytes in the transfer in inFifo_
    bool inTransferStarted_ = false;    // some of it has been read by the host
    bool shortPacketPending_ = false;   // an aborted transfer still to be ended by a short packet
    uint32_t abortInBytes_ = 0;
    std::deque<Bytes> interruptQueue_;
};

}  // namespace fake_usb
