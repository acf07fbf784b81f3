/*
 * Provides what the end-to-end tests share: a JSON-line client for the simulator's control port, a
 * snapshot of the bench, crosspoint pattern helpers and temporary firmware images.
 * SimControl::Send sends each command through Exchange over a new loopback TCP connection, so no
 * connection state lasts between commands. TheBench lists the simulator's instruments and runs the
 * library's search once per process, on first use. Find, Connect, Ready and UpdateFirmware all
 * read that cached snapshot. EndToEnd::SetUp clears the faults of every instrument before each
 * test, and Ready adds card opening and Init on top of Connect.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>

namespace e2e {
namespace {

constexpr int kControlTimeoutMs = 5000;

// Returns 0 when the variable is unset; atoi also gives 0 for non-numeric text, which SetUp then
// treats as no simulator.
int ControlPort() {
    const char *port = std::getenv("KELVOR_SIM_CONTROL_PORT");
    return port == nullptr ? 0 : std::atoi(port);
}

// One request and its answer line over a fresh connection.
std::string Exchange(const std::string &line) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("control channel: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(ControlPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed connect or a short write skips the read, so answer stays empty and the throw below
    // reports it.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char chunk[65536];
        // Reads until the first newline, and bytes after it are dropped by the substr below; if
        // the peer sends nothing for kControlTimeoutMs, poll ends the loop and the function throws
        // instead of hanging.
        while (answer.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kControlTimeoutMs) <= 0) break;
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            answer.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (answer.find('\n') == std::string::npos)
        throw std::runtime_error("control channel: no answer to " + line);
    return answer.substr(0, answer.find('\n'));
}

}  // namespace

Json SimControl::Send(const Json &command) {
    Json answer = Json::parse(Exchange(command.dump() + "\n"));
    // EXPECT, not ASSERT, so a refused command marks the test failed but the answer still reaches
    // the caller; a missing "ok" counts as a refusal.
    EXPECT_TRUE(answer.value("ok", false)) << command.dump() << " -> " << answer.dump();
    return answer;
}

const Bench &TheBench() {
    // A static local is built once on first use, so a KELVOR_FindRsrc call made later inside a
    // test does not change this snapshot.
    static const Bench bench = [] {
        Bench b;
        const Json listed = SimControl::List();
        for (const Json &i : listed)
            b.instruments.push_back({i["name"], i["model"], i["resource"]});
        KELVOR_InstrumentListEntry list[32] = {};
        int32_t count = 0;
        b.searchStatus = KELVOR_FindRsrc(list, &count);
        // The count is clamped to 0..32, so a negative or oversized count never reads past list.
        b.found.assign(list, list + std::clamp(count, 0, 32));
        return b;
    }();
    return bench;
}

const BenchInstrument &Find(const std::string &model) {
    for (const BenchInstrument &i : TheBench().instruments)
        if (i.model == model) return i;
    throw std::runtime_error("no " + model + " on the bench");
}

std::vector<uint32_t> Pattern(const Points &points, int columns, size_t words) {
    std::vector<uint32_t> pattern(words, 0);
    for (auto [row, column] : points) {
        // Bits are numbered row by row from 0, for example (3, 1) on a 12-column card gives 2*12+0
        // = 24, which is bit 24 of word 0; at() throws if a point lies beyond `words` words.
        size_t p = static_cast<size_t>((row - 1) * columns + (column - 1));
        pattern.at(p / 32) |= 1u << (p % 32);
    }
    return pattern;
}

Points ClosedPoints(const std::string &instrument) {
    Points points;
    const Json state = SimControl::State(instrument);
    for (const Json &p : state["closed"]) points.emplace_back(p[0].get<int>(), p[1].get<int>());
    return points;
}

Points Sorted(Points points) {
    std::sort(points.begin(), points.end());
    return points;
}

Points RandomPoints(int rows, int columns, size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::set<std::pair<int, int>> picked;
    // The set drops duplicates, so the loop only ends if count is at most rows*columns; the result
    // comes out sorted by row, then column.
    while (picked.size() < count) {
        int row = static_cast<int>(random() % static_cast<uint32_t>(rows)) + 1;
        int column = static_cast<int>(random() % static_cast<uint32_t>(columns)) + 1;
        picked.insert({row, column});
    }
    return Points(picked.begin(), picked.end());
}

Image MakeImage(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    // Uses an xorshift step with shifts 13, 17 and 5. Setting the low bit keeps the state nonzero,
    // and a zero state would stay zero for good.
    uint32_t x = seed | 1;
    for (char &c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    // mkstemp fills in the XXXXXX in place, so path then names the created file, which is
    // returned.
    char path[] = "/tmp/kelvor-image-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create an image file");
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("cannot write the image file");
    close(fd);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return {path, hex, size};
}

void RemoveImage(const Image &image) { std::remove(image.path.c_str()); }

void EndToEnd::SetUp() {
    ASSERT_NE(ControlPort(), 0) << "run the end-to-end tests through with_sim.sh";
    // ASSERT in SetUp stops the test body when no port is set or the start-up search failed.
    ASSERT_EQ(TheBench().searchStatus, 0);
    for (const BenchInstrument &i : TheBench().instruments) SimControl::Faults(i.name, "clear");
}

uint32_t EndToEnd::Connect(const std::string &model) {
    uint32_t session = 0;
    // On failure the session stays 0 and is still returned.
    EXPECT_EQ(KELVOR_Connect(Find(model).resource.c_str(), &session), 0) << model;
    return session;
}

uint32_t EndToEnd::Ready(const std::string &model) {
    uint32_t session = Connect(model);
    int32_t opened = -1;
    KELVOR_Init(session, 0);  // before card open the clear has no board; see the Init tests
    EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, &opened), 0) << model;
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(KELVOR_Init(session, 0), 0) << model;
    return session;
}

void EndToEnd::UpdateFirmware(uint32_t session, const std::string &model) {
    const std::string &name = Find(model).name;
    // The seed comes from the model's hash, so models differ in content within one run; 1u << 20
    // is 1048576 bytes.
    Image image = MakeImage(1u << 20, static_cast<uint32_t>(std::hash<std::string>{}(model)));
    Json before = SimControl::State(name)["firmwareUpdate"];
    EXPECT_EQ(KELVOR_OnlineUpdate(session, image.path.c_str()), 0) << model;
    RemoveImage(image);
    Json after = SimControl::State(name)["firmwareUpdate"];
    EXPECT_EQ(after["transfers"], before["transfers"].get<int>() + 1);
    ASSERT_TRUE(after["image"].is_object()) << model;
    EXPECT_EQ(after["image"]["size"], image.size);
    // 1048576 / 128 gives 8192 full blocks, and with the empty last block the count is 8193.
    EXPECT_EQ(after["image"]["blocks"], image.size / 128 + 1);  // and the empty last block
    EXPECT_EQ(after["image"]["sha256"], image.sha256) << model;
    // Only the QL713B is sent the closing frame.
    EXPECT_EQ(after["image"]["finished"], model == "QL713B") << model;
}

}  // namespace e2e
