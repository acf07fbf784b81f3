// An instrument that answers after the time-out: the query that gave up fails, and the answer
// that comes late is never taken for a later query's, on whatever transport the session runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "e2e_support.h"

namespace e2e {

// A query through the library: its status and its answer as text.
using Query = std::function<std::pair<int32_t, std::string>()>;

// Queries whose answers differ: the GPIB address and the IP address text (QL711, QL713B,
// QL713H); the first serial number and the main board's hardware version (binary models).
inline Query GpibAddressOf(uint32_t s) {
    return [s] {
        int32_t address = -1;
        int32_t status = KELVOR_GetGPIBAddress(s, &address);
        return std::make_pair(status, std::to_string(address));
    };
}
inline Query IpAddressOf(uint32_t s) {
    return [s] {
        char text[1024] = {};
        int32_t status = KELVOR_GetCOMMIPAddr(s, text);
        return std::make_pair(status, std::string(text));
    };
}
inline Query FirstSerialOf(uint32_t s) {
    return [s] {
        int32_t serials[22] = {};
        int32_t status = KELVOR_GetSN(s, serials, 22);
        return std::make_pair(status, std::to_string(serials[0]));
    };
}
inline Query MainBoardVersionOf(uint32_t s) {
    return [s] {
        char versions[22 * 10] = {};
        int32_t status = KELVOR_GetHWVersion(s, versions);
        return std::make_pair(status, std::string(versions, 10));
    };
}

// `first` is asked while the instrument `name` answers 2.6 s late (the time-out is 2 s); once
// that late answer has come, `second` and then `first` again must get their own answers, the
// ones they got before the fault.
inline void LateAnswerIsNeverTakenForTheNext(const std::string &name, const Query &first,
                                             const Query &second) {
    const auto firstBefore = first();
    const auto secondBefore = second();
    ASSERT_EQ(firstBefore.first, 0);
    ASSERT_EQ(secondBefore.first, 0);
    ASSERT_NE(firstBefore.second, secondBefore.second) << "the two answers must differ";

    SimControl::Faults(name, {{"lateMs", 2600}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(first().first, KELVOR_E_RECEIVE_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000 + 3000));
    SimControl::Faults(name, "clear");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the late answer is here

    EXPECT_EQ(second(), secondBefore);
    EXPECT_EQ(first(), firstBefore);
}

}  // namespace e2e
