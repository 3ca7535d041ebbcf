// The client side of the login handshake against a peer on 127.0.0.1 that answers with arbitrary bytes:
// the server description, the name server's answer (which makes the client connect elsewhere) and the
// login answer. A guard on connect() keeps every connection on this machine: only 127.0.0.1 at the
// listener's port (or its alias 7, which the seeds use in name-server answers) is reachable.
//   input: u8 flags (bit 0: the older login without parameter string), u16 length n, n bytes that the
//   peer sends on the first connection, then the bytes for a second connection.
// Checks: no memory error, no hang; what the client sends is well framed on every connection; a login
// that succeeds has a user id and a server of the wanted type.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include "fuzz_common.h"
#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_login.h"
#include "qbase_session.h"

namespace {

using qor_fuzz::Bytes;
using qor_fuzz::Input;
using namespace QOR::Base;

class FuzzLogin : public Login {
  public:
    FuzzLogin() {
        memset(&si_, 0, sizeof(si_));
        si_.id = 77;
        strcpy(si_.name, "qor_fuzz");
        si_.type = SERVER_TYPE_CLIENT;
    }
    const server_info_t* get_server_info() override { return &si_; }

  private:
    server_info_t si_;
};

qor_fuzz::Listener* g_listener = nullptr;

void check_client_bytes(const Bytes& sent) {
    std::vector<qor_fuzz::WireMessage> msgs;
    std::string error;
    if (!qor_fuzz::parse_wire(sent, &msgs, &error))
        qor_fuzz::fuzz_fail("the client sent badly framed bytes:", error.c_str());
    // Every connection opens with the client's 48-byte description.
    if (!msgs.empty())
        FUZZ_CHECK(msgs[0].code == SC_SERVER_INFO && msgs[0].body.size() == 48, "first message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_listener == nullptr) {
        g_listener = new qor_fuzz::Listener();
        qor_fuzz::guard_set_port(7, g_listener->port());
        set_login_recv_timeout(2000);
    }
    Input in(data, size);
    uint8_t flags = in.u8();
    Bytes first = in.take(in.u16());
    Bytes second = in.rest();

    // The peer: serves each connection that arrives until the client is done.
    std::atomic<bool> done{false};
    std::vector<Bytes> received;
    std::thread server([&] {
        int served = 0;
        while (!done.load()) {
            int fd = g_listener->Accept(10);
            if (fd < 0)
                continue;
            qor_fuzz::Peer peer;
            peer.Start(fd, served == 0 ? first : (served == 1 ? second : Bytes()), true);
            received.push_back(peer.Join());
            ++served;
        }
    });

    FuzzLogin login;
    server_addr_t addr{1, "127.0.0.1", 7, SERVER_TYPE_HOST};
    char param[] = "2#2#15#3#abc";
    Session* session = nullptr;
    get_last_error(true);
    try {
        session = (flags & 1) ? login.LoginServer("guest", "pw1", addr)
                              : login.LoginServer("guest", "pw1", addr, param);
    } catch (const Exception& e) {
        qor_fuzz::fuzz_fail("LoginServer let an exception out:", e.error_message());
    }
    if (session != nullptr) {
        FUZZ_CHECK(session->user_id() != 0, "logged in without a user id");
        FUZZ_CHECK(session->server_info()->type == SERVER_TYPE_HOST, "logged in to a server of another type");
        delete session;
    } else {
        // A failure leaves its reason, except a name server's refusal, which records nothing.
        const QOR::Base::error_t* err = get_last_error(false);
        FUZZ_CHECK(err != nullptr && (!err->is_set || err->code != 0), "a last error without a code");
    }
    done.store(true);
    server.join();
    for (const Bytes& sent : received)
        check_client_bytes(sent);
    return 0;
}
