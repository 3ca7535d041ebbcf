// The host message handlers called directly in this process, on a connected pair of loopback sessions:
// what they do without header or session, and a request that arrives while the instance holds no session
// (its callback runs, its answer cannot be sent). Everything on the wire is covered by the scenario tests
// against qor-host-sim; this program only reaches what a peer cannot provoke.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "qbase_api.h"
#include "qor_api_host_guest_service.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"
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

TEST(GuestHandlers, RequestWithoutStoredSessionRunsTheCallbackButCannotAnswer) {
    QOR::Test::LogCapture capture(runtime_log());
    ASSERT_EQ(API::HostGuestPrivateApi::GetInstance()->session_id().u64, 0u);
    RegisterStartFunc(counting_start);
    QOR::Test::SessionPair pair;
    ASSERT_TRUE(QOR::Test::make_session_pair(&pair));

    // operator-sixteen fills user_name without NUL; operate 0 is start.
    std::string body = "operator-sixteen";
    body.append("\0\0\0\0", 4);
    QOR::Test::send_message(pair.peer, 8022, body);
    const Base::sc_hdr_t* hdr = nullptr;
    pair.guest->PrepareRecv(hdr);
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr->code, 8022);
    EXPECT_TRUE(receive_operate_rsp(hdr, pair.guest));
    pair.guest->EndRecv();

    EXPECT_EQ(start_calls.load(), 1);
    EXPECT_EQ(capture.count("[ERROR][QOR:10230301]Push operate result failed: no connection."), 1);
    EXPECT_EQ(capture.count("Begin to push operate"), 0);
    RegisterStartFunc(nullptr);
    delete pair.guest;
    delete pair.peer;
}

}  // namespace
