// The library lives in somebody else's process: that process may end while the maintenance thread and
// dispatch threads still run, without tearing the runtime down. Each case runs in a child process that
// starts the runtime, keeps a session busy and exits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qbase_api.h"
#include "qbase_session_mgr.h"
#include "qbase_time.h"
#include "runtime_peer.h"

using namespace QOR::Base;

namespace {

bool on_echo(const sc_hdr_t* hdr, Session* session) {
    sc_hdr_t answer = make_sc_hdr(static_cast<uint16_t>(hdr->code - 1));
    session->PrepareSend(&answer);
    session->EndSend();
    return true;
}

// Starts the runtime with one dispatching session, then ends the process at a point given by `variant`.
void run_and_exit(int variant) {
    char tmpl[] = "/tmp/qor_api_exit_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        _exit(2);
    }
    version_t version;
    version.u32 = 0x11120101;
    if (!api_service_initialize(1, version, tmpl)) {
        _exit(3);
    }
    std::string log_name = std::string(tmpl) + "/log/monitor.guest.log";
    api_log_initialize(log_name.c_str(), LEVEL_TRACE, LEVEL_WARNING);
    api_service_register(8024, on_echo);
    QOR::Test::SessionPair pair;
    if (!QOR::Test::make_session_pair(&pair) || !api_get_session_mgr()->AddSession(pair.guest) ||
        !api_start_session_thread(pair.guest)) {
        _exit(4);
    }
    QOR::Test::send_message(pair.peer, 8024);
    if (variant % 3 == 1) {
        msleep(variant % 7);  // exit while the answer may still be on its way
    } else if (variant % 3 == 2) {
        const sc_hdr_t* hdr = nullptr;
        pair.peer->PrepareRecv(hdr);
        pair.peer->EndRecv();
        pair.peer->Close();  // the dispatch thread is ending while the process exits
    }
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    (void)system(cmd.c_str());
    exit(0);
}

TEST(ApiExitDeathTest, ProcessExitsWhileRuntimeThreadsRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int variant = 0; variant < 12; ++variant) {
        EXPECT_EXIT(run_and_exit(variant), ::testing::ExitedWithCode(0), "") << "variant " << variant;
    }
}

}  // namespace
