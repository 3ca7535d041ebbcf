// A C++17 guest built against the installed library: the header's C++ constants, callbacks given as
// captureless lambdas, and the per-thread last error: a failure on one thread is visible there and not
// on another. Several threads call SendMsg at once. Exits 0 when every check holds, 1 otherwise.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qor_monitor_guest_api.h"

namespace {

std::atomic<int> failures{0};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static_assert(sizeof(QORHostGuestOperateRsp) == 24, "operate answer is 24 bytes");
static_assert(QOR_HOST_OPERATE_RESUME == 3, "operate codes");

}  // namespace

int main() {
    check(RegisterStartFunc([]() -> int32_t { return 0; }), "RegisterStartFunc with a lambda");
    check(RegisterSetParameterFunc([](const char*, const char*) -> int32_t { return 0; }),
          "RegisterSetParameterFunc with a lambda");
    check(std::string(QOR::API::_QOR_API_VERSION_NUM_) == "1.1.18.17", "QOR::API version constant");
    check(QOR::API::_QOR_API_VERSION_NUM_PATCH2_ == 17, "QOR::API version patch constant");

    std::thread failing([] {
        check(ConnectToMonitor(nullptr, 9000, "consumer", true) == -1, "ConnectToMonitor without ip is -1");
        QORHRI info{};
        GetApiLastError(&info);
        check(info.error_id == QOE_API_HOST_ERROR_LOGIN_INPUT_NULL, "failing thread sees its last error");
    });
    failing.join();
    std::thread other([] {
        QORHRI info{};
        std::memset(&info, 0x5a, sizeof info);
        GetApiLastError(&info);
        check(info.error_id == 0 && info.error_msg[0] == '\0', "another thread's last error stays empty");
    });
    other.join();

    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([i] {
            for (int n = 0; n < 25; ++n)
                check(SendMsg(QOR_HOST_LOG_LEVEL_DEBUG, "consumer", ("line " + std::to_string(i)).c_str(),
                              0) == -1,
                      "SendMsg without a connection is -1 on every thread");
        });
    for (auto& t : senders)
        t.join();

    if (failures == 0)
        std::printf("C++ guest against the installed library: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
