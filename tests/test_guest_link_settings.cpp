// The link settings of config.ini in guest processes: out-of-range values clamped with one WARNING naming
// the value used; CONNECT_TIMEOUT_MS and ANSWER_TIMEOUT_MS at small values bound ConnectToMonitor; the
// login request's terminal information over IPv6 ("::1") and over a host name ("localhost"), byte for
// byte, against a peer in this test that decodes the request itself. Also the back-off arithmetic.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "full_listener.h"
#include "guest_scenario.h"
#include "login_peer.h"
#include "qor_host_guest_link_keeper.h"

using namespace qor_test;
using login_peer::Bytes;
using login_peer::Message;

namespace {

typedef std::chrono::steady_clock Clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

const char kAnyKey[] = "HOST_PUBLIC_KEY=0101010101010101010101010101010101010101010101010101010101010101\n";

TEST(ReconnectBackoff, BaseDoublesToTheLongestAndJitterStaysInItsHalf) {
    using QOR::API::jittered_delay;
    using QOR::API::next_backoff_base;
    struct Row {
        int64_t base, max;
        bool refused;
        int64_t next;
    } rows[] = {{500, 30000, false, 1000}, {16000, 30000, false, 30000}, {30000, 30000, false, 30000},
                {500, 30000, true, 30000}, {100, 100, false, 100},       {15000, 30000, false, 30000}};
    for (const Row& r : rows)
        EXPECT_EQ(r.next, next_backoff_base(r.base, r.max, r.refused)) << r.base << " " << r.refused;
    // The draw's extremes and its middle: [base / 2, base], both ends reachable.
    EXPECT_EQ(250, jittered_delay(500, 0));
    EXPECT_EQ(500, jittered_delay(500, 0xFFFFFFFFu));
    EXPECT_EQ(375, jittered_delay(500, 0x80000000u));
    EXPECT_EQ(50, jittered_delay(101, 0));  // an odd base: half rounded down
    EXPECT_EQ(1, jittered_delay(1, 12345));
}

// A Forget and a new Keep while a series of attempts waits (a logout and a new ConnectToMonitor before the
// keeper's thread woke) end that series: the new link is up, and no attempt is made in its name.
TEST(ReconnectBackoff, ForgetAndANewKeepEndTheWaitingSeries) {
    static std::atomic<int> attempts{0};
    // Never destroyed: the keeper's thread and its exit hook outlive the test.
    static QOR::API::LinkKeeper* keeper = new QOR::API::LinkKeeper();
    keeper->Configure(true, 300, 300, [](const QOR::API::LinkTarget&, std::string* reason, bool*) {
        ++attempts;
        *reason = "no host in this test";
        return -1;
    });
    QOR::API::LinkTarget target;
    target.ip = "127.0.0.1";
    target.port = 1;
    target.user = "guest1";
    keeper->Keep(target);
    keeper->LinkEnded();  // the first attempt is due after 150 to 300 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    keeper->Forget();
    keeper->Keep(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(0, attempts.load());
    EXPECT_TRUE(keeper->keeping());
    keeper->StopAtExit();
}

// Each setting out of its range is clamped, with one WARNING naming what was written and what is used.
TEST(GuestLinkSettings, OutOfRangeValuesAreClampedWithOneWarningEach) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim());
    ASSERT_TRUE(s.StartGuest(s.DefaultConfig() +
                             "CONNECT_TIMEOUT_MS=5\nANSWER_TIMEOUT_MS=99999999\nSEND_STALL_MS=-3\n"
                             "RECONNECT_MIN_MS=1\nRECONNECT_MAX_MS=4000000\nAUTO_RECONNECT=1\n"));
    s.guest->send("echo up");
    s.guest->wait_for("echo up");
    const char* const lines[] = {
        "[WARNING][QOR:0]Setting CONNECT_TIMEOUT_MS=5 in \"config.ini\" is outside 100..600000: 100 is used.",
        "[WARNING][QOR:0]Setting ANSWER_TIMEOUT_MS=99999999 in \"config.ini\" is outside 100..600000: 600000 "
        "is "
        "used.",
        "[WARNING][QOR:0]Setting SEND_STALL_MS=-3 in \"config.ini\" is outside 100..600000: 100 is used.",
        "[WARNING][QOR:0]Setting RECONNECT_MIN_MS=1 in \"config.ini\" is outside 10..3600000: 10 is used.",
        "[WARNING][QOR:0]Setting RECONNECT_MAX_MS=4000000 in \"config.ini\" is outside 10..3600000: 3600000 "
        "is "
        "used.",
    };
    std::string log = s.GuestLog();
    for (const char* line : lines) {
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "twice: " << line;
    }
    // Values in range, and none at all, give no such line.
    GuestScenario quiet;
    ASSERT_TRUE(quiet.StartSim());
    ASSERT_TRUE(quiet.StartGuest(quiet.DefaultConfig() + "CONNECT_TIMEOUT_MS=2000\nRECONNECT_MAX_MS=500\n"));
    quiet.guest->send("echo up");
    quiet.guest->wait_for("echo up");
    EXPECT_EQ(quiet.GuestLog().find("is outside"), std::string::npos) << quiet.GuestLog();
}

// CONNECT_TIMEOUT_MS=300 against a listener that never completes a connection, ANSWER_TIMEOUT_MS=300
// against a host that does not answer the description: ConnectToMonitor returns at each bound.
TEST(GuestLinkSettings, SmallBoundsEndConnectToMonitorSooner) {
    {
        QOR::Test::FullListener full;
        ASSERT_NE(0, full.port());
        GuestScenario s;
        ASSERT_TRUE(s.StartSim());
        ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "CONNECT_TIMEOUT_MS=300\n"));
        Clock::time_point t0 = Clock::now();
        s.guest->send("connect 127.0.0.1 " + std::to_string(full.port()) + " guest1 0");
        std::string line = s.guest->wait_for("connect ");
        int64_t took = ms_since(t0);
        EXPECT_EQ(line.rfind("connect -1 1 [QOR:1]connect server failed.", 0), 0u) << line;
        EXPECT_GE(took, 280);
        EXPECT_LT(took, 2000);
    }
    {
        GuestScenario s;
        ASSERT_TRUE(s.StartSim({"--stall", "info"}));
        ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "ANSWER_TIMEOUT_MS=300\n"));
        Clock::time_point t0 = Clock::now();
        std::string line = s.Connect();
        int64_t took = ms_since(t0);
        EXPECT_EQ(
            line,
            "connect -1 13 [QOR:13]get_recv_frame function failed(timeout when user is trying to login)."
            "[OS:11]Resource temporarily unavailable");
        EXPECT_GE(took, 280);
        EXPECT_LT(took, 2000);
    }
}

std::string bytes_hex(const std::string& bytes) {
    return login_peer::hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The peer's side of one login: the description, the request (returned), the answer, the resume list.
bool serve_login(login_peer::Listener& listener, Message* request) {
    auto conn = listener.Accept(10000);
    if (!conn)
        return false;
    Message m;
    if (!conn->Read(&m) || m.code != 6)
        return false;
    conn->Send(6, login_peer::server_info_bytes(10, 0x11120101, "host", 10));
    if (!conn->Read(request) || request->code != 19)
        return false;
    conn->Send(1, login_peer::login_answer_bytes(1, "welcome"));
    if (!conn->Read(&m) || m.code != 12)
        return false;
    conn->Send(9, Bytes{});
    return true;
}

// The 64 bytes that the guest appends to its login request: they follow the 65-byte record, L and the L
// bytes of the login string.
std::string terminal_record(const Message& request) {
    if (request.body.size() < 69)
        return std::string();
    uint32_t l = login_peer::get_le32(request.body.data() + 65);
    if (request.body.size() != 69 + l + 64)
        return std::string();
    return login_peer::hex(request.body.data() + 69 + l, 64);
}

// Over an IPv6 link the IPv4-shaped local_ip and the MAC address found by it are zero bytes; over a
// host name that resolves to 127.0.0.1 they are those of a dotted login.
TEST(GuestLinkSettings, TerminalInformationOverIpv6AndAHostName) {
    struct Row {
        const char* name;
        bool ipv6;
        const char* ip;
    } rows[] = {
        {"dotted", false, "127.0.0.1"}, {"ipv6 literal", true, "::1"}, {"host name", false, "localhost"}};
    std::string dotted_mac;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuestScenario s;
        ASSERT_TRUE(s.StartGuest(std::string("HOST_PASSWORD=pw1\n") + kAnyKey));
        login_peer::Listener listener(row.ipv6);
        ASSERT_NE(0, listener.port());
        Message request;
        bool served = false;
        {
            login_peer::PeerThread peer([&] { served = serve_login(listener, &request); });
            s.guest->send(std::string("connect ") + row.ip + " " + std::to_string(listener.port()) +
                          " guest1 1");
            EXPECT_EQ(s.guest->wait_for("connect "), "connect 0 0 ");
        }
        ASSERT_TRUE(served);
        std::string t = terminal_record(request);
        ASSERT_EQ(t.size(), 64u * 3 - 1) << "a 64-byte record";
        // user_type 0 (4 bytes), local_ip (16), mac_addr (16), hd (24), is_start 1, padding (3).
        EXPECT_EQ(t.substr(0, 12), "00 00 00 00 ");
        std::string ip = t.substr(12, 16 * 3);
        std::string mac = t.substr(12 + 16 * 3, 16 * 3);
        if (row.ipv6) {
            EXPECT_EQ(ip, bytes_hex(std::string(16, '\0')) + " ");
            EXPECT_EQ(mac, bytes_hex(std::string(16, '\0')) + " ");
        } else {
            std::string want("127.0.0.1");
            want.resize(16, '\0');
            EXPECT_EQ(ip, bytes_hex(want) + " ");
            if (dotted_mac.empty())
                dotted_mac = mac;
            EXPECT_EQ(mac, dotted_mac);
        }
        EXPECT_EQ(t.substr((4 + 16 + 16 + 24) * 3), "01 00 00 00");
    }
}

}  // namespace
