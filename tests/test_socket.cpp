// Sockets: connect, readiness waits, send and receive results and what they record, on 127.0.0.1 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "qbase_error.h"
#include "qbase_socket.h"
#include "qbase_types.h"
#include "raw_peer.h"

using namespace QOR::Base;
using QOR::Test::RawPeer;

namespace {

// Gives the text of the last recorded error. The tests search it for fragments such as "select
// timeout(300).", so those fragments are fixed wording that the socket code has to keep.
std::string last_text() {
    return get_last_error(false)->msg;
}
int32_t last_code() {
    return get_last_error(false)->code;
}
// Plants a known error before a call that must record nothing. If last_code() still gives 4242
// afterwards, the call left the record alone; any other code means it wrote one.
void mark_last_error() {
    set_last_error(__FILE__, __LINE__, 4242, "marker");
}

// A port that was free a moment ago: bound to 127.0.0.1:0 and released again.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into addr.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // From here on another process can take the port, so a caller must be ready for its Listen to
    // fail.
    close(fd);
    return ntohs(addr.sin_port);
}

// A connected pair for one test. peer is declared first, so its port exists before sock connects,
// and sock is destroyed before it. Tests check ok first, since a failed step leaves the pair
// unusable.
struct Connected {
    RawPeer peer;
    QOSocket sock{QOR_PROTOCOL_TCP, false};
    bool ok = false;
    // Connect can come before Accept on the same thread because the kernel completes the handshake
    // from the listen queue. The && chain stops at the first step that fails.
    Connected() { ok = peer.ok() && sock.Connect("127.0.0.1", peer.port(), nullptr) && peer.Accept(); }
};

TEST(SocketConnect, RefusesNullAddressAndPortZeroWithoutRecording) {
    struct Row {
        const char* name;
        const char* ip;
        uint16_t port;
    } rows[] = {{"null address", nullptr, 80}, {"port 0", "127.0.0.1", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QOSocket sock(QOR_PROTOCOL_TCP, false);
        // Planted after the constructor has run, so that Connect alone is judged.
        mark_last_error();
        EXPECT_FALSE(sock.Connect(row.ip, row.port, nullptr));
        EXPECT_EQ(4242, last_code());
        EXPECT_EQ(-1, sock.os_socket());
    }
}

TEST(SocketConnect, RefusedConnectionFailsAtOnceAndClosesTheDescriptor) {
    // A bound but not listening socket reserves a port on which every connect is refused.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // The bind asked for port 0, so the port to connect to is known only after this call.
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len));

    QOSocket sock(QOR_PROTOCOL_TCP, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sock.Connect("127.0.0.1", ntohs(addr.sin_port), nullptr));
    // Five seconds separates an immediate refusal from a connect that waits out a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(BASE_ERROR_SOCKET, last_code());
    EXPECT_NE(std::string::npos, last_text().find("connect function fail")) << last_text();
    EXPECT_EQ(-1, sock.os_socket());
    // Held open until now so that nobody else can get the port and listen on it during the
    // connect.
    close(holder);
}

TEST(SocketConnect, ConnectsFromABoundAddressAndReportsBothEnds) {
    RawPeer peer;
    ASSERT_TRUE(peer.ok());
    QOSocket sock(QOR_PROTOCOL_TCP, true);
    // The third argument is the local address to bind; the other tests pass null and leave it to
    // the system. The local port is still picked by the kernel, so below it is only checked for
    // being non-zero.
    ASSERT_TRUE(sock.Connect("127.0.0.1", peer.port(), "127.0.0.1"));
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(peer.port(), sock.get_peer_port());
    EXPECT_STREQ("127.0.0.1", sock.get_peer_addr());
    EXPECT_STREQ("127.0.0.1", sock.get_local_addr());
    EXPECT_NE(0, sock.get_local_port());
    EXPECT_TRUE(sock.auto_delete());
    EXPECT_EQ(QOR_PROTOCOL_TCP, sock.sock_type());

    // Without a connection the peer address is a null pointer, not an empty string, so callers
    // must test it before using it as text.
    QOSocket none(QOR_PROTOCOL_TCP, false);
    EXPECT_EQ(nullptr, none.get_peer_addr());
    EXPECT_EQ(0, none.get_peer_port());
}

// A timed receive waits in one blocking call bounded by the descriptor's receive time-out; a descriptor
// in non-blocking mode still waits the whole time, and a later receive without time-out waits for bytes
// however long they take.
TEST(SocketIo, ReceiveTimeOutHoldsForNonBlockingDescriptorsAndIsDroppedForUntimedReceives) {
    Connected c;
    ASSERT_TRUE(c.ok);
    char buf[16];
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, c.sock.Recv(buf, sizeof(buf), 150));
    // The bound is 10 ms below the requested 150 ms to allow for timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));

    int on = 1;
    // A plain recv on this descriptor would now return at once with no data, so the 150 ms below
    // must come from Recv's own waiting.
    ASSERT_EQ(0, ioctl(c.sock.os_socket(), FIONBIO, &on));
    start = Clock::now();
    EXPECT_EQ(0, c.sock.Recv(buf, sizeof(buf), 150));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
    EXPECT_NE(std::string::npos, last_text().find("recv function timeouted.")) << last_text();
    on = 0;
    ASSERT_EQ(0, ioctl(c.sock.os_socket(), FIONBIO, &on));

    // Untimed: the bytes come after more than the earlier time-out.
    std::thread late([&] {
        // 400 ms is longer than the 150 ms used before: a receive time-out left on the descriptor
        // would end the untimed Recv early, without the four bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        c.peer.Send("late", 4);
    });
    EXPECT_EQ(4, c.sock.Recv(buf, sizeof(buf), 0));
    late.join();
    EXPECT_EQ(0, memcmp(buf, "late", 4));
}

TEST(SocketIo, ReceiveTimesOutRecordsAndThenDelivers) {
    Connected c;
    ASSERT_TRUE(c.ok);
    char buf[16];
    // A time-out gives 0 and is recorded as an error, yet the socket stays usable, as the exchange
    // below shows.
    EXPECT_EQ(0, c.sock.Recv(buf, sizeof(buf), 100));
    EXPECT_EQ(BASE_ERROR_SOCKET, last_code());
    EXPECT_NE(std::string::npos, last_text().find("recv function timeouted.")) << last_text();

    ASSERT_TRUE(c.peer.Send("abc", 3));
    EXPECT_EQ(3, c.sock.Recv(buf, sizeof(buf), 2000));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
    EXPECT_EQ(4, c.sock.Send("wxyz", 4, 1000));
    char got[4];
    ASSERT_TRUE(c.peer.RecvExact(got, 4));
    EXPECT_EQ(0, memcmp(got, "wxyz", 4));
}

TEST(SocketIo, PeerCloseGivesMinusOneAndRecords) {
    Connected c;
    ASSERT_TRUE(c.ok);
    c.peer.CloseConnection();
    char buf[16];
    // The system's recv reports an orderly close as 0. Recv keeps 0 for time-outs, so a close has
    // to come back as -1 for callers to tell the two apart.
    EXPECT_EQ(-1, c.sock.Recv(buf, sizeof(buf), 2000));
    EXPECT_NE(std::string::npos, last_text().find("recv function failed.")) << last_text();
}

TEST(SocketIo, PeekLeavesBytesQueued) {
    Connected c;
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(c.peer.Send("hello", 5));
    char buf[8] = {};
    EXPECT_EQ(5, c.sock.Peek(buf, 5, 2000));
    // Asks for 8 bytes and gets the 5 that are queued: the peek removed nothing, and Recv does not
    // wait for a full buffer.
    EXPECT_EQ(5, c.sock.Recv(buf, 8, 2000));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
}

TEST(SocketIo, ClosedSocketReturnsMinusOneWithoutRecording) {
    Connected c;
    ASSERT_TRUE(c.ok);
    c.sock.Close();
    c.sock.Close();  // twice is harmless
    EXPECT_EQ(-1, c.sock.os_socket());
    mark_last_error();
    char buf[4];
    // Each direction is tried without and with a time-out, since both ways must notice the closed
    // socket before they wait or record.
    EXPECT_EQ(-1, c.sock.Send("a", 1, 0));
    EXPECT_EQ(-1, c.sock.Send("a", 1, 100));
    EXPECT_EQ(-1, c.sock.Recv(buf, 4, 0));
    EXPECT_EQ(-1, c.sock.Recv(buf, 4, 100));
    EXPECT_EQ(4242, last_code());
}

TEST(SocketIo, SendToAResetPeerFailsWithoutSigpipe) {
    Connected c;
    ASSERT_TRUE(c.ok);
    // SIGPIPE keeps its default action (end the process) during this test.
    struct sigaction old_action;
    struct sigaction dfl {};
    // With the default action a SIGPIPE would end the whole test process, so reaching the checks
    // below is itself part of the test.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_action);
    c.peer.CloseConnection(true);
    std::vector<char> chunk(65536, 'x');
    int result = 1;
    // The first sends may still succeed, because they only fill the socket buffer. The loop
    // therefore goes on until one fails, for at most 200 x 65536 = 13107200 bytes; result starts
    // at 1 to let the first round run.
    for (int i = 0; i < 200 && result > 0; ++i)
        result = c.sock.Send(chunk.data(), static_cast<int>(chunk.size()), 0);
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, last_text().find("send function failed.")) << last_text();
    // Signal actions belong to the whole process, so the old one is put back for the tests that
    // follow.
    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(SocketIo, WorksWithADescriptorAbove1024) {
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    // Lies above 1024, the number of descriptors an fd_set holds, so waits built on select() with
    // a plain fd_set could not handle it.
    const int high = 1500;
    // The limit is one more than the highest descriptor allowed: 1500 needs a limit of 1501, hence
    // <= here and high + 1 below. The soft limit can be raised only as far as rlim_max.
    if (lim.rlim_cur <= static_cast<rlim_t>(high)) {
        if (lim.rlim_max <= static_cast<rlim_t>(high))
            GTEST_SKIP() << "descriptor limit too low";
        rlimit raised = lim;
        raised.rlim_cur = high + 1;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    }
    Connected c;
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(high, dup2(c.sock.os_socket(), high));
    // Descriptor 1500 refers to the same connection, which stays open after the first number is
    // closed.
    c.sock.Close();
    // Constructed as UDP on purpose, so that the check after attaching shows the type being read
    // from the descriptor.
    OSSocket big(QOR_PROTOCOL_UDP, false);
    ASSERT_TRUE(big.socket_attach(high));
    EXPECT_EQ(QOR_PROTOCOL_TCP, big.sock_type());  // the descriptor's own type
    char buf[8];
    EXPECT_EQ(0, big.Recv(buf, sizeof(buf), 50));
    // Mode 1 waits for readability and times out with 0, as nothing was sent. Mode 2 waits for
    // writability and is ready with 1, as the send buffer is empty.
    EXPECT_EQ(0, big.socket_select(1, 50));
    EXPECT_EQ(1, big.socket_select(2, 1000));
    ASSERT_TRUE(c.peer.Send("hi", 2));
    EXPECT_EQ(2, big.Recv(buf, sizeof(buf), 2000));
    EXPECT_EQ(2, big.Send("ok", 2, 1000));
    char got[2];
    EXPECT_TRUE(c.peer.RecvExact(got, 2));
    big.Close();
    if (lim.rlim_cur <= static_cast<rlim_t>(high))
        setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(SocketAttach, RefusesASecondDescriptor) {
    Connected c;
    ASSERT_TRUE(c.ok);
    int before = c.sock.os_socket();
    // A datagram socket, so that a refused attach which still changed the stored type would show
    // up below.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_FALSE(c.sock.socket_attach(other));
    EXPECT_EQ(before, c.sock.os_socket());
    EXPECT_EQ(QOR_PROTOCOL_TCP, c.sock.sock_type());
    // A refused attach does not take the descriptor over, so it is closed here.
    close(other);
}

TEST(SocketServer, ListenAndAcceptWorkAndATimedOutAcceptGivesNoSocket) {
    QOSocket server(QOR_PROTOCOL_TCP, false);
    EXPECT_FALSE(server.Listen("127.0.0.1", 0));
    uint16_t port = free_port();
    if (!server.Listen("127.0.0.1", port))
        GTEST_SKIP() << "port taken meanwhile";

    QOSocket accepted(QOR_PROTOCOL_TCP, false);
    // A timed-out Accept still returns true. Callers have to look at os_socket() to learn whether
    // a connection came.
    EXPECT_TRUE(server.Accept(&accepted, 50));
    EXPECT_EQ(-1, accepted.os_socket());

    QOSocket client(QOR_PROTOCOL_TCP, false);
    ASSERT_TRUE(client.Connect("127.0.0.1", port, nullptr));
    EXPECT_TRUE(server.Accept(&accepted, 2000));
    ASSERT_GE(accepted.os_socket(), 0);
    // The client's local port is the server's peer port, which proves that both ends belong to the
    // same connection.
    EXPECT_EQ(client.get_local_port(), accepted.get_peer_port());
    EXPECT_EQ(3, client.Send("abc", 3, 0));
    char buf[3];
    EXPECT_EQ(3, accepted.Recv(buf, 3, 2000));

    QOSocket udp(QOR_PROTOCOL_UDP, false);
    EXPECT_FALSE(udp.Accept(&accepted, 0));
    // The constructor takes an unsupported type without complaint; the failure comes at
    // socket_create.
    QOSocket odd(7, false);
    EXPECT_FALSE(odd.socket_create());
    EXPECT_NE(std::string::npos, last_text().find("socket type(7) is not supported.")) << last_text();
}

// Must be a real handler: SIGUSR1 would end the process by default, and an ignored signal would
// not interrupt the wait.
void on_signal(int) {}

TEST(SocketSelect, AnInterruptingSignalOnlyShortensTheWait) {
    Connected c;
    ASSERT_TRUE(c.ok);
    struct sigaction act {};
    act.sa_handler = on_signal;  // no SA_RESTART: the wait is interrupted
    struct sigaction old_action;
    sigaction(SIGUSR1, &act, &old_action);
    pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread kicker([&] {
        // Kicks come at about 30, 60, 90, 120 and 150 ms, all well inside the 300 ms wait.
        for (int i = 0; i < 5 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // Aimed at the waiting thread; a signal sent to the process could be delivered to
            // another thread and interrupt nothing.
            pthread_kill(waiter, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    int result = c.sock.socket_select(1, 300);
    auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    // Joined before the old action returns, because a late SIGUSR1 under the default action would
    // end the process.
    kicker.join();
    sigaction(SIGUSR1, &old_action, nullptr);
    EXPECT_EQ(0, result);
    // A wait that gave up at the first signal would last about 30 ms, far below this bound.
    EXPECT_GE(waited, std::chrono::milliseconds(280));
    EXPECT_NE(std::string::npos, last_text().find("select timeout(300).")) << last_text();
}

}  // namespace
