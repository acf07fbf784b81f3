// The binary-frame models answer the frames the library sends with the reply bytes it reads,
// and keep the state those frames set.
#include <gtest/gtest.h>

#include <thread>

#include "sim_support.h"

namespace {

using sim::Json;
using sim_test::Ask;
using sim_test::At;
using sim_test::Bytes;
using sim_test::Make;
using sim_test::RelayFrame;
using sim_test::Words;

// The text query goes through the binary models unchanged: the reply is manufacturer, model,
// serial and firmware joined by commas with a newline. A "manufacturer" setting replaces the
// default first field.
TEST(SimBinaryModels, AnswerTheIdentityQueryInText) {
    auto ql710 = Make("QL710", {{"serial", "10000710"}, {"firmware", "3.06"}});
    EXPECT_EQ(Ask(*ql710, "*IDN?\n"), "Valdmoore,QL710,10000710,3.06\n");
    auto ql712 = Make("QL712", {{"manufacturer", "VM"}, {"firmware", "1.10"}});
    EXPECT_EQ(Ask(*ql712, "*IDN?\n").substr(0, 9), "VM,QL712,");
    EXPECT_NE(Ask(*ql712, "*IDN?\n").find(",1.10\n"), std::string::npos);
}

// Frame 0B 00 00 00 asks for the version. Each reply echoes the two header bytes and puts the
// version data in bytes 2 to 5.
TEST(SimBinaryModels, VersionReplyCarriesTheFirmwareWhereEachModelPutsIt) {
    struct Case {
        const char *model;
        Json settings;
        std::string data;  // reply bytes 2 to 5
    } cases[] = {
        {"QL710", {{"firmware", "3.06"}}, Bytes({0x01, 0x00, 0x03, 0x06})},
        {"QL710B", {{"firmware", "2.05"}, {"bootloader", "1.02"}}, Bytes({0x01, 0x02, 0x02, 0x05})},
        {"QL710", {{"firmware", "3.05"}, {"legacyVersionReply", true}}, Bytes({0x03, 0x05, 0, 0})},
        {"QL712", {{"firmware", "1.10"}}, Bytes({0x01, 0x10, 0, 0})},
        {"QL713", {{"firmware", "1.05"}}, Bytes({0x01, 0x05, 0, 0})},
    };
    // Each case builds a fresh instrument, so settings from one case never carry into the next.
    // The model name is streamed into each failure so the failing case can be told apart.
    for (const Case &c : cases) {
        auto instrument = Make(c.model, c.settings);
        std::string reply = Ask(*instrument, Bytes({0x0B, 0x00, 0x00, 0x00}));
        EXPECT_EQ(reply.substr(0, 2), Bytes({0x0B, 0x00})) << c.model;
        EXPECT_EQ(reply.substr(2, 4), c.data) << c.model;
    }
}

// The serial is spread one byte to every other reply byte, most significant first. Byte 8 holds
// the hardware number.
TEST(SimBinaryModels, ExtendedDeviceInformation) {
    auto ql710 = Make(
        "QL710", {{"serial", 12345678},
                  {"hardware", 23},
                  {"firmware", "3.06"},
                  {"slots", {{{"serial", 87654321}, {"hardware", "1.5"}}, {{"fitted", false}}}}});
    // There are 16 header bytes, then one 10-byte record per slot. The QL710 has 6 slots, so 16 +
    // 60 = 76 bytes; the QL712 has 21 slots, 16 + 210.
    std::string info = Ask(*ql710, Bytes({0x08, 0x00, 0x00, 0x00}));
    ASSERT_EQ(info.size(), 16u + 10 * 6);
    // 12345678 = 00 BC 61 4E, one byte every other byte.
    EXPECT_EQ((std::vector<int>{At(info, 0), At(info, 2), At(info, 4), At(info, 6)}),
              (std::vector<int>{0x00, 0xBC, 0x61, 0x4E}));
    EXPECT_EQ(At(info, 8), 23);
    EXPECT_EQ(At(info, 10), 0x04);
    EXPECT_EQ(At(info, 11), 0x1A);
    EXPECT_EQ(info[12], 'V');
    EXPECT_EQ(info[14], 'M');
    // Slot 1: 87654321 = 05 39 7F B1; slot 2 empty; slot 6 (RF card) hardware 1.2 at byte 74.
    EXPECT_EQ((std::vector<int>{At(info, 16), At(info, 18), At(info, 20), At(info, 22)}),
              (std::vector<int>{0x05, 0x39, 0x7F, 0xB1}));
    // Hardware "1.5" is encoded as 15, major times ten plus minor. Slot 2's record starts at 26,
    // so 26 + 8 is its hardware byte; it reads 0 because that slot is not fitted. Slot 6's record
    // starts at 16 + 50 = 66, putting its hardware at 74.
    EXPECT_EQ(At(info, 24), 15);
    EXPECT_EQ(At(info, 26 + 8), 0);
    EXPECT_EQ(At(info, 74), 12);

    auto ql712 = Make("QL712");
    EXPECT_EQ(Ask(*ql712, Bytes({0x08, 0x00, 0x00, 0x00})).size(), 16u + 10 * 21);
}

// Firmware 3.05 selects the shorter layout. Here the serial takes only three spread bytes, and the
// device code fills bytes 6 and 7 packed, not spread.
TEST(SimBinaryModels, Ql710UpTo305AnswersTheShortLayout) {
    auto ql710b =
        Make("QL710B", {{"serial", 1234567}, {"firmware", "3.05"}, {"deviceCode", "041A"}});
    std::string info = Ask(*ql710b, Bytes({0x08, 0x00, 0x00, 0x00}));
    // 1234567 = 12 D6 87; the device code (the separate unit's) in bytes 6 and 7.
    EXPECT_EQ((std::vector<int>{At(info, 0), At(info, 2), At(info, 4)}),
              (std::vector<int>{0x12, 0xD6, 0x87}));
    EXPECT_EQ(At(info, 6), 0x04);
    EXPECT_EQ(At(info, 7), 0x1A);
    EXPECT_EQ(info[8], 'V');
    EXPECT_EQ(info[10], 'M');
}

// Bit n-1 of the mask stands for slot n. For slots 1, 3 and 6 that gives bits 0, 2 and 5: 1 + 4 +
// 32 = 0x25. For the QL712, slots 1, 9 and 17 are bit 0 of bytes 2, 3 and 4, and slot 21 adds bit
// 4 of byte 4, making 0x11.
TEST(SimBinaryModels, BoardPresenceMaskCoversEverySlot) {
    auto ql710 = Make("QL710", {{"fittedSlots", {1, 3, 6}}});
    EXPECT_EQ(Ask(*ql710, Bytes({0x0A, 0x00, 0x00, 0x00})), Bytes({0x0A, 0x00, 0x25, 0x00, 0x00}));
    auto ql712 = Make("QL712", {{"fittedSlots", {1, 9, 17, 21}}});
    EXPECT_EQ(Ask(*ql712, Bytes({0x0A, 0x00, 0x00, 0x00})), Bytes({0x0A, 0x00, 0x01, 0x01, 0x11}));
}

// Frame 11 returns the RF card code in byte 2. Frame 0C with sub-byte 02 returns the RF loop-back
// value, and sub-byte 04 reports whether card 2 is fitted (1 or 0).
TEST(SimBinaryModels, Ql710CardsOneAndTwo) {
    auto ql710 = Make("QL710", {{"rfCardCode", 9}, {"rfLoopBack", 0x07}});
    EXPECT_EQ(At(Ask(*ql710, Bytes({0x11, 0x00, 0x00, 0x00})), 2), 9);
    EXPECT_EQ(At(Ask(*ql710, Bytes({0x0C, 0x02, 0x00, 0x00})), 2), 0x07);
    EXPECT_EQ(At(Ask(*ql710, Bytes({0x0C, 0x04, 0x00, 0x00})), 2), 1);
    // Configure changes a live instrument, so the same frame now reports card 2 absent.
    ql710->Configure({{"card2", {{"fitted", false}}}});
    EXPECT_EQ(At(Ask(*ql710, Bytes({0x0C, 0x04, 0x00, 0x00})), 2), 0);
    // Other models have neither: the frame is refused.
    auto ql713 = Make("QL713");
    // An unknown frame is answered with its header and zero data. It is also counted under
    // frames.unknown.
    EXPECT_EQ(Ask(*ql713, Bytes({0x11, 0x00, 0x00, 0x00})), Bytes({0x11, 0x00, 0x00, 0x00}));
    EXPECT_EQ(ql713->State()["frames"]["unknown"], 1);
}

// The QL710 answers one bit per fitted slot. Slots 1 to 3 are fitted and slot 2 fails its
// loop-back, so bits 0 and 2 are set: 0x05.
TEST(SimBinaryModels, LoopBackResultsPerSlot) {
    auto ql710 = Make(
        "QL710", {{"slots", {Json::object(), {{"loopBack", false}}}}, {"fittedSlots", {1, 2, 3}}});
    EXPECT_EQ(At(Ask(*ql710, Bytes({0x0C, 0x01, 0x00, 0x00})), 2), 0x05);

    // QL712: one 4-bit result per slot, 15 for good; slot 4 (index 3) is byte 3's high nibble.
    auto ql712 =
        Make("QL712",
             {{"slots", {Json::object(), Json::object(), Json::object(), {{"loopBack", false}}}}});
    // Two header bytes plus 21 four-bit results, packed two to a byte, make 2 + 11 = 13 bytes.
    // Byte 2 holds slots 1 and 2 (0xFF). Byte 3 holds slot 3 as 0x0F, with slot 4's failure
    // leaving the high nibble 0.
    std::string reply = Ask(*ql712, Bytes({0x0C, 0x01, 0x00, 0x00}));
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(At(reply, 2), 0xFF);
    EXPECT_EQ(At(reply, 3), 0x0F);
    EXPECT_EQ(At(reply, 12), 0x0F);  // slot 21
}

// Board indices in the frame follow fitted slots in order, not slot numbers.
TEST(SimBinaryModels, RelayStateFrameClosesCrosspointsOnTheBoardsInSlotOrder) {
    // Slot 2 empty: the second segment of columns (11-20) is driven by the board in slot 3.
    auto ql710 = Make("QL710", {{"firmware", "3.06"}, {"fittedSlots", {1, 3, 4, 5, 6}}});
    // Crosspoint row 1, column 6 (board 0, column 5): own relay 3.6, row-shared 3.0, column-
    // shared 3.12. Crosspoint row 7, column 11 (board 2, column 0): own 6.1, shared 8.7, 6.0.
    std::string frame = RelayFrame(5, 12,
                                   {{{0, 3}, (1 << 6) | (1 << 0) | (1 << 12)},
                                    {{2, 6}, (1 << 1) | (1 << 0)},
                                    {{2, 8}, 1 << 7}});
    // Five boards of 12 sixteen-bit words give 120 bytes, plus a 4-byte header: 124. Byte 2 of the
    // reply is 1 when the frame is taken.
    ASSERT_EQ(frame.size(), 124u);
    EXPECT_EQ(Ask(*ql710, frame), Bytes({0x13, 0x00, 0x01, 0x00}));
    Json state = ql710->State();
    EXPECT_EQ(state["closed"], Json::parse("[[1,6],[7,11]]"));
    // Six bits are set across the three words, so six relays are closed. Every own relay has its
    // shared relays, so there are no stray or missing counts.
    EXPECT_EQ(state["relays"]["closed"], 6);
    EXPECT_EQ(state["relays"]["strayRelays"], 0);
    EXPECT_EQ(state["relays"]["missingSharedRelays"], 0);

    // The next frame tells the whole state again: what it leaves out opens.
    Ask(*ql710, RelayFrame(5, 12, {{{0, 3}, 1 << 6}}));
    // Only own relay 3.6 is left closed. Its row-shared and column-shared relays are now open,
    // which shows up as 2 missing shared relays.
    state = ql710->State();
    EXPECT_EQ(state["closed"], Json::parse("[[1,6]]"));
    EXPECT_EQ(state["relays"]["missingSharedRelays"], 2);
}

// With firmware 1.x the board size is 13 words. A 12-word frame is refused (byte 2 is 0) and
// closes nothing, and a frame one byte short is also refused.
TEST(SimBinaryModels, RelayStateFrameOfTheWrongSizeIsRefused) {
    auto ql710 = Make("QL710", {{"firmware", "1.20"}});  // firmware 1.x: 13 words per board
    EXPECT_EQ(ql710->State()["wordsPerBoard"], 13);
    EXPECT_EQ(At(Ask(*ql710, RelayFrame(5, 12, {{{0, 0}, 1}})), 2), 0);
    EXPECT_EQ(ql710->State()["relays"]["closed"], 0);
    EXPECT_EQ(At(Ask(*ql710, RelayFrame(5, 13, {{{0, 0}, 1}})), 2), 1);
    std::string truncated = RelayFrame(5, 13, {});
    truncated.pop_back();
    EXPECT_EQ(At(Ask(*ql710, truncated), 2), 0);
    // Only the accepted 13-word frame counts as a relay-state frame. The two others count as
    // refused.
    Json frames = ql710->State()["frames"];
    EXPECT_EQ(frames["relayState"], 1);
    EXPECT_EQ(frames["refused"], 2);
}

// The last argument is the header word, so 0x0213 goes out as bytes 13 02: frame 13 with row group
// 2. The reply echoes the group in byte 1.
TEST(SimBinaryModels, Ql712TakesOneFramePerRowGroup) {
    auto ql712 = Make("QL712");
    // Row 9 (group 2, first row), column 1: own relay group word 0 bit 7, row-shared word 48
    // bit 4; frame 13 02. Row 1, column 1 in frame 13 00.
    EXPECT_EQ(Ask(*ql712, RelayFrame(21, 49, {{{0, 0}, 1 << 7}, {{0, 48}, 1 << 4}}, 0x0213)),
              Bytes({0x13, 0x02, 0x01, 0x00}));
    // Board index 20 in group 0 closes row 1 at column 1921. The two frames for different groups
    // leave each other's crosspoints closed.
    Ask(*ql712, RelayFrame(21, 49, {{{20, 0}, 1 << 7}, {{20, 48}, 1 << 4}}, 0x0013));
    Json state = ql712->State();
    EXPECT_EQ(state["closed"], Json::parse("[[1,1921],[9,1]]"));
    EXPECT_EQ(state["relays"]["strayRelays"], 0);
    EXPECT_EQ(state["relays"]["missingSharedRelays"], 0);
    // No group 4.
    EXPECT_EQ(At(Ask(*ql712, RelayFrame(21, 49, {}, 0x0413)), 2), 0);
}

// On the QL713, bit 14 of word 0 and bit 13 of word 2 drive auxiliary switches 1 and 2. They close
// no crosspoint and count as no stray relay.
TEST(SimBinaryModels, Ql713AuxiliaryChannels) {
    auto ql713 = Make("QL713");
    Ask(*ql713, RelayFrame(1, 10, {{{0, 0}, 1 << 14}, {{0, 2}, 1 << 13}}));
    Json state = ql713->State();
    EXPECT_EQ(state["switches"], Json::parse("[1,2]"));
    EXPECT_EQ(state["closed"], Json::array());
    EXPECT_EQ(state["relays"]["strayRelays"], 0);
}

// A relay's counter goes up only when it changes from open to closed. Two relays close on the
// first frame, none on the repeat, and both close again after the open frame: 2 + 2 = 4.
TEST(SimBinaryModels, LifeCountersCountClosingsOnly) {
    auto ql713 = Make("QL713");
    std::string closed = RelayFrame(1, 10, {{{0, 0}, (1 << 0) | (1 << 6)}});
    std::string open = RelayFrame(1, 10, {});
    Ask(*ql713, closed);
    Ask(*ql713, closed);  // already closed
    EXPECT_EQ(ql713->State()["relays"]["closures"], 2);
    Ask(*ql713, open);
    Ask(*ql713, closed);
    EXPECT_EQ(ql713->State()["relays"]["closures"], 4);
}

// Frame 02 carries the board serial in the low byte of each 16-bit word: 00 BC 61 4E is 12345678,
// followed by hardware 0x17 = 23. Frame 0D carries the address and then the gateway, one octet per
// word.
TEST(SimBinaryModels, SerialNumberAndAddressFrames) {
    auto ql710 = Make("QL710", {{"firmware", "3.06"}});
    std::string board = Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBC, 0x00, 0x61, 0x00, 0x4E,
                               0x00, 0x17, 0x00}) +
                        std::string(10, '\0');
    EXPECT_EQ(Ask(*ql710, board), Bytes({0x02, 0x00, 0x01, 0x00}));
    std::string card = Words({0x0022, 0, 0x05, 0x39, 0x7F, 0xB1, 31}) + std::string(6, '\0');
    EXPECT_EQ(Ask(*ql710, card), Bytes({0x22, 0x00, 0x01, 0x00}));
    std::string ip = Bytes({0x0D, 0x00, 0x00, 0x00, 0xC0, 0x00, 0xA8, 0x00, 0x01, 0x00,
                            0x14, 0x00, 0xC0, 0x00, 0xA8, 0x00, 0x01, 0x00, 0x01, 0x00});
    EXPECT_EQ(Ask(*ql710, ip), Bytes({0x0D, 0x00, 0x01, 0x00}));

    Json state = ql710->State();
    EXPECT_EQ(state["serial"], 12345678);
    EXPECT_EQ(state["hardware"], 23);
    EXPECT_EQ(state["slots"][2]["serial"], 87654321);
    EXPECT_EQ(state["slots"][2]["hardware"], 31);
    EXPECT_EQ(state["ipAddress"], "192.168.1.20");
    EXPECT_EQ(state["gateway"], "192.168.1.1");
    // The identity text picks up the serial just written, not the one the instrument was built
    // with.
    EXPECT_EQ(Ask(*ql710, "*IDN?\n"), "Valdmoore,QL710,12345678,3.06\n");

    // A card serial for a slot the model lacks, or an empty one, is refused.
    auto ql713 = Make("QL713");
    // The QL713 refuses this card-serial frame, answering 0 in byte 2.
    EXPECT_EQ(At(Ask(*ql713, Words({0x0022, 0, 1, 2, 3, 4, 5, 0, 0, 0})), 2), 0);
}

// The checksum word 01 26 is the sum of 'a', 'b' and 'c' (97 + 98 + 99 = 294 = 0x126). A block
// whose checksum does not match is answered with 0 in byte 2.
TEST(SimBinaryModels, FirmwareBlocksAreAcknowledgedAndTheClosingFrameIsNotAnswered) {
    auto ql712 = Make("QL712");
    EXPECT_EQ(Ask(*ql712, Bytes({0x0C, 0x00, 0x00, 0x03, 0x01, 0x26, 0x00, 0x01, 'a', 'b', 'c'})),
              Bytes({0x0C, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Ask(*ql712, Bytes({0x0C, 0x00, 0x00, 0x03, 0x01, 0x27, 0x00, 0x01, 'a', 'b', 'c'})),
              Bytes({0x0C, 0x00, 0x00, 0x00}));  // checksum off by one
    // Frame 0E gets no reply at all. Afterwards the stored image shows three bytes, the SHA-256 of
    // "abc", and finished set to true.
    EXPECT_EQ(Ask(*ql712, Bytes({0x0E, 0x00})), "");
    Json image = ql712->State()["firmwareUpdate"]["image"];
    EXPECT_EQ(image["size"], 3);
    EXPECT_EQ(image["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(image["finished"], true);
}

// The ffReply fault turns the binary reply into FF bytes while text queries are answered normally.
TEST(SimBinaryModels, Faults) {
    auto ql713 = Make("QL713", {{"faults", {{"ffReply", true}}}});
    EXPECT_EQ(Ask(*ql713, Bytes({0x0B, 0x00, 0x00, 0x00})), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Ask(*ql713, "*IDN?\n").substr(0, 16), "Valdmoore,QL713,");  // text is untouched

    ql713->Configure({{"faults", {{"ffReply", false}, {"noReply", true}}}});
    EXPECT_EQ(Ask(*ql713, Bytes({0x0B, 0x00, 0x00, 0x00})), "");

    // The faults must be cleared first so that the earlier noReply fault does not hide the
    // refusal. The block below has a valid checksum (0x61 is 'a'), yet refuseBlock makes the reply
    // carry 2 in byte 2.
    ql713->Configure({{"faults", "clear"}});
    ql713->Configure({{"faults", {{"refuseBlock", 0}}}});
    EXPECT_EQ(At(Ask(*ql713, Bytes({0x0C, 0x00, 0x00, 0x01, 0x00, 0x61, 0x00, 0x01, 'a'})), 2), 2);

    // A delayed reply is not ready straight after the write. After 60 ms, past the 40 ms delay, it
    // is.
    ql713->Configure({{"faults", {{"delayMs", 40}}}});
    ql713->Write(Bytes({0x0B, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(ql713->ReplyReady(sim::Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(ql713->ReplyReady(sim::Clock::now()));

    // A late reply outlives the next command (a delayed one does not) until it is read or
    // cleared.
    ql713->Configure({{"faults", "clear"}});
    // With lateMs the first reply survives the second command. Both replies are then taken in the
    // order they were asked for.
    ql713->Configure({{"faults", {{"lateMs", 40}}}});
    ql713->Write(Bytes({0x0B, 0x00, 0x00, 0x00}));
    ql713->Write(Bytes({0x0A, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(ql713->ReplyReady(sim::Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(ql713->ReplyReady(sim::Clock::now()));
    EXPECT_EQ(ql713->TakeReply().substr(0, 2), Bytes({0x0B, 0x00}));
    EXPECT_EQ(ql713->TakeReply().substr(0, 2), Bytes({0x0A, 0x00}));
    ql713->Write(Bytes({0x0B, 0x00, 0x00, 0x00}));
    ql713->ClearReplies();
    EXPECT_FALSE(ql713->HasReply());
}

// Without faults, a second command replaces the unread reply, leaving only the newer one.
TEST(SimBinaryModels, ANewCommandDiscardsAnUnreadReply) {
    auto ql710 = Make("QL710");
    ql710->Write(Bytes({0x0A, 0x00, 0x00, 0x00}));
    ql710->Write(Bytes({0x0B, 0x00, 0x00, 0x00}));
    EXPECT_EQ(ql710->TakeReply().substr(0, 2), Bytes({0x0B, 0x00}));
    EXPECT_FALSE(ql710->HasReply());
}

// Every case here throws invalid_argument: a misspelt key, a firmware with no minor part, a serial
// containing letters, slot 2 on a QL713, and two slot entries on a QL713.
TEST(SimBinaryModels, BadBenchSettingsAreRefused) {
    EXPECT_THROW(Make("QL710", {{"firmwar", "3.06"}}), std::invalid_argument);
    EXPECT_THROW(Make("QL710", {{"firmware", "3"}}), std::invalid_argument);
    EXPECT_THROW(Make("QL712", {{"serial", "12ab"}}), std::invalid_argument);
    EXPECT_THROW(Make("QL713", {{"fittedSlots", {2}}}), std::invalid_argument);
    EXPECT_THROW(Make("QL713", {{"slots", {Json::object(), Json::object()}}}),
                 std::invalid_argument);
    auto ql713 = Make("QL713");
    // Configure on an existing instrument checks its settings too, and throws just as construction
    // does.
    EXPECT_THROW(ql713->Configure({{"hardware", 300}}), std::invalid_argument);
}

}  // namespace
