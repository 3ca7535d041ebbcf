/*
 * Encodes test messages byte by byte and connects a library session to a scripted peer. The
 * builder methods append to one vector and return the builder, so calls chain; the raw_ functions
 * fill a fresh vector through the peer library's writers. RawPeerSession joins both ends on one
 * thread: the peer listens, the socket connects, the peer accepts, and only then is the session
 * built.
 */
#include "raw_peer.h"

namespace QOR {
namespace Test {

Bytes& Bytes::u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
}
Bytes& Bytes::u16(uint16_t v) {
    qor_peer::put_le16(bytes_, v);
    return *this;
}
Bytes& Bytes::u32(uint32_t v) {
    qor_peer::put_le32(bytes_, v);
    return *this;
}
Bytes& Bytes::u64(uint64_t v) {
    qor_peer::put_le64(bytes_, v);
    return *this;
}
Bytes& Bytes::raw(const void* p, size_t n) {
    qor_peer::put_raw(bytes_, p, n);
    return *this;
}
Bytes& Bytes::fill(size_t n, uint8_t value) {
    bytes_.insert(bytes_.end(), n, value);
    return *this;
}
Bytes& Bytes::text(const char* s) {
    qor_peer::put_text(bytes_, s);
    return *this;
}

ByteVec raw_frame(uint64_t seq, uint8_t flag, const ByteVec& data, int size_override) {
    ByteVec out;
    qor_peer::put_frame(out, seq, flag, data, size_override);
    return out;
}

ByteVec raw_sc_hdr(uint16_t code, uint16_t acc_id, uint8_t status, uint64_t sequence, uint32_t magic) {
    qor_peer::ScHead h = qor_peer::sc_head(code, acc_id, status);
    h.sequence = sequence;
    h.magic = magic;
    ByteVec out;
    qor_peer::put_sc_head(out, h);
    return out;
}

ByteVec raw_message(uint64_t seq, uint16_t code, const ByteVec& body, uint16_t acc_id) {
    ByteVec out;
    qor_peer::put_message(out, seq, qor_peer::sc_head(code, acc_id), body);
    return out;
}

ByteVec concat(const std::vector<ByteVec>& parts) {
    ByteVec out;
    for (const ByteVec& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool RawPeer::Accept(int timeout_ms) {
    int fd = listener_.Accept(timeout_ms);
    if (fd < 0)
        return false;
    conn_.Adopt(fd);
    return true;
}

RawPeerSession::RawPeerSession(int peer_recv_buf, int buf_size) : peer(peer_recv_buf) {
    if (!peer.ok())
        return;
    QOR::Base::QOSocket* sock = new QOR::Base::QOSocket(QOR::Base::QOR_PROTOCOL_TCP, true);
    // Connect can finish before Accept runs because the kernel completes the handshake from the
    // listen backlog, so one thread can do both.
    if (!sock->Connect("127.0.0.1", peer.port(), nullptr) || !peer.Accept()) {
        delete sock;
        return;
    }
    session = new QOR::Base::SessionTCP();
    // The session owns the socket from here on, so a failed Initialize deletes only the session.
    session->set_socket(sock);
    if (!session->Initialize(buf_size)) {
        delete session;
        session = nullptr;
    }
}

// The body runs before the members are destroyed, so the session goes before peer does; deleting a
// null session does nothing.
RawPeerSession::~RawPeerSession() {
    delete session;
}

}  // namespace Test
}  // namespace QOR
