// The exported functions and the API instance behind them: defaults, callback registration, the last
// error as the guest reads it, the version, the error codes and the public record layouts.
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qbase_error.h"

using QOR::API::HostGuestPrivateApi;

namespace {

// Runs fn on a new thread, whose last-error record starts empty, and waits for it.
template <typename Fn>
void OnFreshThread(Fn fn) {
    // The thread is joined before this returns, so fn may capture the caller's locals by
    // reference. An ASSERT inside fn leaves only fn, and the test body after the call still runs.
    std::thread t(fn);
    t.join();
}

// Every test leaves the process-wide instance with the default callbacks.
class ApiInstance : public ::testing::Test {
  protected:
    // Runs even when a test stops at a failed ASSERT. It resets the callbacks only, so a test that
    // changes another setting of the shared instance has to put that back itself.
    void TearDown() override {
        RegisterMonitorClientLoginFunc(nullptr);
        RegisterStartFunc(nullptr);
        RegisterStopFunc(nullptr);
        RegisterDisconnectedFunc(nullptr);
        RegisterSetParameterFunc(nullptr);
    }
    HostGuestPrivateApi* api_ = HostGuestPrivateApi::GetInstance();
};

int32_t GuestLogin(const char*, const char*, const char*, const char*) {
    return 0;
}
// This and the next stubs return 11, 12 and 13, which differ from each other and from the
// defaults' 0, so a callback stored in the wrong slot shows in the result.
int32_t GuestStart() {
    return 11;
}
int32_t GuestStop() {
    return 12;
}
// Never reset, so tests compare it with a value read beforehand.
std::atomic<int> disconnects{0};
void GuestDisconnected() {
    ++disconnects;
}
int32_t GuestSetParam(const char*, const char*) {
    return 13;
}

TEST_F(ApiInstance, FirstCallsFromManyThreadsShareOneInstance) {
    // Sized up front: each thread writes its own element and the vector never reallocates, so no
    // lock is needed.
    std::vector<HostGuestPrivateApi*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&seen, i] { seen[i] = HostGuestPrivateApi::GetInstance(); });
    }
    // The results may be read only after these joins, which order every thread's write before the
    // comparisons.
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], api_) << "thread " << i;
}

TEST_F(ApiInstance, StartsWithItsDefaults) {
    EXPECT_EQ(api_->heart_beat_interval(), 15u);
    EXPECT_EQ(api_->session_id().u64, 0u);
    EXPECT_FALSE(api_->is_logout());
    EXPECT_FALSE(api_->GetIsStart());
    EXPECT_EQ(api_->log_level(), QOR_HOST_LOG_LEVEL_DEBUG);
    EXPECT_EQ(api_->client_id(), 1);
    EXPECT_EQ(api_->temp_upload_file_name(), nullptr);
    EXPECT_EQ(api_->temp_upload_file_seq(), 0);
    EXPECT_EQ(api_->host_password(), nullptr) << "no password until one is set";
    EXPECT_EQ(api_->check_login_func(), &_checklogin_);
    EXPECT_EQ(api_->start_func(), &_start_);
    EXPECT_EQ(api_->stop_func(), &_stop_);
    EXPECT_EQ(api_->disconnected_func(), &_disconnected_);
    EXPECT_EQ(api_->set_param_func(), &_setparam_);
}

TEST_F(ApiInstance, DefaultCallbacksRefuseLoginsAndAcceptTheRest) {
    EXPECT_NE(_checklogin_("user", "pwd", "001122334455", "127.0.0.1"), 0);
    // Null arguments must be tolerated and give the same named refusal value.
    EXPECT_EQ(_checklogin_(nullptr, nullptr, nullptr, nullptr), QOR::API::DEFAULT_LOGIN_CHECK_RESULT);
    EXPECT_EQ(_start_(), 0);
    EXPECT_EQ(_stop_(), 0);
    EXPECT_EQ(_setparam_("key", "value"), 0);
    _disconnected_();
}

TEST_F(ApiInstance, RegisteredCallbacksReplaceTheDefaultsAndNullRestoresThem) {
    EXPECT_TRUE(RegisterMonitorClientLoginFunc(GuestLogin));
    EXPECT_TRUE(RegisterStartFunc(GuestStart));
    EXPECT_TRUE(RegisterStopFunc(GuestStop));
    EXPECT_TRUE(RegisterDisconnectedFunc(GuestDisconnected));
    EXPECT_TRUE(RegisterSetParameterFunc(GuestSetParam));
    // The login callback is compared by address and not called; the others below are called
    // through their getters.
    EXPECT_EQ(api_->check_login_func(), &GuestLogin);
    EXPECT_EQ(api_->start_func()(), 11);
    EXPECT_EQ(api_->stop_func()(), 12);
    EXPECT_EQ(api_->set_param_func()("k", "v"), 13);
    int before = disconnects.load();
    api_->disconnected_func()();
    EXPECT_EQ(disconnects.load(), before + 1);

    // Null counts as a valid request, so registration reports true here as well.
    EXPECT_TRUE(RegisterMonitorClientLoginFunc(nullptr));
    EXPECT_TRUE(RegisterStartFunc(nullptr));
    EXPECT_TRUE(RegisterStopFunc(nullptr));
    EXPECT_TRUE(RegisterDisconnectedFunc(nullptr));
    EXPECT_TRUE(RegisterSetParameterFunc(nullptr));
    EXPECT_EQ(api_->check_login_func(), &_checklogin_);
    EXPECT_EQ(api_->start_func(), &_start_);
    EXPECT_EQ(api_->stop_func(), &_stop_);
    EXPECT_EQ(api_->disconnected_func(), &_disconnected_);
    EXPECT_EQ(api_->set_param_func(), &_setparam_);
}

// Registration on one thread while another keeps calling the callback, as a session's thread does.
TEST_F(ApiInstance, RegistrationRacesSafelyWithTheCaller) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread caller([&] {
        while (!stop.load()) {
            int32_t r = api_->start_func()();
            // 0 comes from the default and 11 from GuestStart; whichever pointer the caller picks
            // up, no other result is acceptable.
            EXPECT_TRUE(r == 0 || r == 11) << r;
            ++calls;
        }
    });
    // Even rounds install GuestStart and odd rounds restore the default, so the last round, 1999,
    // leaves the default in place.
    for (int i = 0; i < 2000; ++i)
        RegisterStartFunc(i % 2 == 0 ? GuestStart : nullptr);
    // The loop above can finish before the caller thread has run at all; without this wait the
    // test could pass with no call made.
    while (calls.load() == 0)
        std::this_thread::yield();
    // Has to come before the join, since the caller loops until it sees the flag.
    stop = true;
    caller.join();
}

TEST_F(ApiInstance, LastErrorIsEmptyBeforeAnythingFailed) {
    OnFreshThread([] {
        QORHRI info;
        // The non-zero fill proves that the zeros checked below were written by GetApiLastError
        // and were not there by chance.
        memset(&info, 0x5a, sizeof info);
        GetApiLastError(&info);
        EXPECT_EQ(info.error_id, 0);
        for (size_t i = 0; i < sizeof info.error_msg; ++i)
            ASSERT_EQ(info.error_msg[i], 0) << "byte " << i;
    });
}

TEST_F(ApiInstance, LastErrorTextIsCutTo123CharactersAndZeroFilled) {
    OnFreshThread([] {
        errno = 0;
        std::string long_text(200, 'e');
        QOR::Base::set_last_error(__FILE__, __LINE__, 10230003, "%s", long_text.c_str());
        QORHRI info;
        memset(&info, 0x5a, sizeof info);
        GetApiLastError(&info);
        EXPECT_EQ(info.error_id, 10230003);
        // The prefix "[QOR:10230003]" takes 14 characters, so 109 of the 200 'e's survive the cut
        // at 123.
        std::string expected = ("[QOR:10230003]" + long_text).substr(0, 123);
        EXPECT_EQ(std::string(info.error_msg), expected);
        EXPECT_EQ(info.error_msg[123], '\0');

        // A short error after a long one: neither the fresh 0x5a fill nor the earlier run of 'e's
        // may show behind the new text.
        QOR::Base::set_last_error(__FILE__, __LINE__, 6, "short");
        memset(&info, 0x5a, sizeof info);
        GetApiLastError(&info);
        EXPECT_EQ(info.error_id, 6);
        EXPECT_STREQ(info.error_msg, "[QOR:6]short");
        // Starts at 12, the length of "[QOR:6]short", so the terminator is checked too.
        for (size_t i = strlen("[QOR:6]short"); i < sizeof info.error_msg; ++i) {
            ASSERT_EQ(info.error_msg[i], 0) << "byte " << i << " is not zero-filled";
        }
    });
}

TEST_F(ApiInstance, LastErrorIsPerThreadAndStaysReadable) {
    OnFreshThread([] {
        errno = 0;
        QOR::Base::set_last_error(__FILE__, __LINE__, 5, "mine");
        // Runs while the outer thread's error 5 is still recorded, so a record shared between
        // threads would show up as 5 here.
        OnFreshThread([] {
            QORHRI other;
            GetApiLastError(&other);
            EXPECT_EQ(other.error_id, 0) << "another thread's failure is not visible";
        });
        QORHRI first, second;
        GetApiLastError(&first);
        // Must sit between the two reads: the first clears is_set, and the second must still
        // return the same code and text.
        EXPECT_FALSE(QOR::Base::get_last_error(false)->is_set) << "reading marks the record read";
        GetApiLastError(&second);
        EXPECT_EQ(first.error_id, 5);
        EXPECT_EQ(second.error_id, 5);
        EXPECT_STREQ(second.error_msg, first.error_msg);
    });
}

TEST_F(ApiInstance, NullErrorRecordIsIgnored) {
    GetApiLastError(nullptr);
}

TEST_F(ApiInstance, VersionIs1_1_18_17) {
    EXPECT_STREQ(api_->GetApiVersion(), "1.1.18.17");
    EXPECT_STREQ(QOR::API::_QOR_API_VERSION_NUM_, QOR_API_VERSION_TEXT);
    // The first version part is in the lowest byte: 0x01, 0x01, 0x12 (18), 0x11 (17) reads
    // 1.1.18.17.
    EXPECT_EQ(QOR::API::api_version().u32, 0x11120101u);
}

// Until the host link exists, logging in and forwarding report failure, never success.
TEST_F(ApiInstance, ConnectAndSendReportFailureWithoutAHostLink) {
    OnFreshThread([] {
        // The fresh thread starts without an error, so the non-zero code read next must come from
        // this call.
        EXPECT_EQ(ConnectToMonitor("127.0.0.1", 0, "guest", false), -1);
        QORHRI info;
        GetApiLastError(&info);
        EXPECT_NE(info.error_id, 0) << "a failed connect says why";
        EXPECT_EQ(SendMsg(QOR_HOST_LOG_LEVEL_INFO, "topic", "text", 7), -1);
        // An unknown level with null texts must also end in -1.
        EXPECT_EQ(SendMsg(99, nullptr, nullptr, 0), -1);
    });
}

TEST_F(ApiInstance, HostPasswordSettingHoldsAtMost31Characters) {
    std::string longest(31, 'p');
    ASSERT_TRUE(api_->SetHostPassword(longest.c_str()));
    EXPECT_STREQ(api_->host_password(), longest.c_str());
    // One character over the limit is refused as a whole, not shortened to fit.
    EXPECT_FALSE(api_->SetHostPassword(std::string(32, 'q').c_str()));
    EXPECT_STREQ(api_->host_password(), longest.c_str()) << "a refused password leaves the setting";
    ASSERT_TRUE(api_->SetHostPassword("abc"));
    EXPECT_STREQ(api_->host_password(), "abc");
    // Null clears the password. It also restores the state StartsWithItsDefaults expects, which
    // TearDown does not do.
    ASSERT_TRUE(api_->SetHostPassword(nullptr));
    EXPECT_EQ(api_->host_password(), nullptr);
}

// The records are wire formats: filled field by field, their bytes must match a hand-built image.
TEST(ApiRecords, LoginRequestMatchesItsByteImage) {
    QORHostLoginReq req;
    // Zeroes the unused tail of each text field, which strcpy leaves untouched but memcmp
    // compares.
    memset(&req, 0, sizeof req);
    req.user_type = QOR_HOST_USER_TYPE_MONITOR;
    strcpy(req.terminal_info.local_ip, "10.0.0.7");
    strcpy(req.terminal_info.mac_addr, "0A1B2C3D4E5F");
    strcpy(req.terminal_info.hd, "DISK-42");
    req.is_start = 1;

    unsigned char expected[64] = {0};
    expected[0] = 0x01;  // user_type, little-endian
    memcpy(expected + 4, "10.0.0.7", 8);
    memcpy(expected + 20, "0A1B2C3D4E5F", 12);
    memcpy(expected + 36, "DISK-42", 7);
    expected[60] = 1;
    // Checked first and fatally, because the memcmp reads that many bytes from both sides.
    ASSERT_EQ(sizeof req, sizeof expected);
    EXPECT_EQ(memcmp(&req, expected, sizeof expected), 0);
}

TEST(ApiRecords, AnswerAndLogHeadMatchTheirByteImages) {
    QORHostGuestOperateRsp rsp;
    memset(&rsp, 0, sizeof rsp);
    strcpy(rsp.operate_info.user_name, "op");
    rsp.operate_info.operate = QOR_HOST_OPERATE_RESUME;
    rsp.error_id = -2;
    unsigned char rsp_bytes[24] = {'o', 'p'};
    rsp_bytes[16] = 3;
    // -2 is 0xfffffffe, stored little-endian as fe ff ff ff: fill all four bytes, then overwrite
    // the lowest.
    memset(rsp_bytes + 20, 0xff, 4);
    rsp_bytes[20] = 0xfe;
    ASSERT_EQ(sizeof rsp, sizeof rsp_bytes);
    EXPECT_EQ(memcmp(&rsp, rsp_bytes, sizeof rsp_bytes), 0);

    QORHostGuestLoginRsp login;
    memset(&login, 0, sizeof login);
    strcpy(login.user_info.user_password, "pw");
    strcpy(login.user_info.local_ip, "1.2.3.4");
    strcpy(login.user_info.mac_addr, "M");
    // Four different bytes make the order visible: 0x04 must land at offset 112 and 0x01 at 115.
    login.error_id = 0x01020304;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&login);
    // Offset 112 plus a four-byte error_id gives 116; this also keeps the indexing below inside
    // the record.
    ASSERT_EQ(sizeof login, 116u);
    EXPECT_EQ(b[16], 'p');
    EXPECT_EQ(b[80], '1');
    EXPECT_EQ(b[96], 'M');
    EXPECT_EQ(b[112], 0x04);
    EXPECT_EQ(b[115], 0x01);

    QORHostLogHeadInfo head;
    memset(&head, 0, sizeof head);
    head.log_level = QOR_HOST_LOG_LEVEL_ERROR;
    strcpy(head.topic, "t");
    head.sound_index = 7;
    // The level fills bytes 0 to 3, the topic starts at 4 and sound_index at 36, which makes 40
    // bytes in all.
    unsigned char head_bytes[40] = {0x01, 0, 0, 0, 't'};
    head_bytes[36] = 7;
    ASSERT_EQ(sizeof head, sizeof head_bytes);
    EXPECT_EQ(memcmp(&head, head_bytes, sizeof head_bytes), 0);
}

}  // namespace
