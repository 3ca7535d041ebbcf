// The runtime's login and logout: api_login_server over a scripted peer, with the runtime's identity, the
// service-table hooks, registration and the dispatch thread, the failure table's last errors, the bounded
// handshake receive, and logout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "login_peer.h"
#include "qbase_api.h"
#include "qbase_error.h"
#include "qbase_login.h"
#include "qbase_session.h"
#include "qbase_session_mgr.h"
#include "qbase_thread_mgr.h"
#include "runtime_peer.h"

using namespace QOR::Base;
using login_peer::Bytes;
using login_peer::Conn;
using login_peer::get_field;
using login_peer::get_le32;
using login_peer::hex;
using login_peer::Listener;
using login_peer::Message;
using login_peer::PeerThread;

namespace {

// The dotted form reads the bytes from the low end: 0x01, 0x01, 0x12 = 18, 0x11 = 17.
// Little-endian on the wire they keep that order, so the description checked below carries 01 01
// 12 11.
const uint32_t kVersion = 0x11120101;  // 1.1.18.17

// Hook behaviour, switched per test (the service table is filled once per process).
enum HookMode { HOOK_PASS, HOOK_REFUSE, HOOK_APPEND, HOOK_CLOSE };
// Atomic because the hooks run on whichever thread performs the login, and some tests log in from
// threads of their own. A mode has to be stored before the login that should see it.
std::atomic<int> g_connect_mode{HOOK_PASS};
std::atomic<int> g_login_mode{HOOK_PASS};
// Identifiers seen by the disconnect hook. Never destroyed: dispatch threads may still end while the
// process exits.
struct Disconnects {
    std::mutex mutex;
    std::condition_variable cv;
    // Grows for the whole process and is never cleared between tests, so an identifier recorded
    // before a test starts waiting is still found.
    std::vector<uint64_t> ids;
};
Disconnects& disconnects() {
    static Disconnects* d = new Disconnects;
    return *d;
}

// Acts only when called without a header; a call that carries one is turned down. Returning false
// makes the login give no session and leaves the last error as it was, which the failure table
// checks with its marker.
bool connect_hook(const sc_hdr_t* hdr, Session* session) {
    if (hdr != nullptr)
        return false;
    switch (g_connect_mode.load()) {
        case HOOK_REFUSE:
            return false;
        case HOOK_APPEND: {
            char bytes[64];
            memset(bytes, 'T', sizeof(bytes));
            // These bytes travel with the request being built: they show up as the last 64 bytes
            // of its body, after the parameter string, and count towards its body length.
            session->write(bytes, sizeof(bytes));
            return true;
        }
        default:
            return true;
    }
}

// Like the connect hook, it decides only when there is no header. A refusal here comes after the
// server has accepted, so the login fails although the answer carried a valid uid.
bool login_hook(const sc_hdr_t* hdr, Session* session) {
    if (hdr != nullptr)
        return false;
    switch (g_login_mode.load()) {
        case HOOK_REFUSE:
            return false;
        case HOOK_CLOSE:
            // Closing while still reporting success lets the login go on to its next step, the
            // resume list, which then cannot be sent. That is the only way the table reaches the
            // PrepareSend error.
            session->Close();
            return true;
        default:
            return true;
    }
}

bool disconnect_hook(const sc_hdr_t*, Session* session) {
    Disconnects& d = disconnects();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The identifier is copied out under the lock, so a waiter needs no access to the session,
    // which may be gone by the time it wakes.
    d.ids.push_back(session->session_id().u64);
    d.cv.notify_all();
    return true;
}

bool wait_disconnected(uint64_t id, int timeout_ms) {
    Disconnects& d = disconnects();
    std::unique_lock<std::mutex> lock(d.mutex);
    // The predicate is tested before the first block, so a disconnect that came before this call
    // returns at once. The result is false only if the identifier is still absent when the time
    // runs out.
    return d.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (uint64_t seen : d.ids)
            if (seen == id)
                return true;
        return false;
    });
}

class RuntimeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/qor_login_api_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        path_ = dir;
        version_t version;
        version.u32 = kVersion;
        ASSERT_TRUE(api_service_initialize(1, version, path_.c_str()));
        ASSERT_TRUE(api_service_register(SERVICE_HOOK_LOGIN, login_hook));
        ASSERT_TRUE(api_service_register(SERVICE_HOOK_CONNECT, connect_hook));
        ASSERT_TRUE(api_service_register(SERVICE_HOOK_DISCONNECT, disconnect_hook));
    }

  private:
    // Holds the directory name for as long as the environment lives, beyond the local array in
    // SetUp.
    std::string path_;
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class ApiLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resets both modes before each test, so a refusal or close chosen by one test cannot
        // reach the next.
        g_connect_mode = HOOK_PASS;
        g_login_mode = HOOK_PASS;
    }
    void TearDown() override {
        // Undoes a shortened handshake bound even when the test ended early on a failed assertion.
        set_login_recv_timeout(LOGIN_RECV_TIMEOUT_MS);
        EXPECT_TRUE(wait_threads_reaped(5000));
    }
    // Ended dispatch threads are reaped by the runtime's maintenance round; waiting for it keeps a
    // finished thread from outliving the test (and the process) unjoined.
    static bool wait_threads_reaped(int timeout_ms) {
        ThreadMgr* mgr = _get_api_aux()->thread_mgr();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // With no thread manager there is nothing to wait for and the result is true. Otherwise
        // the loop ends when the count reaches zero.
        while (mgr != nullptr && mgr->thread_count() > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Reaping is also driven from here, every 10 ms, so the wait does not depend on when
            // the maintenance round next comes by.
            mgr->ReapEndedThreads();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

// First step of nearly every script: takes the client's description, which must have code 6, and
// answers with the peer's own under the same code. The id given here becomes the server id of the
// session. False means the read failed, the code differed or the answer could not be sent, and the
// script should stop.
bool answer_description(Conn& conn, int32_t type, uint64_t id, Message* request = nullptr) {
    Message m;
    if (!conn.Read(&m) || m.code != 6)
        return false;
    // Copied before the answer goes out, so the caller has the request even when the send fails.
    if (request != nullptr)
        *request = m;
    return conn.Send(6, login_peer::server_info_bytes(id, kVersion, "host", type));
}

// Asks for a host server whatever the port leads to; a peer describing itself as a name server is
// therefore queried for one. A null str is passed through as it is.
session_t login(uint16_t port, char* str = nullptr) {
    return api_login_server("127.0.0.1", port, "guest", "abc", 1, SERVER_TYPE_HOST, str);
}

TEST_F(ApiLogin, GuestLoginRegistersSessionAndLogoutSendsCode2) {
    Listener listener;
    // Filled on the peer thread and declared outside it so that the test can compare them after
    // the join, which orders those writes before the checks.
    Message desc, request, resume, logout;
    bool closed = false;
    std::atomic<bool> logged_out{false};
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10, &desc))
            return;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(7, "welcome"));
        if (!conn->Read(&resume))
            return;
        conn->Send(9, Bytes{});  // end of the resume phase
        // A longer wait than the other reads, because the logout arrives only after the test
        // thread has finished its checks on the live session.
        if (!conn->Read(&logout, 10000))
            return;
        logged_out = true;
        closed = conn->WaitClosed();
    });
    g_connect_mode = HOOK_APPEND;
    char str[2048] = {0};
    // Builds "4#2#150#8#c2VhbGVk0#". After the leading 4#, each string is written as its length, a
    // # and its characters, and a null pointer as 0#: 2#15, 0#, 8#c2VhbGVk, 0#.
    api_set_login_info(str, 4, "15", static_cast<const char*>(nullptr), "c2VhbGVk",
                       static_cast<const char*>(nullptr));
    session_t id = login(listener.port(), str);
    ASSERT_NE(0u, id.u64) << get_last_error(false)->msg;

    Session* session = api_acquire_session(id);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(1, session->client_id());
    EXPECT_EQ(7, session->user_id());
    EXPECT_STREQ("guest", session->user_name());
    api_release_session(session);
    EXPECT_EQ(7, api_get_account_id(id));
    EXPECT_EQ(10u, api_get_server_id(id));
    // The server id inside the session identifier is the 10 from the peer's description, not
    // something the client chose.
    EXPECT_EQ(10u, id.svr_id);

    // Logging out has to come before the join, since the peer is blocked reading for that very
    // message.
    api_logout_server(id);
    peer.Join();
    EXPECT_TRUE(wait_disconnected(id.u64, 5000));
    EXPECT_EQ(nullptr, api_session_valid(id));

    // The runtime presents client 1, version 1.1.18.17, "qor_client", type 0.
    ASSERT_EQ(48u, desc.body.size());
    // The 48 bytes are 8 for the id, 4 for the version, 32 for the name and 4 for the type, hence
    // the offsets 0, 8, 12 and 44.
    EXPECT_EQ("01 00 00 00 00 00 00 00 01 01 12 11", hex(desc.body.data(), 12));
    EXPECT_EQ("qor_client", get_field(desc.body.data() + 12, 32));
    EXPECT_EQ("00 00 00 00", hex(desc.body.data() + 44, 4));
    // Request with the guest's parameter string, then the 64 bytes of the connect hook.
    EXPECT_EQ(19, request.code);
    const std::string param = "4#2#150#8#c2VhbGVk0#";
    // A fixed part of 65 bytes, a 4-byte length, the 20 characters and their NUL, then the hook's
    // 64 bytes: 65 + 4 + 20 + 1 + 64 = 154. The length field counts the NUL, so it holds 21.
    ASSERT_EQ(65 + 4 + param.size() + 1 + 64, request.body.size());
    EXPECT_EQ(param.size() + 1, get_le32(request.body.data() + 65));
    EXPECT_EQ(param, get_field(request.body.data() + 69, param.size() + 1));
    EXPECT_EQ(std::string(64, 'T'), std::string(request.body.end() - 64, request.body.end()));
    EXPECT_EQ(12, resume.code);
    EXPECT_EQ("00 00 00 00", hex(resume.body.data(), resume.body.size()));
    // Fatal because the logout message was filled only if this flag was set; the checks after it
    // would otherwise compare an empty message.
    ASSERT_TRUE(logged_out);
    EXPECT_EQ(2, logout.code);
    EXPECT_TRUE(logout.body.empty());
    // The code sits little-endian at offset 4 of the header, and the other bytes are zero for a
    // message without a body.
    EXPECT_EQ("00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00", hex(logout.header.data(), 16));
    EXPECT_TRUE(closed);
}

TEST_F(ApiLogin, OlderFormSendsCode1WithoutParameterString) {
    Listener listener;
    Message request;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(8, ""));
        Message resume;
        conn->Read(&resume);
        conn->WaitClosed(10000);
    });
    // Leaving out the last argument selects the older request: code 1 instead of 19, and a body of
    // just the fixed 65 bytes with neither the length field nor the string.
    session_t id = api_login_server("127.0.0.1", listener.port(), "guest", "abc", 1, SERVER_TYPE_HOST);
    ASSERT_NE(0u, id.u64) << get_last_error(false)->msg;
    api_logout_server(id);
    peer.Join();
    EXPECT_TRUE(wait_disconnected(id.u64, 5000));
    EXPECT_EQ(1, request.code);
    EXPECT_EQ(65u, request.body.size());
}

// Every row of the failure table that a peer can provoke, through api_login_server.
TEST_F(ApiLogin, EachFailedStepGivesNoSessionAndItsLastError) {
    struct Row {
        const char* name;
        // Runs on the peer thread against a fresh listener. When a script returns, its connection
        // object goes with it, which is how the rows named "closed" end the connection.
        std::function<void(Listener&)> script;
        int connect_mode;
        int login_mode;
        int code;  // -1: last error left as it was
        const char* text;
    };
    // Shared start for the rows that fail after the description: it plays host server 10, reads
    // the request and hands the connection to the row's own step.
    auto until_request = [](Listener& l, const std::function<void(Conn&)>& then) {
        auto conn = l.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        Message request;
        // In the connect hook row no request ever arrives, so this read fails and the row's step
        // is not run.
        if (!conn->Read(&request, 3000))
            return;
        then(*conn);
    };
    const std::vector<Row> rows = {
        {"description answered with code 1",
         [](Listener& l) {
             auto conn = l.Accept();
             Message m;
             if (!conn || !conn->Read(&m))
                 return;
             // The body is a well-formed description; only the code is wrong, 1 where 6 is
             // expected.
             conn->Send(1, login_peer::server_info_bytes(10, kVersion, "x", SERVER_TYPE_HOST));
             conn->WaitClosed();
         },
         HOOK_PASS, HOOK_PASS, 1, "server info incorrect."},
        {"closed in the description exchange",
         [](Listener& l) {
             auto conn = l.Accept();
             Message m;
             if (conn)
                 conn->Read(&m);
         },
         HOOK_PASS, HOOK_PASS, 13, "get_recv_frame function failed(SOCKET ERROR)."},
        {"server of another kind",
         [](Listener& l) {
             auto conn = l.Accept();
             // Type 3 differs from the host type asked for. Met directly like this, the mismatch
             // leaves the last error untouched.
             if (conn && answer_description(*conn, 3, 10))
                 conn->WaitClosed();
         },
         HOOK_PASS, HOOK_PASS, -1, nullptr},
        {"name server refuses",
         [](Listener& l) {
             auto conn = l.Accept();
             if (!conn || !answer_description(*conn, SERVER_TYPE_NAME, 20))
                 return;
             Message q;
             if (conn->Read(&q))
                 conn->Send(7, Bytes{}, 1);
             conn->WaitClosed();
         },
         HOOK_PASS, HOOK_PASS, -1, nullptr},
        {"connect hook refuses", [&](Listener& l) { until_request(l, [](Conn&) {}); }, HOOK_REFUSE, HOOK_PASS,
         -1, nullptr},
        {"answer with another code",
         [&](Listener& l) {
             until_request(l, [](Conn& c) {
                 c.Send(3, Bytes{});
                 c.WaitClosed();
             });
         },
         HOOK_PASS, HOOK_PASS, 1, "The expected message(1) has not been received"},
        {"login hook refuses",
         [&](Listener& l) {
             until_request(l, [](Conn& c) {
                 // The server accepts with uid 7, so the failure comes from the hook alone. Since
                 // the row's text is empty, only the "[QOR:1]" prefix is compared.
                 c.Send(1, login_peer::login_answer_bytes(7, "accepted"));
                 c.WaitClosed();
             });
         },
         HOOK_PASS, HOOK_REFUSE, 1, ""},
        {"answer with uid 0",
         [&](Listener& l) {
             until_request(l, [](Conn& c) {
                 // A uid of 0 marks the refusal, and the answer's text becomes the last error:
                 // "[QOR:1]wrong password".
                 c.Send(1, login_peer::login_answer_bytes(0, "wrong password"));
                 c.WaitClosed();
             });
         },
         HOOK_PASS, HOOK_PASS, 1, "wrong password"},
        {"closed before the answer", [&](Listener& l) { until_request(l, [](Conn&) {}); }, HOOK_PASS,
         HOOK_PASS, 1, "get_recv_frame function failed(SOCKET ERROR)."},
        {"resume list cannot be sent",
         [&](Listener& l) {
             until_request(l, [](Conn& c) {
                 c.Send(1, login_peer::login_answer_bytes(7, ""));
                 c.WaitClosed();
             });
         },
         HOOK_PASS, HOOK_CLOSE, 13, "PrepareSend function failed."},
    };
    for (const Row& row : rows) {
        g_connect_mode = row.connect_mode;
        g_login_mode = row.login_mode;
        Listener listener;
        PeerThread peer([&] { row.script(listener); });
        // A recognisable error planted before each login. Rows with code -1 pass only if it is
        // still there afterwards; the other rows must have replaced it.
        set_last_error(__FILE__, __LINE__, 4242, "marker");
        session_t id = login(listener.port());
        EXPECT_EQ(0u, id.u64) << row.name;
        const QOR::Base::error_t* err = get_last_error(false);
        if (row.code < 0) {
            EXPECT_EQ(4242, err->code) << row.name << ": " << err->msg;
        } else {
            EXPECT_EQ(row.code, err->code) << row.name << ": " << err->msg;
            std::string prefix = "[QOR:" + std::to_string(row.code) + "]";
            // Position 0 means the message starts with the expected text; anything may follow it.
            // For code 13 the start is "[QOR:13]PrepareSend function failed.". Rows with a null
            // text never get here, because their code is negative.
            EXPECT_EQ(0u, std::string(err->msg).find(prefix + row.text)) << row.name << ": " << err->msg;
        }
        // Joined inside the loop, since the thread refers to this turn's row and listener.
        peer.Join();
    }

    // No server at all.
    g_connect_mode = HOOK_PASS;
    g_login_mode = HOOK_PASS;
    EXPECT_EQ(0u, login(login_peer::unused_port()).u64);
    EXPECT_EQ(1, get_last_error(false)->code);
    EXPECT_EQ(0u, std::string(get_last_error(false)->msg).find("[QOR:1]connect server failed."))
        << get_last_error(false)->msg;
}

TEST_F(ApiLogin, NameServerRedirectionThenLogout) {
    // Both listeners exist before either peer starts, so the name server can already hand out the
    // host's port.
    Listener name_server, host_server;
    Message logout;
    PeerThread name_peer([&] {
        auto conn = name_server.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_NAME, 20))
            return;
        Message query;
        if (!conn->Read(&query))
            return;
        conn->Send(7, login_peer::query_answer_bytes("127.0.0.1", host_server.port(), 1));
        conn->WaitClosed();
    });
    PeerThread host_peer([&] {
        auto conn = host_server.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 12))
            return;
        Message request, resume;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(5, ""));
        if (!conn->Read(&resume))
            return;
        if (conn->Read(&logout, 10000))
            conn->WaitClosed();
    });
    session_t id = login(name_server.port());
    ASSERT_NE(0u, id.u64) << get_last_error(false)->msg;
    // 12 comes from the host's description; the name server called itself 20, so the session
    // belongs to the server that was redirected to.
    EXPECT_EQ(12u, id.svr_id);
    api_logout_server(id);
    name_peer.Join();
    host_peer.Join();
    EXPECT_TRUE(wait_disconnected(id.u64, 5000));
    EXPECT_EQ(2, logout.code);
    api_logout_server(make_session_id(0));  // nothing to do
    api_logout_server(id);                  // no longer valid: nothing to do
}

TEST_F(ApiLogin, SilentServerFailsWithinTheBound) {
    // The default bound, on a fake time-out clock that the test moves: a server that accepts and never
    // answers is waited for until the bound has passed, and not longer.
    QOR::Test::FakeClock& clock = QOR::Test::FakeClock::install();
    Listener listener;
    std::atomic<bool> described{false};
    std::atomic<bool> done{false};
    PeerThread peer([&] {
        auto conn = listener.Accept();
        Message desc;
        if (!conn || !conn->Read(&desc))
            return;
        described = true;
        // Keeps the connection open without a word until the test is over; a close would end the
        // login with a socket error in place of the timeout.
        while (!done)
            conn->WaitClosed(100);
    });
    std::atomic<bool> returned{false};
    session_t id{};
    std::string error;
    // The login blocks until the clock moves, so it needs a thread of its own while the test
    // thread moves it. The error text is read there too, and the returned flag is set last, after
    // the results are in place.
    std::thread caller([&] {
        id = login(listener.port());
        error = get_last_error(false)->msg;
        returned = true;
    });
    // From here to the join the checks are EXPECTs: a fatal one would leave the function with the
    // thread still joinable, and destroying it would terminate the process.
    EXPECT_TRUE(QOR::Test::wait_until([&] { return described.load(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the receive has begun
    // Stops 100 ms short of the bound. The later step of 200 ms lands 100 ms past it, so the two
    // checks enclose the moment of giving up.
    clock.advance(LOGIN_RECV_TIMEOUT_MS - 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // more than one receive slice
    EXPECT_FALSE(returned.load()) << "gave up before the bound";
    clock.advance(200);
    EXPECT_TRUE(QOR::Test::wait_until([&] { return returned.load(); }, 3000))
        << "still waiting after the bound";
    // Without this push a failed check above would turn into a join that never returns.
    if (!returned.load())
        clock.advance(2 * LOGIN_RECV_TIMEOUT_MS);  // lets a caller that is still waiting end
    caller.join();
    done = true;
    peer.Join();
    EXPECT_EQ(0u, id.u64);
    EXPECT_NE(std::string::npos,
              error.find("get_recv_frame function failed(timeout when user is trying to login)."))
        << error;
    QOR::Test::FakeClock::uninstall();
}

TEST_F(ApiLogin, RegisteredSessionWaitsWithoutBound) {
    // With a short handshake bound, a registered session that hears nothing for longer than the bound
    // stays open (its heartbeat window is what judges the peer, not the handshake's bound).
    set_login_recv_timeout(200);
    Listener listener;
    std::atomic<bool> release{false};
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        Message request, resume;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(7, ""));
        if (!conn->Read(&resume))
            return;
        // The code 9 that ends the resume phase is withheld here, so the registered session hears
        // nothing at all.
        while (!release)
            conn->WaitClosed(50);  // silent, no end of resumption
        Message logout;
        conn->Read(&logout);
    });
    session_t id = login(listener.port());
    ASSERT_NE(0u, id.u64) << get_last_error(false)->msg;
    // Six times the 200 ms bound; a session still under the handshake's limit would have been
    // dropped by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // several handshake bounds
    EXPECT_NE(nullptr, api_session_valid(id));
    // Set before the logout so that the peer leaves its silent loop and goes on to read the
    // message.
    release = true;
    api_logout_server(id);
    peer.Join();
    EXPECT_TRUE(wait_disconnected(id.u64, 5000));
}

// A stand-in occupying one slot of the session table; it never sends or receives.
class SlotFiller : public Session {
  public:
    SlotFiller() { Initialize(0); }
    void read_some(void*, int, int) override {}
    void write_some(const void*, int, int) override {}
    void SendHeartbeat() override {}
    void prepare_send(const sc_hdr_t*) override {}
    void end_send() override {}
    void prepare_recv(const sc_hdr_t*&) override {}
    void end_recv() override {}
    // Answers true without looking at any time, as no traffic ever reaches a filler.
    bool CheckHeartbeat() override { return true; }
};

TEST_F(ApiLogin, FullSessionTableRefusesTheLoginAndReleasesTheSession) {
    SessionMgr* mgr = api_get_session_mgr();
    ASSERT_NE(nullptr, mgr);
    std::vector<SlotFiller*> fillers;
    // Adds fillers until the table refuses one. The refused filler was not taken and is deleted
    // here; the accepted ones must not be.
    for (;;) {
        SlotFiller* filler = new SlotFiller;
        if (!mgr->AddSession(filler)) {
            delete filler;
            break;
        }
        fillers.push_back(filler);
    }
    // Also proves that the table was empty at the start: one session left over from an earlier
    // test would make the count fall short.
    ASSERT_EQ(static_cast<size_t>(SESSION_TABLE_SIZE), fillers.size());
    Listener listener;
    bool closed = false;
    PeerThread peer([&] {
        auto conn = listener.Accept();
        if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
            return;
        Message request, resume;
        if (!conn->Read(&request))
            return;
        conn->Send(1, login_peer::login_answer_bytes(7, ""));
        if (!conn->Read(&resume))
            return;
        // Reached only after the resume list was read, so the login goes through the whole
        // handshake before the full table turns it away.
        closed = conn->WaitClosed();
    });
    EXPECT_EQ(0u, login(listener.port()).u64);
    EXPECT_EQ(5, get_last_error(false)->code);
    EXPECT_EQ(0u, std::string(get_last_error(false)->msg).find("[QOR:5]user too many."))
        << get_last_error(false)->msg;
    peer.Join();
    EXPECT_TRUE(closed);  // the refused session was released, which closed its connection
    // Closed, the fillers leave the table with the maintenance thread's next collection, which owns them.
    for (SlotFiller* filler : fillers)
        filler->Close();
}

TEST_F(ApiLogin, ConcurrentLoginsGetTheirOwnSessions) {
    const int kLogins = 4;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<PeerThread>> peers;
    for (int i = 0; i < kLogins; ++i)
        listeners.emplace_back(new Listener);
    for (int i = 0; i < kLogins; ++i) {
        // The thread gets the pointer and the index by value, because both belong to a single turn
        // of the loop.
        Listener* l = listeners[i].get();
        peers.emplace_back(new PeerThread([l, i] {
            auto conn = l->Accept();
            if (!conn || !answer_description(*conn, SERVER_TYPE_HOST, 10))
                return;
            Message request, resume;
            if (!conn->Read(&request))
                return;
            // A different uid for each peer, 100 to 103, ties every returned session to the server
            // that answered it, although all four describe themselves as server 10.
            conn->Send(1, login_peer::login_answer_bytes(static_cast<uint16_t>(100 + i), ""));
            if (!conn->Read(&resume))
                return;
            Message logout;
            if (conn->Read(&logout, 10000))
                conn->WaitClosed();
        }));
    }
    // Sized up front so that each caller writes only its own element and the vector never
    // reallocates underneath them.
    std::vector<session_t> ids(kLogins);
    std::vector<std::thread> callers;
    for (int i = 0; i < kLogins; ++i)
        callers.emplace_back([&, i] { ids[i] = login(listeners[i]->port()); });
    for (auto& t : callers)
        t.join();
    for (int i = 0; i < kLogins; ++i) {
        ASSERT_NE(0u, ids[i].u64) << i;
        EXPECT_EQ(100 + i, api_get_account_id(ids[i])) << i;
        for (int j = 0; j < i; ++j)
            EXPECT_NE(ids[j].u64, ids[i].u64);
    }
    for (int i = 0; i < kLogins; ++i)
        api_logout_server(ids[i]);
    // Ends the peers while the listeners they point at still exist, and after the logouts they are
    // waiting for.
    peers.clear();
    for (int i = 0; i < kLogins; ++i)
        EXPECT_TRUE(wait_disconnected(ids[i].u64, 5000)) << i;
}

}  // namespace
