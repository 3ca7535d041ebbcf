#include "qbase_socket.h"

#include <algorithm>
#include <vector>

#include "qbase_os_sync.h"

namespace QOR {
namespace Base {

namespace {

// The sockets of login handshakes under way. Set up at compile time and never destroyed: a handshake may
// still end while the process runs its static destructors.
os_mutex_t g_handshake_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<QOSocket*>* g_handshakes = nullptr;  // under the mutex; made at the first listing

}  // namespace

QOSocket::~QOSocket() {
    if (!in_handshake_.load(std::memory_order_acquire))
        return;
    // Closed before it leaves the list, so that no fork in between gives a child a copy nobody closes.
    OSMutexGuard hold(&g_handshake_mutex);
    Close();
    g_handshakes->erase(std::remove(g_handshakes->begin(), g_handshakes->end(), this), g_handshakes->end());
    in_handshake_.store(false, std::memory_order_release);
}

bool QOSocket::Connect(const char* ip, uint16_t port, const char* bind) {
    return OSSocket::Connect(ip, port, bind);
}

bool QOSocket::Accept(OSSocket* new_sock, int timeout) {
    return OSSocket::Accept(new_sock, timeout);
}

void QOSocket::ListForHandshake() {
    OSMutexGuard hold(&g_handshake_mutex);
    if (g_handshakes == nullptr)
        g_handshakes = new std::vector<QOSocket*>();
    if (!in_handshake_.load(std::memory_order_relaxed)) {
        g_handshakes->push_back(this);
        in_handshake_.store(true, std::memory_order_release);
    }
}

bool QOSocket::socket_create(int family) {
    if (!in_handshake_.load(std::memory_order_acquire))
        return OSSocket::socket_create(family);
    OSMutexGuard hold(&g_handshake_mutex);
    return OSSocket::socket_create(family);
}

void QOSocket::HandshakeDone() {
    if (!in_handshake_.load(std::memory_order_acquire))
        return;
    OSMutexGuard hold(&g_handshake_mutex);
    g_handshakes->erase(std::remove(g_handshakes->begin(), g_handshakes->end(), this), g_handshakes->end());
    in_handshake_.store(false, std::memory_order_release);
}

void handshake_sockets_lock_for_fork() {
    os_mutex_lock(&g_handshake_mutex);
}

void handshake_sockets_unlock_after_fork() {
    os_mutex_unlock(&g_handshake_mutex);
}

void handshake_sockets_close_in_child() {
    if (g_handshakes == nullptr)
        return;
    // Nothing is freed: the objects belong to threads that did not survive the fork.
    for (QOSocket* socket : *g_handshakes) {
        socket->Close();
        socket->in_handshake_.store(false, std::memory_order_relaxed);
    }
    g_handshakes->clear();
}

}  // namespace Base
}  // namespace QOR
