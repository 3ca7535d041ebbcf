// Connecting by host name and over IPv6, and the settable bounds of a link: a dotted IPv4 address, an
// IPv6 literal and "localhost" (from /etc/hosts) against listeners on the loopback addresses; names that
// a test resolver answers (addresses that refuse before one that accepts, no address, no answer at all),
// so that no query ever leaves the machine; the connect bound, the answer bound and the send-stall bound
// at small values.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "full_listener.h"
#include "login_peer.h"
#include "qbase_api.h"
#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_login.h"
#include "qbase_os_socket.h"
#include "qbase_session_tcp.h"
#include "qbase_socket.h"
#include "qbase_time.h"
#include "raw_peer.h"

using namespace QOR::Base;

namespace {

typedef std::chrono::steady_clock Clock;

class RuntimeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char dir[] = "/tmp/qor_connect_names_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        version_t version;
        version.u32 = 0x11120101;
        ASSERT_TRUE(api_service_initialize(1, version, dir));
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

sockaddr_storage make_addr(const char* text, uint16_t port) {
    sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&a);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return a;
}

// The test resolver: the names it knows, with their addresses in order; a name it does not know gets
// EAI_NONAME, and "silent.test" no answer until released.
struct FakeNames {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int silent_calls = 0;
    int silent_returns = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> names;
};
FakeNames& fake() {
    static FakeNames* f = new FakeNames;  // resolver threads may outlive a test
    return *f;
}

int fake_resolver(const char* name, uint16_t port, int, std::vector<sockaddr_storage>* addrs,
                  std::string* error) {
    FakeNames& f = fake();
    std::unique_lock<std::mutex> lock(f.mutex);
    if (strcmp(name, "silent.test") == 0) {
        ++f.silent_calls;
        f.cv.wait(lock, [&] { return f.released; });
        ++f.silent_returns;
        f.cv.notify_all();
        *error = "released";
        return EAI_AGAIN;
    }
    for (const auto& entry : f.names) {
        if (entry.first != name)
            continue;
        for (const auto& text : entry.second)
            addrs->push_back(make_addr(text.c_str(), port));
        return 0;
    }
    *error = gai_strerror(EAI_NONAME);
    return EAI_NONAME;
}

class ConnectNames : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeNames& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        f.names.clear();
        f.released = false;
    }
    void TearDown() override {
        set_os_resolver(nullptr);
        set_connect_timeout_ms(SOCKET_CONNECT_TIMEOUT_MS);
        // A silent lookup that a test gave up on returns now, so that no resolver thread outlives the test.
        FakeNames& f = fake();
        std::unique_lock<std::mutex> lock(f.mutex);
        f.released = true;
        f.cv.notify_all();
        f.cv.wait_for(lock, std::chrono::seconds(5), [&] { return f.silent_returns == f.silent_calls; });
    }
    static void Name(const std::string& name, std::vector<std::string> addrs) {
        FakeNames& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        f.names.emplace_back(name, std::move(addrs));
    }
};

// Literal addresses and the system's own name for the loopback: each connects to the listener of its
// family, and both ends of the link name their addresses (an IPv6 one as its text).
TEST_F(ConnectNames, DottedIpv6AndLocalhostConnect) {
    struct Row {
        const char* ip;
        bool ipv6;
        const char* peer;
    } rows[] = {{"127.0.0.1", false, "127.0.0.1"}, {"::1", true, "::1"}, {"localhost", false, "127.0.0.1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ip);
        login_peer::Listener listener(row.ipv6);
        ASSERT_NE(0, listener.port());
        QOSocket sock(1, false);
        ASSERT_TRUE(sock.Connect(row.ip, listener.port(), nullptr)) << get_last_error(false)->msg;
        auto conn = listener.Accept(2000);
        ASSERT_TRUE(conn != nullptr);
        ASSERT_NE(nullptr, sock.get_peer_addr());
        EXPECT_STREQ(row.peer, sock.get_peer_addr());
        EXPECT_STREQ(row.peer, sock.get_local_addr());
        EXPECT_EQ(listener.port(), sock.get_peer_port());
        EXPECT_EQ("", sock.resolve_error());
    }
}

// A name whose first addresses refuse (nothing listens on 127.0.0.2, nor on ::1 at that port): each is
// tried in the resolver's order until the one that accepts.
TEST_F(ConnectNames, EachAddressOfANameIsTriedInTurn) {
    login_peer::Listener listener;
    ASSERT_NE(0, listener.port());
    Name("monitor.test", {"127.0.0.2", "::1", "127.0.0.1"});
    set_os_resolver(fake_resolver);
    QOSocket sock(1, false);
    ASSERT_TRUE(sock.Connect("monitor.test", listener.port(), nullptr)) << get_last_error(false)->msg;
    EXPECT_STREQ("127.0.0.1", sock.get_peer_addr());
    auto conn = listener.Accept(2000);
    EXPECT_TRUE(conn != nullptr);

    // Only addresses that refuse: the last refusal is the reason.
    Name("nowhere.test", {"127.0.0.2", "::1"});
    QOSocket none(1, false);
    EXPECT_FALSE(none.Connect("nowhere.test", listener.port(), nullptr));
    EXPECT_EQ("", none.resolve_error());
    EXPECT_NE(nullptr, strstr(get_last_error(false)->msg, "[OS:111]")) << get_last_error(false)->msg;
}

// A name without address fails at once, and the login's last error names it and says what the resolver
// said; a resolver that does not answer is bounded by the connect bound.
TEST_F(ConnectNames, UnresolvedAndSilentNamesFailWithinTheBound) {
    set_os_resolver(fake_resolver);
    Clock::time_point t0 = Clock::now();
    session_t sid = api_login_server("nosuch.test", 9, "guest", "pw", 1, SERVER_TYPE_HOST, nullptr);
    EXPECT_EQ(0u, sid.u64);
    EXPECT_LT(ms_since(t0), 500);
    const QOR::Base::error_t* e = get_last_error(false);
    EXPECT_EQ(1, e->code);
    EXPECT_STREQ(
        "[QOR:1]connect server failed: host name nosuch.test does not resolve (Name or service not known).",
        e->msg);

    set_connect_timeout_ms(300);
    t0 = Clock::now();
    sid = api_login_server("silent.test", 9, "guest", "pw", 1, SERVER_TYPE_HOST, nullptr);
    int64_t took = ms_since(t0);
    EXPECT_EQ(0u, sid.u64);
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 1500);
    EXPECT_STREQ(
        "[QOR:1]connect server failed: host name silent.test does not resolve (no answer within 300 ms).",
        get_last_error(false)->msg);
}

// A listener whose queue is full never completes a connection: the attempt ends at the connect bound.
TEST_F(ConnectNames, UnansweredConnectionEndsAtTheConnectBound) {
    QOR::Test::FullListener full;
    ASSERT_NE(0, full.port());
    set_connect_timeout_ms(300);
    QOSocket sock(1, false);
    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(sock.Connect("127.0.0.1", full.port(), nullptr));
    int64_t took = ms_since(t0);
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 1500);
}

// A peer that stops reading: with a send-stall bound of 200 ms the frame fails well before the default
// second (each blocking send waits half the bound).
TEST(SendStallBound, SmallBoundEndsAStalledFrameSooner) {
    set_send_stall_ms(200);
    EXPECT_EQ(100, socket_send_timeout_ms());
    {
        QOR::Test::RawPeerSession link(4096);
        ASSERT_NE(nullptr, link.session);
        SessionTCP* s = link.session;
        std::string big(60000, 'x');
        Clock::time_point failed_at;
        bool failed = false;
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < 300 && !failed; ++i) {
            sc_hdr_t hdr = make_sc_hdr(9);
            try {
                s->PrepareSend(&hdr);
                s->write_some(big.data(), static_cast<int>(big.size()), static_cast<int>(big.size()));
                s->EndSend();
            } catch (const SessionException&) {
                failed = true;
                failed_at = Clock::now();
            }
        }
        ASSERT_TRUE(failed);
        uint64_t last = s->last_send_time();
        int64_t stalled =
            static_cast<int64_t>(clock_msec() - last) -
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failed_at).count();
        EXPECT_LT(stalled, 700) << "the frame stalled " << stalled << " ms before the link ended";
        EXPECT_LT(ms_since(t0), 5000);
    }
    set_send_stall_ms(SEND_STALL_MS_DEFAULT);
    EXPECT_EQ(SOCKET_SEND_TIMEOUT_MS, socket_send_timeout_ms());
}

// The answer bound: a server that accepts and says nothing ends the login after ANSWER_TIMEOUT_MS.
TEST(AnswerBound, SilentServerEndsTheLoginAtTheSetBound) {
    login_peer::Listener listener;
    std::atomic<bool> done{false};
    login_peer::PeerThread peer([&] {
        auto conn = listener.Accept();
        while (conn && !done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    set_login_recv_timeout(200);
    Clock::time_point t0 = Clock::now();
    session_t sid =
        api_login_server("127.0.0.1", listener.port(), "guest", "pw", 1, SERVER_TYPE_HOST, nullptr);
    int64_t took = ms_since(t0);
    done = true;
    peer.Join();
    set_login_recv_timeout(LOGIN_RECV_TIMEOUT_MS);
    EXPECT_EQ(0u, sid.u64);
    EXPECT_GE(took, 180);
    EXPECT_LT(took, 1500);
}

}  // namespace
