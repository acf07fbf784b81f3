// The pieces the simulated instruments share: SCPI parsing and error queue, the board wiring of
// the binary models, relay life counters and the firmware loader.
#include <gtest/gtest.h>

#include <set>

#include "board_wiring.h"
#include "firmware_receiver.h"
#include "relay_bank.h"
#include "scpi_parser.h"
#include "sim_support.h"

namespace {

using sim::BoardType;
using sim::RelayBit;

// A firmware block frame as the controller builds it.
std::string Block(const std::string &data, bool last, int checksumDelta = 0) {
    // Adds the data bytes as unsigned values. checksumDelta skews the sum to force a bad checksum,
    // and the result is kept to 16 bits.
    unsigned sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    sum = (sum + static_cast<unsigned>(checksumDelta)) & 0xFFFF;
    // Frame layout: two header bytes, the length and the checksum as big-endian 16-bit words, a
    // zero byte, the last-block flag, then the data. For "abc" the sum is 97+98+99 = 294, so the
    // checksum bytes are 0x01 and 0x26.
    std::string frame = sim_test::Bytes(
        {0x0C, 0x00, static_cast<int>(data.size() >> 8), static_cast<int>(data.size() & 0xFF),
         static_cast<int>(sum >> 8), static_cast<int>(sum & 0xFF), 0, last ? 1 : 0});
    return frame + data;
}

// The test checks Sha256Hex("abc") against this digest.
constexpr char kShaOfAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The digest expected after a transfer that is a single empty last block.
constexpr char kShaOfNothing[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A pattern's upper-case letters form the short form, and with the lower-case rest they form the
// long form. Matching ignores case, the query mark must agree, and "#" takes a required numeric
// suffix.
TEST(SimScpiParser, HeadersMatchLongAndShortFormsInAnyCase) {
    struct Case {
        const char *command;
        const char *pattern;
        bool matches;
    } cases[] = {
        {":SYSTem:ERRor:COUNt?", ":SYSTem:ERRor:COUNt?", true},
        {":syst:err:coun?", ":SYSTem:ERRor:COUNt?", true},
        {"SYSTEM:ERROR:COUNT?", ":SYSTem:ERRor:COUNt?", true},
        {":SYSTem:ERRor:COUNt", ":SYSTem:ERRor:COUNt?", false},     // not a query
        {":SYSTem:ERRo:COUNt?", ":SYSTem:ERRor:COUNt?", false},     // neither form
        {":SYSTem:ERRor:COUNt:X?", ":SYSTem:ERRor:COUNt?", false},  // longer header
        {":ROUTe:LIFEtime:Relay:All?", ":ROUTe:LIFEtime:RELay:ALL?", true},
        {":ROUTe:CLOSe:RELAystate:Reset", ":ROUTe:CLOSe:RELAystate:RESet", true},
        {":ROUTe:CLOSe:Relay?", ":ROUTe:CLOSe:RELAystate:RESet?", false},
        {":SYSTem:IDENtify:MODule:SLOT3:SN?", ":SYSTem:IDENtify:MODule:SLOT#:SN?", true},
        {":SYSTem:IDENtify:MODule:SLOT:SN?", ":SYSTem:IDENtify:MODule:SLOT#:SN?", false},
        {":SYSTem:COMMunication:GPIB:RDEVice:ADDRess?", ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess?",
         false},
        {":SYST:COMM:GPIB:RDEV:ADDR?", ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess?", true},
        {"*idn?", "*IDN?", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sim::Matches(sim::ParseCommand(c.command), c.pattern), c.matches)
            << c.command << " against " << c.pattern;
}

// A blank line adds no command. "\r\n" ends a command like "\n", and a semicolon splits one line
// in two, which gives four commands.
TEST(SimScpiParser, SplitsMessagesIntoCommandsWithArguments) {
    auto commands = sim::SplitCommands(
        ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@1!1,2!2)\r\n*OPC?;:SYST:ERR:COUN?\n\n");
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[1].arguments, "(@1!1,2!2)");
    EXPECT_EQ(commands[1].text, ":ROUTe:CLOSe (@1!1,2!2)");
    EXPECT_TRUE(commands[2].query);
    EXPECT_EQ(commands[3].keywords, (std::vector<std::string>{"SYST", "ERR", "COUN"}));
    // There is one suffix per keyword, -1 where the keyword has no number. SLOT2 gives 2.
    EXPECT_EQ(sim::ParseCommand(":ROUTe:LIFEtime:SLOT2:RESEt 17").suffixes,
              (std::vector<int>{-1, -1, 2, -1}));
}

TEST(SimScpiParser, ChannelLists) {
    // An entry without "!" is accepted here with second -1. Models refuse such an entry, as the
    // "1" case in the models test shows.
    auto list = sim::ParseChannelList("(@12!10,1!0,3)");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].first, 12);
    EXPECT_EQ((*list)[0].second, 10);
    EXPECT_EQ((*list)[1].second, 0);
    EXPECT_EQ((*list)[2].second, -1);
    // Rejected in turn: empty text, an empty list, missing "(@", no closing parenthesis, a letter,
    // a negative row and an empty entry.
    for (const char *bad : {"", "(@)", "1!1", "(@1!1", "(@a!1)", "(@1!-1)", "(@1!1,,2!2)"})
        EXPECT_FALSE(sim::ParseChannelList(bad)) << bad;
}

// Pop on an empty queue gives the no-error entry. Pushing kCapacity + 5 entries keeps the count at
// kCapacity, with -350 as the last entry.
TEST(SimErrorQueue, PopsOldestFirstAndOverflowsAsScpiInstrumentsDo) {
    sim::ErrorQueue queue;
    EXPECT_EQ(queue.Pop(), "0,\"No error\"");
    queue.Push(sim::kUndefinedHeader);
    queue.Push(sim::kOutOfRange);
    EXPECT_EQ(queue.Count(), 2u);
    EXPECT_EQ(queue.Pop(), "-113,\"Undefined header\"");
    EXPECT_EQ(queue.Pop(), "-222,\"Data out of range\"");
    for (size_t i = 0; i < sim::ErrorQueue::kCapacity + 5; ++i) queue.Push(sim::kUndefinedHeader);
    EXPECT_EQ(queue.Count(), sim::ErrorQueue::kCapacity);
    EXPECT_EQ(queue.Entries().back().code, -350);
}

TEST(SimBoardWiring, KnownRelaysOfEachBoardType) {
    struct Case {
        BoardType type;
        int row, column;
        RelayBit own;
        std::vector<RelayBit> shared;
    } cases[] = {
        // Z8140: bank 0 column 5 (word 3 from bit 6), its column-shared relay after its six rows.
        {BoardType::Z8140, 0, 5, {3, 6}, {{3, 0}, {3, 12}}},
        {BoardType::Z8140, 6, 0, {6, 1}, {{8, 7}, {6, 0}}},
        {BoardType::Z8140, 11, 4, {8, 6}, {{8, 12}, {8, 0}}},
        {BoardType::Z8140, 6, 5, {9, 7}, {{9, 0}, {9, 6}}},
        // Z8143: each row group has 49 words, the row-shared relays in its word 48.
        {BoardType::Z8143, 3, 95, {47, 7}, {{48, 7}}},
        {BoardType::Z8143, 2, 3, {1, 2}, {{48, 6}}},
        {BoardType::Z8143, 8, 0, {98, 7}, {{146, 4}}},
        {BoardType::Z8143, 15, 48, {3 * 49 + 24, 7}, {{3 * 49 + 48, 7}}},
        // Z8144: rows 2-7 add a column-side relay in word 2, rows 6-7 another in word 7.
        {BoardType::Z8144, 0, 0, {0, 0}, {{0, 6}}},
        {BoardType::Z8144, 7, 11, {9, 13}, {{9, 7}, {2, 11}, {7, 11}}},
    };
    for (const Case &c : cases) {
        // RelayBit is {word, bit}. The shared relays are compared as an ordered vector, so their
        // order matters too.
        EXPECT_EQ(sim::CrosspointRelay(c.type, c.row, c.column), c.own) << c.row << "," << c.column;
        EXPECT_EQ(sim::SharedRelays(c.type, c.row, c.column), c.shared) << c.row << "," << c.column;
    }
    EXPECT_EQ(sim::AuxiliaryRelay(1), (RelayBit{2, 13}));
}

// Every own relay lies within the board's words and is inserted only once. No shared relay equals
// any own relay, and the count equals rows * columns.
TEST(SimBoardWiring, EveryCrosspointHasARelayOfItsOwnThatNothingElseUses) {
    for (BoardType type : {BoardType::Z8140, BoardType::Z8143, BoardType::Z8144}) {
        sim::BoardGeometry g = sim::GeometryOf(type);
        std::set<std::pair<int, int>> own, shared;
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.columns; ++c) {
                RelayBit bit = sim::CrosspointRelay(type, r, c);
                EXPECT_LT(bit.word, g.words);
                EXPECT_TRUE(own.insert({bit.word, bit.bit}).second) << r << "," << c;
                for (RelayBit s : sim::SharedRelays(type, r, c)) shared.insert({s.word, s.bit});
            }
        for (auto relay : shared)
            EXPECT_FALSE(own.count(relay)) << relay.first << "." << relay.second;
        EXPECT_EQ(static_cast<int>(own.size()), g.rows * g.columns);
    }
}

// Relay 0 counts once at step 1. Relay 1 counts at step 2, and relay 2 at steps 1 and 3, which
// totals 4.
TEST(SimRelayBank, CountsOnlyOpenToClosedChanges) {
    sim::RelayBank bank(3);
    bank.Apply({true, false, true});
    bank.Apply({true, true, false});  // relay 0 stays closed: no count
    bank.Apply({false, true, true});
    EXPECT_EQ(bank.Counters(), (std::vector<uint64_t>{1, 1, 2}));
    EXPECT_EQ(bank.ClosedCount(), 2u);
    EXPECT_EQ(bank.TotalClosures(), 4u);
    bank.ResetCounter(2);
    EXPECT_EQ(bank.Counter(2), 0u);
}

// The 300 bytes go in blocks of 128, 128 and 44. The second Block argument -1 refuses no block; 1
// refuses block 1, as the next test shows.
TEST(SimFirmwareReceiver, AssemblesTheImageAndHashesIt) {
    sim::FirmwareReceiver loader;
    std::string image(300, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    using V = sim::FirmwareReceiver::Verdict;
    EXPECT_EQ(loader.Block(Block(image.substr(0, 128), false), -1), V::kAccepted);
    EXPECT_EQ(loader.Block(Block(image.substr(128, 128), false), -1), V::kAccepted);
    EXPECT_TRUE(loader.Receiving());
    EXPECT_EQ(loader.Block(Block(image.substr(256), true), -1), V::kAccepted);
    sim::Json state = loader.State();
    EXPECT_EQ(state["image"]["size"], 300);
    EXPECT_EQ(state["image"]["blocks"], 3);
    EXPECT_EQ(state["image"]["sha256"], sim::FirmwareReceiver::Sha256Hex(image));
    EXPECT_EQ(sim::FirmwareReceiver::Sha256Hex("abc"), kShaOfAbc);

    // A size that is a multiple of 128 ends with an empty last block; an empty image is one.
    EXPECT_EQ(loader.Block(Block("", true), -1), V::kAccepted);
    EXPECT_EQ(loader.State()["image"]["sha256"], kShaOfNothing);
    EXPECT_EQ(loader.State()["transfers"], 2);
}

TEST(SimFirmwareReceiver, RefusedBlockAbandonsTheTransferAndTheNextStartsAfresh) {
    sim::FirmwareReceiver loader;
    using V = sim::FirmwareReceiver::Verdict;
    std::string full(128, 'x');
    EXPECT_EQ(loader.Block(Block(full, false), -1), V::kAccepted);
    // A bad checksum abandons the transfer and drops its image.
    EXPECT_EQ(loader.Block(Block("abc", true, 1), -1), V::kBadChecksum);
    EXPECT_FALSE(loader.Receiving());
    EXPECT_TRUE(loader.State()["image"].is_null());

    EXPECT_EQ(loader.Block(Block(full, false), 1), V::kAccepted);
    EXPECT_EQ(loader.Block(Block("abc", true), 1), V::kRefused);   // block 1 refused on purpose
    // The refusal ended the transfer, so the same block now starts a new one. The two refused
    // blocks are the checksum one and the deliberate one.
    EXPECT_EQ(loader.Block(Block("abc", true), 1), V::kAccepted);  // a new transfer's block 0
    EXPECT_EQ(loader.State()["image"]["sha256"], kShaOfAbc);
    EXPECT_EQ(loader.State()["refusedBlocks"], 2);

    // Malformed: the length word disagrees with the data, or more than 128 bytes.
    std::string frame = Block("abcd", true);
    // The length word still says 4, but only 3 data bytes follow.
    frame.pop_back();
    EXPECT_EQ(loader.Block(frame, -1), V::kRefused);
    // 129 bytes is one more than the 128 a block may carry.
    EXPECT_EQ(loader.Block(Block(std::string(129, 'y'), true), -1), V::kRefused);
}

TEST(SimFirmwareReceiver, ClosingFrameMarksTheLastImageFinished) {
    sim::FirmwareReceiver loader;
    // The last-block flag completes the image but does not finish it; only Finish does.
    loader.Block(Block("abc", true), -1);
    EXPECT_EQ(loader.State()["image"]["finished"], false);
    loader.Finish();
    EXPECT_EQ(loader.State()["image"]["finished"], true);
}

}  // namespace
