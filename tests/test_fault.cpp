// Fault injection against the guest API: a host server on 127.0.0.1 that logs the guest in and then
// misbehaves (stops reading, resets, sends broken frames or requests, never answers), and guest callbacks
// that block or call back into the library. Each case states what the guest must do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "fault_host.h"
#include "login_peer.h"
#include "qbase_login.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"
#include "runtime_peer.h"

namespace {

using fault_host::Host;
using login_peer::Bytes;
using login_peer::Conn;
using login_peer::Message;
using QOR::Test::ms_since;
using QOR::Test::wait_until;
typedef std::chrono::steady_clock Clock;

Bytes operate_request(int32_t operate) {
    Bytes body;
    login_peer::put_field(body, "operator", 16);
    login_peer::put_le32(body, static_cast<uint32_t>(operate));
    return body;
}

Bytes counted(const std::string& s) {
    Bytes b;
    login_peer::put_le32(b, static_cast<uint32_t>(s.size() + 1));
    login_peer::put_raw(b, s.c_str(), s.size() + 1);
    return b;
}

// The link answers an operate request: the 24-byte answer echoes the request and carries `result`.
void expect_operate_answered(Conn* conn, int32_t operate, int32_t result) {
    ASSERT_TRUE(conn->Send(8022, operate_request(operate)));
    Message msg;
    ASSERT_TRUE(conn->Read(&msg));
    ASSERT_EQ(8021, msg.code);
    ASSERT_EQ(24u, msg.body.size());
    Bytes req = operate_request(operate);
    EXPECT_EQ(0, memcmp(msg.body.data(), req.data(), 20));
    EXPECT_EQ(static_cast<uint32_t>(result), login_peer::get_le32(msg.body.data() + 20));
}

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fault_host::prepare_guest();
        fault_host::g_disconnects.store(0);
    }
    // The host's ends are closed by now: the guest's link ends too, and the next test (in the same process,
    // as under valgrind) starts without a session and with the default callbacks.
    void TearDown() override {
        EXPECT_TRUE(wait_until(
            [] { return QOR::API::HostGuestPrivateApi::GetInstance()->session_id().u64 == 0; }, 5000));
        RegisterStartFunc(nullptr);
        RegisterStopFunc(nullptr);
        RegisterSetParameterFunc(nullptr);
    }
    Host host_;
};

// The host stops reading while four threads forward log lines: once the socket buffers are full the
// sends fail within about a second, the session closes, DisconnectedFunc runs once and no thread stays
// blocked. The guest can log in again afterwards.
TEST_F(FaultTest, PeerThatStopsReadingFailsTheSendersAndEndsTheLinkOnce) {
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    const std::string text(30000, 'x');
    const int kThreads = 4;
    std::atomic<int> done{0};
    std::atomic<int64_t> last_ok_ms{0}, first_fail_ms{0}, last_end_ms{0};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            while (ms_since(start) < 60000) {
                int rc = SendMsg(3, "flood", text.c_str(), 0);
                int64_t now = ms_since(start);
                if (rc != 0) {
                    int64_t zero = 0;
                    first_fail_ms.compare_exchange_strong(zero, now);
                    break;
                }
                last_ok_ms.store(now);
            }
            int64_t end = ms_since(start);
            int64_t seen = last_end_ms.load();
            while (end > seen && !last_end_ms.compare_exchange_weak(seen, end)) {
            }
            done.fetch_add(1);
        });
    }
    bool all_done = wait_until([&] { return done.load() == kThreads; }, 70000);
    for (std::thread& t : senders) {
        if (all_done)
            t.join();
        else
            t.detach();  // a blocked sender: the failure below reports it
    }
    ASSERT_TRUE(all_done) << "a sender stayed blocked";
    ASSERT_GT(first_fail_ms.load(), 0) << "sending never failed";
    // A frame that cannot leave fails within about a second (the send bound), with slack for loaded machines.
    EXPECT_LT(first_fail_ms.load() - last_ok_ms.load(), 2500) << "the failing send took too long";
    printf("sends failed %lld ms after the last success, all senders out %lld ms after that\n",
           static_cast<long long>(first_fail_ms.load() - last_ok_ms.load()),
           static_cast<long long>(last_end_ms.load() - first_fail_ms.load()));
    EXPECT_LT(last_end_ms.load() - first_fail_ms.load(), 1500) << "other senders were not released";
    EXPECT_EQ(-1, SendMsg(3, "after", "the link is gone", 0));
    EXPECT_TRUE(wait_until([] { return fault_host::g_disconnects.load() == 1; }, 5000));

    conn.reset();
    std::unique_ptr<Conn> again = fault_host::connect_guest(&host_);
    ASSERT_TRUE(again != nullptr);
    expect_operate_answered(again.get(), 1, 0);
    EXPECT_EQ(1, fault_host::g_disconnects.load());
}

// Broken input from the host ends the session cleanly (DisconnectedFunc once, the guest's end closed,
// nothing sent afterwards), and the guest logs in again on the same listener.
TEST_F(FaultTest, BrokenInputClosesTheSessionAndTheGuestConnectsAgain) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool reset;  // then reset the connection
    };
    Bytes full = fault_host::frame_bytes(4, 8022, operate_request(0));
    Bytes short_param = counted("k");
    login_peer::put_le32(short_param, 100);  // the value's length, with no value behind it
    const Row rows[] = {
        {"reset in the middle of a frame", Bytes(full.begin(), full.begin() + 30), true},
        {"frame size 65533", fault_host::frame_bytes(4, 8022, operate_request(0), 65533), false},
        {"frame size 31", fault_host::frame_bytes(4, 8022, operate_request(0), 31), false},
        {"wrong frame seq", fault_host::frame_bytes(9, 8022, operate_request(0)), false},
        {"message code 10000", fault_host::frame_bytes(4, 10000, Bytes()), false},
        {"operate request of 8 bytes", fault_host::frame_bytes(4, 8022, Bytes(8, 0)), false},
        {"set-parameter value longer than the body", fault_host::frame_bytes(4, 8034, short_param), false},
    };
    int expected = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
        ASSERT_TRUE(conn != nullptr);
        ASSERT_TRUE(conn->SendRaw(row.bytes));
        if (row.reset)
            fault_host::reset_connection(conn.get());
        ++expected;
        EXPECT_TRUE(wait_until([&] { return fault_host::g_disconnects.load() == expected; }, 5000));
        if (!row.reset) {
            EXPECT_TRUE(conn->WaitClosed(3000)) << "the guest kept its end open";
        }
        EXPECT_EQ(-1, SendMsg(3, "after", "the link is gone", 0));
    }
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    expect_operate_answered(conn.get(), 0, 0);
    EXPECT_EQ(expected, fault_host::g_disconnects.load());
}

// Messages that carry the codes of the runtime's hooks (51 login, 52 connect, 53 disconnect) are not
// hooks: the link stays up, DisconnectedFunc does not run, and later requests are answered.
TEST_F(FaultTest, MessagesWithHookCodesLeaveTheLinkUp) {
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    for (uint16_t code : {53, 52, 51})
        ASSERT_TRUE(conn->Send(code, Bytes(64, 0)));
    expect_operate_answered(conn.get(), 1, 0);
    EXPECT_EQ(0, SendMsg(3, "after", "the link is still up", 0));
    Message msg;
    ASSERT_TRUE(conn->Read(&msg));
    EXPECT_EQ(8025, msg.code);
    EXPECT_EQ(0, fault_host::g_disconnects.load());
}

// The host accepts the connection and never answers: ConnectToMonitor gives up once the handshake's
// receive bound has passed on the time-out clock (a fake clock here, moved by the test), and not before;
// it reports why, and no DisconnectedFunc runs for a link that never existed.
TEST_F(FaultTest, SilentHandshakeFailsWithinTheBound) {
    QOR::Test::FakeClock& clock = QOR::Test::FakeClock::install();
    std::unique_ptr<Conn> silent;
    std::thread acceptor([&] { silent = host_.AcceptSilent(); });
    std::atomic<bool> returned{false};
    int rc = 0;
    QORHRI err{};
    std::thread caller([&] {
        rc = ConnectToMonitor("127.0.0.1", host_.port(), "guest", false);
        GetApiLastError(&err);
        returned = true;
    });
    acceptor.join();
    EXPECT_TRUE(silent != nullptr);
    // The guest has sent its description and waits for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock.advance(static_cast<uint64_t>(QOR::Base::login_recv_timeout()) - 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // more than one receive slice
    EXPECT_FALSE(returned.load()) << "gave up before the bound";
    clock.advance(200);
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 3000)) << "still waiting after the bound";
    if (!returned.load())
        clock.advance(2 * static_cast<uint64_t>(QOR::Base::login_recv_timeout()));  // lets it end
    caller.join();
    EXPECT_EQ(-1, rc);
    EXPECT_NE(0, err.error_id);
    EXPECT_EQ(0, fault_host::g_disconnects.load());
    ASSERT_TRUE(silent != nullptr);
    EXPECT_TRUE(silent->WaitClosed(3000)) << "the guest left the failed connection open";
    QOR::Test::FakeClock::uninstall();
}

// A callback that blocks for three seconds: the guest's heartbeats keep flowing meanwhile, and the
// requests queued behind it are answered afterwards, in order.
std::atomic<int> g_blocking_starts{0};
int32_t blocking_start() {
    g_blocking_starts.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the callback under test blocks; not a wait
    return 7;
}
int32_t quick_stop() {
    return 8;
}
int32_t accept_param(const char*, const char*) {
    return 9;
}

TEST_F(FaultTest, BlockingCallbackKeepsHeartbeatsAndTheOrderOfAnswers) {
    RegisterStartFunc(blocking_start);
    RegisterStopFunc(quick_stop);
    RegisterSetParameterFunc(accept_param);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    ASSERT_TRUE(conn->Send(8022, operate_request(0)));
    ASSERT_TRUE(conn->Send(8022, operate_request(1)));
    Bytes param = counted("speed");
    Bytes value = counted("fast");
    param.insert(param.end(), value.begin(), value.end());
    ASSERT_TRUE(conn->Send(8034, param));

    int heartbeats = 0;
    std::vector<Message> answers;
    Clock::time_point start = Clock::now();
    while (answers.size() < 3 && ms_since(start) < 15000) {
        Message msg;
        ASSERT_TRUE(conn->Read(&msg, 5000, true)) << "the link went quiet";
        if (msg.code == 5)
            heartbeats += answers.empty() ? 1 : 0;
        else
            answers.push_back(msg);
    }
    EXPECT_GE(heartbeats, 2) << "no heartbeats while the callback blocked";
    ASSERT_EQ(3u, answers.size());
    EXPECT_EQ(8021, answers[0].code);
    EXPECT_EQ(7u, login_peer::get_le32(answers[0].body.data() + 20));
    EXPECT_EQ(8021, answers[1].code);
    EXPECT_EQ(8u, login_peer::get_le32(answers[1].body.data() + 20));
    EXPECT_EQ(8033, answers[2].code);
    EXPECT_EQ(1, g_blocking_starts.load());
    EXPECT_EQ(0, fault_host::g_disconnects.load());
}

// A callback that forwards a log line itself, and a DisconnectedFunc that logs in again: both work.
int32_t logging_start() {
    return SendMsg(3, "callback", "inside start", 0);
}
Host* g_reconnect_host = nullptr;
std::atomic<int> g_reconnect_calls{0};
std::atomic<int> g_reconnect_result{99};
void reconnecting_disconnect() {
    if (g_reconnect_calls.fetch_add(1) == 0)
        g_reconnect_result.store(ConnectToMonitor("127.0.0.1", g_reconnect_host->port(), "guest", false));
}

TEST_F(FaultTest, CallbacksMayCallBackIntoTheLibrary) {
    RegisterStartFunc(logging_start);
    std::unique_ptr<Conn> conn = fault_host::connect_guest(&host_);
    ASSERT_TRUE(conn != nullptr);
    ASSERT_TRUE(conn->Send(8022, operate_request(0)));
    Message msg;
    ASSERT_TRUE(conn->Read(&msg));
    ASSERT_EQ(8025, msg.code) << "the callback's log line comes before the answer";
    ASSERT_GE(msg.body.size(), 44u + 13u);
    EXPECT_EQ("callback", login_peer::get_field(msg.body.data() + 4, 32));
    EXPECT_EQ(13u, login_peer::get_le32(msg.body.data() + 40));
    EXPECT_EQ("inside start", login_peer::get_field(msg.body.data() + 44, 13));
    ASSERT_TRUE(conn->Read(&msg));
    ASSERT_EQ(8021, msg.code);
    EXPECT_EQ(0u, login_peer::get_le32(msg.body.data() + 20)) << "SendMsg inside the callback failed";

    g_reconnect_host = &host_;
    RegisterDisconnectedFunc(reconnecting_disconnect);
    std::unique_ptr<Conn> second;
    std::thread acceptor([&] { second = host_.AcceptLogin(); });
    conn->Close();
    acceptor.join();
    ASSERT_TRUE(second != nullptr) << "DisconnectedFunc did not log in again";
    EXPECT_TRUE(wait_until([] { return g_reconnect_result.load() != 99; }, 5000));
    EXPECT_EQ(0, g_reconnect_result.load());
    RegisterStartFunc(nullptr);
    expect_operate_answered(second.get(), 0, 0);
    EXPECT_EQ(1, g_reconnect_calls.load());
}

}  // namespace
