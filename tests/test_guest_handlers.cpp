// The host message handlers called directly in this process, on a connected pair of loopback sessions:
// what they do without header or session, and requests that arrive while the instance holds no session
// (as in the moment between the start of the dispatch thread and the end of Login): they are answered on
// the session that carried them. Everything else on the wire is covered by the scenario tests against
// qor-host-sim; this program only reaches what a peer cannot provoke.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "qbase_api.h"
#include "qbase_session_mgr.h"
#include "qor_api_host_guest_service.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"
#include "raw_peer.h"
#include "runtime_peer.h"

using namespace QOR;
using namespace QOR::APIHostGuest;

namespace {

std::atomic<int> start_calls{0};
int32_t counting_start() {
    ++start_calls;
    return 4;
}

Base::Log* runtime_log() {
    API::HostGuestPrivateApi::GetInstance();  // start-up creates and names the runtime's log
    return Base::_api_aux_.log();
}

TEST(GuestHandlers, WithoutHeaderOrSessionTheyRefuseAndSayWhy) {
    Base::Log* log = runtime_log();
    ASSERT_NE(log, nullptr);
    QOR::Test::LogCapture capture(log);
    struct Case {
        const char* name;
        Base::service_func handler;
        const char* line;
    };
    const Case cases[] = {
        {"monitor login", receive_guest_login,
         "[ERROR][QOR:10230201]Receive monitor login failed: the head or session is null."},
        {"operate", receive_operate_rsp,
         "[ERROR][QOR:10210202]Receive operate response failed: the head or session is null."},
        {"parameter", receive_param_rsp,
         "[ERROR][QOR:10210202]Receive param response failed: the head or session is null."},
        {"upload", receive_upload_file,
         "[ERROR][QOR:10230201]Receive upload file failed: the head or session is null."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Base::sc_hdr_t hdr = Base::make_sc_hdr(8022);
        EXPECT_FALSE(c.handler(nullptr, nullptr));
        EXPECT_FALSE(c.handler(&hdr, nullptr));
        EXPECT_EQ(capture.count(c.line), 2);
    }
    // The hooks never refuse.
    EXPECT_TRUE(receive_login(nullptr, nullptr));
    EXPECT_TRUE(receive_resume_end(nullptr, nullptr));
    EXPECT_TRUE(receive_disconnect(nullptr, nullptr));
    EXPECT_EQ(capture.count("[DEBUG][QOR:0]Disconnect from host server."), 1);
    // Registration happened at start-up: a second one is refused at the first handler.
    EXPECT_FALSE(init_host_register_service());
    EXPECT_EQ(capture.count("End to register service function 0."), 1);
}

TEST(GuestHandlers, SessionWithoutInstanceEndsWithoutCallback) {
    QOR::Test::LogCapture capture(runtime_log());
    QOR::Test::SessionPair pair;
    ASSERT_TRUE(QOR::Test::make_session_pair(&pair));
    pair.guest->set_user_data(nullptr);
    EXPECT_TRUE(receive_disconnect(nullptr, pair.guest));
    EXPECT_EQ(capture.count("[ERROR][QOR:10210200]Receive disconnect failed: api object is null."), 1);
    delete pair.guest;
    delete pair.peer;
}

TEST(GuestHandlers, RequestWithoutStoredSessionIsAnsweredOnItsSession) {
    using QOR::Test::Bytes;
    using QOR::Test::ByteVec;
    QOR::Test::LogCapture capture(runtime_log());
    API::HostGuestPrivateApi* api = API::HostGuestPrivateApi::GetInstance();
    ASSERT_EQ(api->session_id().u64, 0u);
    RegisterStartFunc(counting_start);
    QOR::Test::RawPeerSession link;
    ASSERT_NE(link.session, nullptr);
    Base::Session* guest = link.session;
    guest->set_user_id(7);
    guest->set_user_data(api);  // as the connect hook leaves it
    // Registered as the runtime registers a logged-in session before its dispatch thread starts, and
    // held as the dispatch thread holds it; the instance has not stored the identifier.
    ASSERT_TRUE(Base::_api_aux_.session_mgr()->AddSession(guest));
    link.session = nullptr;  // the table owns it now
    ASSERT_EQ(guest, Base::api_acquire_session(guest->session_id()));
    ASSERT_EQ(api->session_id().u64, 0u);

    // operator-sixteen fills user_name without NUL; operate 0 is start, answered with StartFunc's 4.
    const ByteVec operate = Bytes().raw("operator-sixteen", 16).u32(0).vec();
    const ByteVec login = Bytes().raw("alice", 5).fill(107).vec();
    const char* missing = "/nonexistent-folder-of-the-handler-test/f.txt";
    struct Case {
        const char* name;
        uint16_t code;
        Base::service_func handler;
        ByteVec request;
        uint16_t answer_code;
        ByteVec answer;
    };
    const Case cases[] = {
        {"operate", 8022, receive_operate_rsp, operate, 8021, Bytes().raw(operate).u32(4).vec()},
        {"login check", 8024, receive_guest_login, login, 8023,
         Bytes().raw(login).i32(API::DEFAULT_LOGIN_CHECK_RESULT).vec()},
        {"set parameter", 8034, receive_param_rsp, Bytes().text("speed").text("1").vec(), 8033,
         Bytes().u32(6).raw("speed", 6).u32(0).vec()},
        // Chunk 1 in a missing folder: result 1 "Cannot open file.".
        {"upload", 8032, receive_upload_file, Bytes().u64(1).text(missing).u64(0).u8(0).text("x").vec(), 8031,
         Bytes().text(missing).u32(1).text("Cannot open file.").vec()},
    };
    uint64_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(link.peer.Send(QOR::Test::raw_message(++seq, c.code, c.request)));
        const Base::sc_hdr_t* hdr = nullptr;
        guest->PrepareRecv(hdr);
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(hdr->code, c.code);
        EXPECT_TRUE(c.handler(hdr, guest));
        guest->EndRecv();

        QOR::Test::RawMessage answer;
        ASSERT_TRUE(link.peer.RecvMessage(&answer));
        EXPECT_EQ(answer.code, c.answer_code);
        EXPECT_EQ(answer.acc_id, 7);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(QOR::Test::hex(answer.body), QOR::Test::hex(c.answer));
    }
    EXPECT_EQ(start_calls.load(), 1);
    EXPECT_EQ(capture.count("failed: no connection."), 0);
    EXPECT_EQ(capture.count("[INFO][QOR:0]End to push operate 0 result:4."), 1);
    EXPECT_EQ(capture.count("[INFO][QOR:0]End to push upload file " + std::string(missing) + " result:1."),
              1);
    // Answering stored nothing for the guest's own messages: SendMsg still waits for Login.
    EXPECT_EQ(api->session_id().u64, 0u);
    EXPECT_EQ(SendMsg(3, "t", "x", 0), -1);

    // A request on a session that has ended meanwhile finds no connection: the callback has run, the
    // answer is not sent.
    ASSERT_TRUE(link.peer.Send(QOR::Test::raw_message(++seq, 8022, operate)));
    const Base::sc_hdr_t* hdr = nullptr;
    guest->PrepareRecv(hdr);
    ASSERT_NE(hdr, nullptr);
    guest->Close();
    EXPECT_TRUE(receive_operate_rsp(hdr, guest));
    guest->EndRecv();
    EXPECT_EQ(start_calls.load(), 2);
    EXPECT_EQ(capture.count("[ERROR][QOR:10230301]Push operate result failed: no connection."), 1);

    RegisterStartFunc(nullptr);
    Base::api_release_session(guest);  // the table collects the closed session
}

}  // namespace

namespace {

// Sending a message of the guest or an answer leaves the session's user data as it was: the connect hook
// is its one writer (here it stays unset, as on a session whose end must not reach the guest).
TEST(GuestHandlers, SendingLeavesTheSessionsUserDataAlone) {
    API::HostGuestPrivateApi* api = API::HostGuestPrivateApi::GetInstance();
    ASSERT_EQ(api->session_id().u64, 0u);
    QOR::Test::RawPeerSession link;
    ASSERT_NE(link.session, nullptr);
    Base::Session* guest = link.session;
    ASSERT_TRUE(Base::_api_aux_.session_mgr()->AddSession(guest));
    link.session = nullptr;  // the table owns it now
    ASSERT_EQ(guest, Base::api_acquire_session(guest->session_id()));
    api->set_session_id(guest->session_id());

    EXPECT_EQ(0, SendMsg(3, "topic", "text", 0));
    QOR::Test::RawMessage msg;
    ASSERT_TRUE(link.peer.RecvMessage(&msg));
    EXPECT_EQ(msg.code, 8025);
    EXPECT_EQ(guest->user_data(), nullptr);

    const QOR::Test::ByteVec operate = QOR::Test::Bytes().raw("operator-sixteen", 16).u32(2).vec();
    ASSERT_TRUE(link.peer.Send(QOR::Test::raw_message(1, 8022, operate)));
    const Base::sc_hdr_t* hdr = nullptr;
    guest->PrepareRecv(hdr);
    ASSERT_NE(hdr, nullptr);
    EXPECT_TRUE(receive_operate_rsp(hdr, guest));
    guest->EndRecv();
    ASSERT_TRUE(link.peer.RecvMessage(&msg));
    EXPECT_EQ(msg.code, 8021);
    EXPECT_EQ(guest->user_data(), nullptr);

    api->set_session_id(Base::make_session_id(0));
    guest->Close();
    Base::api_release_session(guest);  // the table collects the closed session
}

}  // namespace
