// A scripted host server for fault-injection, stress and soak tests of the guest API: listens on 127.0.0.1
// (system-chosen port), answers the login handshake (description, login answer, resume end) with bytes it
// encodes itself, and then hands the connection to the test, which makes it misbehave. Built on the
// login tests' peer (login_peer::Conn). One connection belongs to one thread.
#ifndef QOR_TESTS_SUPPORT_FAULT_HOST_H_
#define QOR_TESTS_SUPPORT_FAULT_HOST_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "login_peer.h"

namespace fault_host {

// Frame of `seq` with the end-of-message flag around a 16-byte header of `code` and `body`, as bytes.
login_peer::Bytes frame_bytes(uint64_t seq, uint16_t code, const login_peer::Bytes& body,
                              uint32_t size_override = 0);

class Host {
  public:
    uint16_t port() const { return listener_.port(); }
    // Accepts the next connection and answers its handshake, giving the login user id `uid`; null when no
    // guest came within `timeout_ms` or the handshake went wrong. After it, the connection has sent three
    // frames (seq 1 to 3).
    std::unique_ptr<login_peer::Conn> AcceptLogin(int timeout_ms = 10000, uint16_t uid = 5);
    // Accepts the next connection without answering anything.
    std::unique_ptr<login_peer::Conn> AcceptSilent(int timeout_ms = 10000) {
        return listener_.Accept(timeout_ms);
    }

  private:
    login_peer::Listener listener_;
};

// Closes the connection with a reset (SO_LINGER 0) instead of an orderly end.
void reset_connection(login_peer::Conn* conn);

// ConnectToMonitor on this thread while `host` answers on another; the host's side of the new link, or
// null (with the guest's result in *result) when the login failed.
std::unique_ptr<login_peer::Conn> connect_guest(Host* host, int* result = nullptr, uint16_t uid = 5);

// Counts DisconnectedFunc calls (installed by prepare_guest).
extern std::atomic<int> g_disconnects;
// Readies this process's guest API for the fault host: the login password setting and a host public key
// (what config.ini would give it), and the counting DisconnectedFunc.
void prepare_guest();

}  // namespace fault_host

#endif  // QOR_TESTS_SUPPORT_FAULT_HOST_H_
