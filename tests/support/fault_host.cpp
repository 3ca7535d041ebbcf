/*
 * Plays the host's side of a login by a fixed script and gives a test both ends of one link inside
 * one process. AcceptLogin sends each answer only after the expected message code has been read,
 * and gives up at the first other outcome. connect_guest runs that script on a second thread while
 * the guest's own connect call blocks the calling one.
 */
#include "fault_host.h"

#include <future>

#include <sodium.h>

#include "qbase_crypto_pk.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"

namespace fault_host {

using login_peer::Bytes;
using login_peer::Conn;

// Nothing here sets it back to zero, so the count runs on across connections.
std::atomic<int> g_disconnects{0};

namespace {
void count_disconnect() {
    g_disconnects.fetch_add(1);
}
}  // namespace

void prepare_guest() {
    RegisterDisconnectedFunc(count_disconnect);
    QOR::API::HostGuestPrivateApi::GetInstance()->SetHostPassword("pw1");
    // The fault host never opens the sealed password, so any valid public key does.
    unsigned char pk[crypto_box_PUBLICKEYBYTES];
    unsigned char sk[crypto_box_SECRETKEYBYTES];
    if (sodium_init() >= 0)
        crypto_box_keypair(pk, sk);
    set_public_key_by_string(pk);
}

// Only the low 16 bits of size_override are used, so 0x10005 is passed on as 5; plain 0 passes -1
// instead of a size.
Bytes frame_bytes(uint64_t seq, uint16_t code, const Bytes& body, uint32_t size_override) {
    Bytes data;
    qor_peer::put_sc_head(data, qor_peer::sc_head(code));
    data.insert(data.end(), body.begin(), body.end());
    Bytes out;
    qor_peer::put_frame(out, seq, qor_peer::kFlagEnd, data,
                        size_override != 0 ? static_cast<int>(size_override & 0xFFFF) : -1);
    return out;
}

std::unique_ptr<Conn> Host::AcceptLogin(int timeout_ms, uint16_t uid) {
    std::unique_ptr<Conn> conn = listener_.Accept(timeout_ms);
    if (!conn)
        return nullptr;
    login_peer::Message msg;
    if (!conn->Read(&msg) || msg.code != 6)
        return nullptr;
    if (!conn->Send(6, login_peer::server_info_bytes(1, 0x01011211, "fault-host", 10)))
        return nullptr;
    if (!conn->Read(&msg) || msg.code != 19)
        return nullptr;
    if (!conn->Send(1, login_peer::login_answer_bytes(uid, "welcome")))
        return nullptr;
    if (!conn->Read(&msg) || msg.code != 12)
        return nullptr;
    if (!conn->Send(9, Bytes()))
        return nullptr;
    return conn;
}

void reset_connection(Conn* conn) {
    conn->Close(true);
}

std::unique_ptr<Conn> connect_guest(Host* host, int* result, uint16_t uid) {
    // The host must already be answering when ConnectToMonitor blocks; without launch::async the
    // call could be deferred until get().
    auto accepted = std::async(std::launch::async, [host, uid] { return host->AcceptLogin(10000, uid); });
    int rc = ConnectToMonitor("127.0.0.1", host->port(), "guest", false);
    std::unique_ptr<Conn> conn = accepted.get();
    if (result != nullptr)
        *result = rc;
    if (rc != 0)
        return nullptr;
    return conn;
}

}  // namespace fault_host
