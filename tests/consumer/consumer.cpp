// A C++17 guest built against the installed library: the header's C++ constants, callbacks given as
// captureless lambdas, and the per-thread last error: a failure on one thread is visible there and not
// on another. Several threads call SendMsg at once. The two exported string-encryption helpers from their
// own header: a text goes through calc_encrypt and back. Exits 0 when every check holds, 1 otherwise.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qor_monitor_guest_api.h"
#include "qor_string_encrypt.h"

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

    // FIPS-197 key 000102...0f; 11 bytes of text pad to one 16-byte block, 24 characters of base64.
    const char key[17] = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";
    char cipher[64] = {};
    int clen = QOR::API::calc_encrypt("hello guest", 11, cipher, sizeof cipher, key, 16);
    check(clen == 16 && std::strlen(cipher) == 24, "calc_encrypt gives one block as base64");
    char plain[64] = {};
    int plen = QOR::API::calc_decrypt(cipher, plain, sizeof plain, key, 16);
    check(plen == 11 && std::memcmp(plain, "hello guest", 11) == 0, "calc_decrypt gives the text back");
    check(QOR::API::calc_encrypt("x", 1, cipher, sizeof cipher, key, 15) == -1,
          "calc_encrypt: wrong key size");

    if (failures == 0)
        std::printf("C++ guest against the installed library: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
