/*
 * Packs the fixed-size bodies of the login exchange by appending fields in wire order, and wraps
 * each descriptor the listener accepts in a Conn.
 */
#include "login_peer.h"

namespace login_peer {

Bytes server_info_bytes(uint64_t id, uint32_t version, const std::string& name, int32_t type) {
    Bytes out;
    put_le64(out, id);
    put_le32(out, version);
    put_field(out, name, 32);
    put_le32(out, static_cast<uint32_t>(type));
    return out;
}

Bytes login_answer_bytes(uint16_t uid, const std::string& msg) {
    Bytes out;
    put_le16(out, uid);
    put_field(out, msg, 256);
    return out;
}

Bytes query_answer_bytes(const std::string& ip, uint16_t port, int32_t sock_type) {
    Bytes out;
    put_field(out, ip, 16);
    put_le16(out, port);
    // Padding: the ip ends at 16 and the port at 18, so these two bytes put the socket type at
    // offset 20.
    put_le16(out, 0);
    put_le32(out, static_cast<uint32_t>(sock_type));
    return out;
}

std::unique_ptr<Conn> Listener::Accept(int timeout_ms) {
    int fd = listener_.Accept(timeout_ms);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Conn>(new Conn(fd));
}

}  // namespace login_peer
