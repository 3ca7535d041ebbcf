// The runtime's login against the bundled host server peer (qor-host-sim), which decodes the bytes with its
// own code: the guest's description and request as the peer reads them, the sealed password opened with the
// peer's secret key, name-server redirection, refusals and stalls, logout and the multi-user login.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_sim_process.h"
#include "qapi_encrypt_helper.h"
#include "qbase_api.h"
#include "qbase_crypto_pk.h"
#include "qbase_error.h"
#include "qbase_login.h"
#include "qbase_session.h"
#include "qbase_thread_mgr.h"

using namespace QOR::Base;
using qor_test::HostSimProcess;
using qor_test::JsonValue;

namespace {

// Sent low byte first, so the peer reports it as 01011211.
const uint32_t kVersion = 0x11120101;  // 1.1.18.17

class RuntimeEnvironment : public ::testing::Environment {
  public:
    // Unlike the scripted tests, no service-table hooks are registered here, so the outcomes below
    // come from the runtime and the peer alone.
    void SetUp() override {
        char dir[] = "/tmp/qor_login_sim_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        version_t version;
        version.u32 = kVersion;
        ASSERT_TRUE(api_service_initialize(1, version, dir));
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Waits until the runtime has reaped every ended dispatch thread, so none outlives the test unjoined.
bool wait_threads_reaped(int timeout_ms) {
    // There is no fixture in this file, so tests that opened a registered session call this
    // themselves. A null manager counts as nothing left to reap.
    ThreadMgr* mgr = _get_api_aux()->thread_mgr();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (mgr != nullptr && mgr->thread_count() > 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        mgr->ReapEndedThreads();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The guest's login parameter string for `password`, sealed with the peer's public key.
std::string guest_login_string(const HostSimProcess& sim, const std::string& password) {
    // The key has to be in place before sodium_encode runs, and it comes from a started peer. The
    // string therefore has to be built for the peer that will open the password. Any failure gives
    // an empty string.
    if (!QOR::API::set_host_public_key_hex(sim.public_key_hex().c_str()))
        return std::string();
    std::vector<char> plain(password.begin(), password.end());
    // The terminating NUL is sealed along with the password, since the size passed on counts it.
    plain.push_back('\0');
    char sealed[128] = {0};
    int sealed_len =
        QOR::API::sodium_encode(plain.data(), static_cast<unsigned>(plain.size()), sealed, sizeof(sealed));
    if (sealed_len <= 0)
        return std::string();
    // Base64 needs 4 characters for every 3 bytes begun, and 2n + 4 covers that with room for the
    // NUL: 128 sealed bytes become 172 characters in a buffer of 260. The zero fill terminates the
    // text.
    std::vector<char> b64(2 * static_cast<size_t>(sealed_len) + 4, 0);
    QOR::Base::base64_encode(reinterpret_cast<const unsigned char*>(sealed), b64.data(), sealed_len);
    char str[2048] = {0};
    api_set_login_info(str, 4, "15", static_cast<const char*>(nullptr), b64.data(),
                       static_cast<const char*>(nullptr));
    return str;
}

session_t login_to(uint16_t port, const std::string& str, const char* pwd = HostSimProcess::kTestPassword) {
    // The login takes a writable, NUL-terminated char pointer, so the string is copied. Even an
    // empty string arrives as a non-null pointer.
    std::vector<char> buf(str.begin(), str.end());
    buf.push_back('\0');
    return api_login_server("127.0.0.1", port, "guest", pwd, 1, SERVER_TYPE_HOST, buf.data());
}

std::string last_error_text() {
    return get_last_error(false)->msg;
}

TEST(LoginHostSim, PeerReadsTheGuestLoginAndLogout) {
    HostSimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start({"--quiet-heartbeats", "--uid", "77", "--user", "guest"}, &error)) << error;
    std::string str = guest_login_string(sim, HostSimProcess::kTestPassword);
    ASSERT_FALSE(str.empty());
    session_t id = login_to(sim.port(), str);
    ASSERT_NE(0u, id.u64) << last_error_text();
    // The 77 is the one given to the peer by --uid, carried back in its login answer.
    EXPECT_EQ(77, api_get_account_id(id));

    JsonValue info = sim.WaitForEvent("recv", "info");
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(1, info["fields"]["id"].num()) << info.text();
    EXPECT_EQ("01011211", info["fields"]["version_hex"].str()) << info.text();
    EXPECT_EQ("qor_client", info["fields"]["name"].str()) << info.text();
    EXPECT_EQ(0, info["fields"]["type"].num()) << info.text();

    JsonValue request = sim.WaitForEvent("recv", "login");
    ASSERT_FALSE(request.is_null());
    // Code 19 is the request form that carries the parameter string; the older form without it
    // uses code 1.
    EXPECT_EQ(19, request["code"].num());
    EXPECT_EQ("guest", request["fields"]["user"].str()) << request.text();
    EXPECT_TRUE(request["fields"]["params_ok"].boolean()) << request.text();
    EXPECT_EQ("15", request["fields"]["heartbeat"].str()) << request.text();
    // True only if the peer could open the password with its secret key, which covers the key
    // setup, the sealing and the base64 step in one check.
    EXPECT_TRUE(request["fields"]["sealed_ok"].boolean()) << request.text();

    JsonValue answer = sim.WaitForEvent("answer", "login");
    EXPECT_TRUE(answer["accepted"].boolean()) << answer.text();

    JsonValue resume = sim.WaitForEvent("recv", "resume");
    ASSERT_FALSE(resume.is_null());
    EXPECT_EQ(12, resume["code"].num());
    EXPECT_EQ("00000000", resume["body"].str()) << resume.text();

    // Logs out only after the resume message was seen, so the events come in a known order.
    api_logout_server(id);
    JsonValue logout = sim.WaitForEvent("recv", "logout");
    ASSERT_FALSE(logout.is_null());
    EXPECT_EQ(2, logout["code"].num());
    EXPECT_EQ(0, logout["body_len"].num()) << logout.text();
    EXPECT_FALSE(sim.WaitForEvent("close").is_null());
    sim.Stop();
    EXPECT_TRUE(wait_threads_reaped(5000));
}

TEST(LoginHostSim, RefusalsAndBrokenAnswersGiveTheirLastError) {
    // Longer than the answer's text field, to show where the text is cut.
    const std::string long_text(300, 'r');
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    // Each text is compared as the start of the last error. In the password row the peer expects
    // "other" while the login sends the test password, and only the "[QOR:1]" prefix is checked
    // because the wording is the peer's.
    const std::vector<Row> rows = {
        {"refused with a text", {"--refuse", "account locked"}, 1, "[QOR:1]account locked"},
        {"refusal filling its field", {"--refuse", long_text}, 1, "[QOR:1]" + std::string(256, 'r')},
        {"wrong password", {"--password", "other"}, 1, "[QOR:1]"},
        {"description answered with code 1", {"--info-code", "1"}, 1, "[QOR:1]server info incorrect."},
        {"login answered with code 4",
         {"--login-code", "4"},
         1,
         "[QOR:1]The expected message(1) has not been received"},
    };
    for (const Row& row : rows) {
        HostSimProcess sim;
        std::string error;
        ASSERT_TRUE(sim.Start(row.args, &error)) << row.name << ": " << error;
        // Built anew in each turn, because the key belongs to the peer just started.
        std::string str = guest_login_string(sim, HostSimProcess::kTestPassword);
        EXPECT_EQ(0u, login_to(sim.port(), str).u64) << row.name;
        EXPECT_EQ(row.code, get_last_error(false)->code) << row.name << ": " << last_error_text();
        EXPECT_EQ(0u, last_error_text().find(row.text)) << row.name << ": " << last_error_text();
        // The prefix match alone would also accept a longer text. Finding no run of 257 shows that
        // exactly 256 of the 300 characters came through.
        if (row.text == "[QOR:1]" + std::string(256, 'r')) {
            EXPECT_EQ(std::string::npos, last_error_text().find(std::string(257, 'r'))) << row.name;
        }
        sim.Stop();
    }
}

TEST(LoginHostSim, StalledPeerEndsTheLoginWithATimeout) {
    // Shortens the handshake bound so that each stalled stage ends after about 300 ms of real
    // time.
    set_login_recv_timeout(300);
    struct Row {
        const char* stage;
        int code;
    };
    // Both stalls give the same text, but the code tells the step: 13 while waiting for the
    // description, 1 while waiting for the login answer.
    const Row rows[] = {{"info", 13}, {"login", 1}};
    for (const Row& row : rows) {
        HostSimProcess sim;
        std::string error;
        ASSERT_TRUE(sim.Start({"--stall", row.stage}, &error)) << error;
        EXPECT_EQ(0u, login_to(sim.port(), guest_login_string(sim, HostSimProcess::kTestPassword)).u64);
        EXPECT_EQ(row.code, get_last_error(false)->code) << row.stage << ": " << last_error_text();
        EXPECT_NE(
            std::string::npos,
            last_error_text().find("get_recv_frame function failed(timeout when user is trying to login)."))
            << row.stage << ": " << last_error_text();
        sim.Stop();
    }
    // Put back by hand, since the setting is shared by the whole process and no fixture restores
    // it.
    set_login_recv_timeout(LOGIN_RECV_TIMEOUT_MS);
}

TEST(LoginHostSim, NameServerRedirectsOrRefuses) {
    HostSimProcess host;
    std::string error;
    ASSERT_TRUE(host.Start({"--quiet-heartbeats", "--server-id", "12"}, &error)) << error;
    // Sealed with the host's key and not the name server's, because the host is the one that opens
    // the password after the redirection.
    std::string str = guest_login_string(host, HostSimProcess::kTestPassword);
    const std::string target = "127.0.0.1:" + std::to_string(host.port());

    // Accepting: the host server named by the name server gets the login.
    {
        HostSimProcess names;
        ASSERT_TRUE(names.Start({"--name-server", "--redirect", target}, &error)) << error;
        session_t id = login_to(names.port(), str);
        ASSERT_NE(0u, id.u64) << last_error_text();
        // The identifier carries the host's --server-id, which shows that the session was opened
        // with the redirected server.
        EXPECT_EQ(12u, id.svr_id);
        JsonValue query = names.WaitForEvent("recv", "query");
        ASSERT_FALSE(query.is_null());
        EXPECT_EQ("guest", query["fields"]["user"].str()) << query.text();
        // The query names the kind of server wanted; 10 is the value of the host type, the same
        // number that appears in the mismatch text further down.
        EXPECT_EQ(10, query["fields"]["wanted_type"].num()) << query.text();
        EXPECT_EQ("000000", query["fields"]["padding_hex"].str()) << query.text();
        // The connection to the name server is already closed while the session with the host is
        // still open.
        EXPECT_FALSE(names.WaitForEvent("close").is_null());
        EXPECT_FALSE(host.WaitForEvent("recv", "login").is_null());
        api_logout_server(id);
        EXPECT_FALSE(host.WaitForEvent("recv", "logout").is_null());
        names.Stop();
        EXPECT_TRUE(wait_threads_reaped(5000));
    }
    // Refusing: nothing is recorded.
    {
        HostSimProcess names;
        ASSERT_TRUE(names.Start({"--name-server", "--refuse-query"}, &error)) << error;
        // The refusal must leave this marker as the last error.
        set_last_error(__FILE__, __LINE__, 4242, "marker");
        EXPECT_EQ(0u, login_to(names.port(), str).u64);
        EXPECT_EQ(4242, get_last_error(false)->code) << last_error_text();
        names.Stop();
    }
    // A redirection to a server of another kind.
    {
        HostSimProcess other;
        ASSERT_TRUE(other.Start({"--server-type", "3"}, &error)) << error;
        HostSimProcess names;
        ASSERT_TRUE(
            names.Start({"--name-server", "--redirect", "127.0.0.1:" + std::to_string(other.port())}, &error))
            << error;
        EXPECT_EQ(0u, login_to(names.port(), str).u64);
        // Reached through a redirection, a server of the wrong kind does record an error. The text
        // gives the type found and then the type wanted, 3:10.
        EXPECT_EQ(1, get_last_error(false)->code);
        EXPECT_EQ(0u, last_error_text().find("[QOR:1]server type is not consistent(3:10)."))
            << last_error_text();
        names.Stop();
        other.Stop();
    }
    host.Stop();
}

// Uses the login class directly, without the session table functions, and supplies the client
// identity through the overridden getter.
class SimMultiLogin : public Login {
  public:
    SimMultiLogin() {
        // Zeroes the fields not set below, so the type is 0 and the name is padded with zeros.
        memset(&si_, 0, sizeof(si_));
        si_.id = 1;
        si_.version.u32 = kVersion;
        strcpy(si_.name, "qor_client");
    }
    // Points into this object, so the result is valid only while the login object lives.
    const server_info_t* get_server_info() override { return &si_; }

  private:
    server_info_t si_;
};

TEST(LoginHostSim, MultiUserLoginOfThreeUsers) {
    HostSimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start({"--quiet-heartbeats", "--uid", "21"}, &error)) << error;
    user_login_t users[3];
    memset(users, 0, sizeof(users));
    for (int i = 0; i < 3; ++i) {
        snprintf(users[i].name, sizeof(users[i].name), "user%d", i);
        // Fills the whole field with one letter per user, 'a', 'b' and 'c', and leaves no
        // terminating NUL.
        memset(users[i].passwd, 'a' + i, sizeof(users[i].passwd));
    }
    server_addr_t addr{1, "127.0.0.1", sim.port(), SERVER_TYPE_HOST};
    SimMultiLogin login;
    Session* session = nullptr;
    // The return value is the number of users logged in, and all three share the single session
    // handed back.
    ASSERT_EQ(3, login.LoginServer(&addr, users, 3, &session)) << last_error_text();
    ASSERT_NE(nullptr, session);
    for (int i = 0; i < 3; ++i) {
        // The peer numbers the users upwards from its --uid: 21, 22, 23.
        EXPECT_EQ(21 + i, users[i].user) << i;
        EXPECT_EQ(static_cast<uint64_t>(i), users[i].session.aux) << i;
        session_t base = users[i].session;
        // The users' identifiers differ only in aux, which holds the index in the array. With it
        // cleared, each must equal the identifier of the shared session.
        base.aux = 0;
        EXPECT_EQ(session->session_id().u64, base.u64) << i;
    }
    JsonValue request = sim.WaitForEvent("recv", "login_multi");
    ASSERT_FALSE(request.is_null());
    ASSERT_EQ(3u, request["fields"]["users"].size()) << request.text();
    EXPECT_EQ("user0", request["fields"]["users"][size_t{0}].str());
    EXPECT_EQ("user2", request["fields"]["users"][size_t{2}].str());
    EXPECT_EQ("qor_client", request["fields"]["client_name"].str());
    // The test owns this session; deleting it closes the connection, which the peer then reports.
    delete session;
    EXPECT_FALSE(sim.WaitForEvent("close").is_null());
    sim.Stop();
}

}  // namespace
