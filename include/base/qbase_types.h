// Basic types shared by every layer of the framework: identifiers, versions, the peer description and the
// two wire headers. Plain data only; no thread rules apply. Every record here is a wire or ABI layout,
// pinned by the static_asserts below (x86-64, little-endian, bit fields from the least significant bit).
#ifndef QOR_BASE_QBASE_TYPES_H_
#define QOR_BASE_QBASE_TYPES_H_

#include <cstddef>
#include <cstdint>

namespace QOR {
namespace Base {

typedef uint8_t client_t;   // client identifier (0 to 255)
typedef uint64_t server_t;  // server identifier
typedef uint16_t user_t;    // user or account identifier assigned by the server at login

// Four 8-bit version numbers packed from the lowest byte: 1.1.18.17 is 0x11120101.
typedef union _version_struct {
    uint32_t u32;
    struct {
        uint8_t marjor;
        uint8_t minor;
        uint8_t patch1;
        uint8_t patch2;
    };
} version_t;
static_assert(sizeof(version_t) == 4, "version_t is 4 bytes");

// Session identifier; 0 means no session.
typedef union _session_struct {
    uint64_t u64;
    struct {
        uint64_t slot : 20;   // index in the session table
        uint64_t svr_id : 8;  // low 8 bits of the peer server's id
        uint64_t seq : 26;    // generation of the slot
        uint64_t aux : 10;    // user index of a multi-user login, 0 otherwise
    };
} session_t;
static_assert(sizeof(session_t) == 8, "session_t is 8 bytes");

inline session_t make_session_id(uint64_t value) {
    session_t id;
    id.u64 = value;
    return id;
}
inline bool operator==(session_t a, session_t b) {
    return a.u64 == b.u64;
}
inline bool operator!=(session_t a, session_t b) {
    return a.u64 != b.u64;
}

// Kinds of server. Only CLIENT, NAME and HOST are used by this library.
enum SERVERTYPE : int32_t {
    SERVER_TYPE_CLIENT = 0,
    SERVER_TYPE_NAME = 1,
    SERVER_TYPE_HOST = 10,
};

enum QOR_PROTOCOL_TYPE {
    QOR_PROTOCOL_TCP = 1,
    QOR_PROTOCOL_UDP = 2,
};

// Self-description exchanged in the login handshake, 48 bytes on the wire.
typedef struct server_info_struct {
    uint64_t id;
    version_t version;
    char name[32];
    SERVERTYPE type;
} server_info_t;
static_assert(sizeof(server_info_t) == 48, "server_info_t is 48 bytes");
static_assert(offsetof(server_info_t, version) == 8, "server_info_t.version at 8");
static_assert(offsetof(server_info_t, name) == 12, "server_info_t.name at 12");
static_assert(offsetof(server_info_t, type) == 44, "server_info_t.type at 44");

// Frame header, 32 bytes, followed by size - 32 bytes of data. Only the word at offset 8 is written by a
// sender and read by a receiver.
const uint32_t FRAME_HEADER_SIZE = 32;
const uint32_t FRAME_MAX_SIZE = 65532;                               // 0xFFFC, header included
const uint32_t FRAME_MAX_DATA = FRAME_MAX_SIZE - FRAME_HEADER_SIZE;  // 65500: largest write unit
const uint32_t FRAME_FLAG_END = 2;                                   // last frame of its message

typedef struct _frame_struct {
    uint32_t magic;
    uint32_t padding;
    uint64_t seq : 44;
    uint64_t flag : 4;
    uint64_t size : 16;
    int64_t ack_seq;
    int64_t ack_bytes;
} frame_t;
static_assert(sizeof(frame_t) == FRAME_HEADER_SIZE, "frame_t is 32 bytes");

// Service-call header, 16 bytes, the first bytes of every message.
typedef struct _service_call_header_struct {
    uint32_t magic;
    uint16_t code;
    uint16_t status : 2;
    uint16_t acc_id : 14;
    uint64_t sequence;
} sc_hdr_t;
static_assert(sizeof(sc_hdr_t) == 16, "sc_hdr_t is 16 bytes");
static_assert(offsetof(sc_hdr_t, code) == 4, "sc_hdr_t.code at 4");
static_assert(offsetof(sc_hdr_t, sequence) == 8, "sc_hdr_t.sequence at 8");

// A header with every field 0 and the given code.
inline sc_hdr_t make_sc_hdr(uint16_t code) {
    sc_hdr_t hdr{};
    hdr.code = code;
    return hdr;
}

// Message code known to the transport itself.
const uint16_t SC_HEARTBEAT = 5;

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_TYPES_H_
