/* Records and enumerations that the guest API shares with the host server, usable from C99 and C++.
   Every record but QORHostErrorInfoStruct travels as raw bytes inside message bodies, so its layout is a
   wire format: x86-64, little-endian integers, exact offsets pinned below, character arrays of fixed
   width holding NUL-terminated text (a text that fills its array has no terminator). Plain data; no
   thread rules. Enumerated fields are declared int32_t so that any value received is a valid one. */
#ifndef QOR_HOST_QOR_MONITOR_API_STRUCT_COMMON_H_
#define QOR_HOST_QOR_MONITOR_API_STRUCT_COMMON_H_

#include <stddef.h>
#include <stdint.h>

#include "qor_base.h"

/* Operations a monitor client requests (QORHostGuestOperateReq.operate). */
typedef enum QOR_HOST_OPERATE_TYPE {
    QOR_HOST_OPERATE_START = 0,
    QOR_HOST_OPERATE_STOP = 1,
    QOR_HOST_OPERATE_PAUSE = 2,
    QOR_HOST_OPERATE_RESUME = 3
} QOR_HOST_OPERATE_TYPE;

/* Kinds of user of the host server; the guest library logs in as QOR_HOST_USER_TYPE_SERVER. */
typedef enum QOR_HOST_USER_TYPE {
    QOR_HOST_USER_TYPE_SERVER = 0,
    QOR_HOST_USER_TYPE_MONITOR = 1
} QOR_HOST_USER_TYPE;

/* Log levels; the numbers equal the framework's LogLevel and pass between the two unconverted. */
typedef enum QOR_HOST_LOG_LEVEL {
    QOR_HOST_LOG_LEVEL_FATAL = 0,
    QOR_HOST_LOG_LEVEL_ERROR = 1,
    QOR_HOST_LOG_LEVEL_WARNING = 2,
    QOR_HOST_LOG_LEVEL_INFO = 3,
    QOR_HOST_LOG_LEVEL_DEBUG = 4,
    QOR_HOST_LOG_LEVEL_TRACE = 5
} QOR_HOST_LOG_LEVEL;

/* The calling thread's last error as GetApiLastError hands it to the guest; lives in the guest's memory
   only. error_msg always ends with a NUL, so it holds at most 123 characters. */
typedef struct QORHostErrorInfoStruct {
    int32_t error_id; /* code of the last failure, 0 if none */
    char error_msg[124];
} QORHostErrorInfoStruct, QORHRI;

/* A monitor user's login as relayed by the host server, 112 bytes: the body of a login check request
   (code 8024). user_password is the monitor user's password in the clear. */
typedef struct QORHostLoginUserInfo {
    char user_name[16];
    char user_password[64];
    char local_ip[16]; /* dotted text */
    char mac_addr[16];
} QORHostLoginUserInfo;

/* A monitor client's operate request, 20 bytes: the body of code 8022. */
typedef struct QORHostGuestOperateReq {
    char user_name[16]; /* monitor user who asks */
    int32_t operate;    /* a QOR_HOST_OPERATE_TYPE */
} QORHostGuestOperateReq;

/* The guest's terminal identification, 56 bytes, sent inside QORHostLoginReq. */
typedef struct QORHostTerminalInfo {
    char local_ip[16]; /* local address of the link to the host server, dotted text; zero over IPv6 */
    char mac_addr[16]; /* MAC address of the interface holding that address, 12 upper-case hex digits */
    char hd[24];       /* disk identifier: serial number or UUID */
} QORHostTerminalInfo;

/* The guest's part of the login request (code 19), 64 bytes after the login parameter string. */
typedef struct QORHostLoginReq {
    int32_t user_type;                 /* a QOR_HOST_USER_TYPE; the guest sends QOR_HOST_USER_TYPE_SERVER */
    QORHostTerminalInfo terminal_info; /* local_ip at 4, mac_addr at 20, hd at 36 */
    uint8_t is_start;                  /* 1 if the guest's strategy is started, 0 if not */
    uint8_t padding[3];                /* zero */
} QORHostLoginReq;

/* Answer to a monitor login check, 116 bytes: the body of code 8023, the request echoed unchanged. */
typedef struct QORHostGuestLoginRsp {
    QORHostLoginUserInfo user_info;
    int32_t error_id; /* the login callback's result */
} QORHostGuestLoginRsp;

/* Answer to an operate request, 24 bytes: the body of code 8021, the request echoed unchanged. */
typedef struct QORHostGuestOperateRsp {
    QORHostGuestOperateReq operate_info;
    int32_t error_id; /* the start or stop callback's result */
} QORHostGuestOperateRsp;

/* Head of a forwarded log line, 40 bytes: the start of the body of code 8025, followed by the text as a
   32-bit length (NUL included, 0 for none) and its bytes. */
typedef struct QORHostLogHeadInfo {
    int32_t log_level; /* a QOR_HOST_LOG_LEVEL, sent unchecked */
    char topic[32];
    int32_t sound_index; /* alarm sound, 0 for none */
} QORHostLogHeadInfo;

QOR_STATIC_ASSERT(sizeof(int) == 4, enums_are_32_bits);
QOR_STATIC_ASSERT(sizeof(QORHostErrorInfoStruct) == 128, error_info_size);
QOR_STATIC_ASSERT(offsetof(QORHostErrorInfoStruct, error_msg) == 4, error_info_msg);
QOR_STATIC_ASSERT(sizeof(QORHostLoginUserInfo) == 112, login_user_info_size);
QOR_STATIC_ASSERT(offsetof(QORHostLoginUserInfo, user_password) == 16, login_user_info_password);
QOR_STATIC_ASSERT(offsetof(QORHostLoginUserInfo, local_ip) == 80, login_user_info_ip);
QOR_STATIC_ASSERT(offsetof(QORHostLoginUserInfo, mac_addr) == 96, login_user_info_mac);
QOR_STATIC_ASSERT(sizeof(QORHostGuestOperateReq) == 20, operate_req_size);
QOR_STATIC_ASSERT(offsetof(QORHostGuestOperateReq, operate) == 16, operate_req_operate);
QOR_STATIC_ASSERT(sizeof(QORHostTerminalInfo) == 56, terminal_info_size);
QOR_STATIC_ASSERT(offsetof(QORHostTerminalInfo, mac_addr) == 16, terminal_info_mac);
QOR_STATIC_ASSERT(offsetof(QORHostTerminalInfo, hd) == 32, terminal_info_hd);
QOR_STATIC_ASSERT(sizeof(QORHostLoginReq) == 64, login_req_size);
QOR_STATIC_ASSERT(offsetof(QORHostLoginReq, terminal_info) == 4, login_req_terminal_info);
QOR_STATIC_ASSERT(offsetof(QORHostLoginReq, is_start) == 60, login_req_is_start);
QOR_STATIC_ASSERT(offsetof(QORHostLoginReq, padding) == 61, login_req_padding);
QOR_STATIC_ASSERT(sizeof(QORHostGuestLoginRsp) == 116, login_rsp_size);
QOR_STATIC_ASSERT(offsetof(QORHostGuestLoginRsp, error_id) == 112, login_rsp_error_id);
QOR_STATIC_ASSERT(sizeof(QORHostGuestOperateRsp) == 24, operate_rsp_size);
QOR_STATIC_ASSERT(offsetof(QORHostGuestOperateRsp, error_id) == 20, operate_rsp_error_id);
QOR_STATIC_ASSERT(sizeof(QORHostLogHeadInfo) == 40, log_head_size);
QOR_STATIC_ASSERT(offsetof(QORHostLogHeadInfo, topic) == 4, log_head_topic);
QOR_STATIC_ASSERT(offsetof(QORHostLogHeadInfo, sound_index) == 36, log_head_sound_index);

#endif /* QOR_HOST_QOR_MONITOR_API_STRUCT_COMMON_H_ */
