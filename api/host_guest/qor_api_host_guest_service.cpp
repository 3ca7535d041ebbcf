#include "qor_api_host_guest_service.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "qbase_exception.h"
#include "qbase_machine_info.h"
#include "qor_api_error.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_api_struct_common.h"

namespace QOR {
namespace APIHostGuest {

using QOR::API::HostGuestPrivateApi;
using namespace QOR::Base;

namespace {

const char* const kSequenceNotMatching = "Upload file sequence is not matching.";

// Points at the next `bytes` bytes of the message; null for a count of 0 or less.
const char* read_bytes(Session* session, int32_t bytes) {
    if (bytes <= 0)
        return nullptr;
    void* p = nullptr;
    session->read_ptr(&p, bytes);
    return static_cast<const char*>(p);
}

// A counted field: reads its 32-bit length into *len, then points at its bytes as read_bytes does.
const char* read_counted(Session* session, int32_t* len) {
    session->read_some(len, sizeof(*len), sizeof(*len));
    return read_bytes(session, *len);
}

// Copies the next sizeof(T) bytes of the message into *record; false when they cannot be had.
template <typename T>
bool read_record(Session* session, T* record) {
    const char* bytes = read_bytes(session, sizeof(T));
    if (bytes == nullptr)
        return false;
    memcpy(record, bytes, sizeof(T));
    return true;
}

// The opening of a message handler: traces its start, refuses a null head or session (logged with
// null_code) and logs the message's arrival. what names the message in the log lines.
bool enter_receive(const sc_hdr_t* hdr, Session* session, const char* what, int null_code) {
    QOR_HOST_LOG(LEVEL_TRACE, 0, "Begin to receive %s.", what);
    if (hdr == nullptr || session == nullptr) {
        QOR_HOST_LOG(LEVEL_ERROR, null_code, "Receive %s failed: the head or session is null.", what);
        return false;
    }
    QOR_HOST_LOG(LEVEL_DEBUG, 0, "Receive %s.", what);
    return true;
}

// RAII holder of a file opened for one chunk of an upload.
class ChunkFile {
  public:
    ChunkFile(const char* name, bool truncate) : file_(fopen(name, truncate ? "wb" : "ab")) {}
    ~ChunkFile() { close(); }
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;
    bool is_open() const { return file_ != nullptr; }
    size_t write(const char* data, size_t bytes) { return fwrite(data, 1, bytes, file_); }
    // Closing flushes the buffered bytes; a failing flush counts as a short write.
    bool close() {
        if (file_ == nullptr)
            return true;
        bool ok = fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }

  private:
    FILE* file_;
};

}  // namespace

std::string bounded_text(const char* p, int32_t bytes) {
    if (p == nullptr || bytes <= 0)
        return std::string();
    return std::string(p, strnlen(p, static_cast<size_t>(bytes)));
}

int qapi_strcmp(const char* s1, const char* s2) {
    if (s1 == nullptr || s2 == nullptr)
        return -1;
    return strcmp(s1, s2);
}

bool init_host_register_service() {
    QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to register service function.");
    struct Entry {
        uint32_t code;
        service_func func;
    };
    const Entry entries[] = {
        {QOR_HOST_UPLOAD_REQ, receive_upload_file},     {QOR_HOST_GUEST_LOGIN_REQ, receive_guest_login},
        {QOR_HOST_OPERATE_REQ, receive_operate_rsp},    {QOR_HOST_PARAM_REQ, receive_param_rsp},
        {QOR_HOST_HOOK_DISCONNECT, receive_disconnect}, {QOR_HOST_HOOK_LOGIN, receive_login},
        {QOR_HOST_HOOK_CONNECT, receive_connect},       {QOR_HOST_SC_RESUME_END, receive_resume_end},
    };
    int result = 1;
    for (const Entry& entry : entries) {
        if (!api_service_register(entry.code, entry.func)) {
            result = 0;
            break;
        }
    }
    QOR_HOST_LOG(LEVEL_INFO, 0, "End to register service function %d.", result);
    return result == 1;
}

bool receive_login(const sc_hdr_t* hdr, Session* session) {
    (void)hdr;
    (void)session;
    return true;
}

bool receive_connect(const sc_hdr_t* hdr, Session* session) {
    (void)hdr;
    if (session == nullptr)
        return true;
    HostGuestPrivateApi* api = HostGuestPrivateApi::GetInstance();
    // Set before the session is registered, so that the disconnect hook finds the instance even when the
    // link ends before Login has stored the session's identifier.
    session->set_user_data(api);

    const char* ip = session->GetLocalAddr();
    QOR_HOST_LOG(LEVEL_DEBUG, 0, "ip is %s.", ip != nullptr ? ip : "");
    // Two threads may log in at the same time; the terminal information is updated and copied by one at
    // a time.
    static std::mutex terminal_mutex;
    std::lock_guard<std::mutex> lock(terminal_mutex);
    QORHostTerminalInfo* info = api->GetTerminalInfo();
    if (ip != nullptr && strlen(ip) < sizeof(info->local_ip)) {
        memset(info->local_ip, 0, sizeof(info->local_ip));
        memcpy(info->local_ip, ip, strlen(ip));
    }
    char mac[sizeof(info->mac_addr)] = {0};
    if (ip != nullptr && get_mac_by_ip(ip, mac, sizeof(mac)))
        memcpy(info->mac_addr, mac, sizeof(mac));

    QORHostLoginReq req;
    memset(&req, 0, sizeof(req));
    req.user_type = QOR_HOST_USER_TYPE_SERVER;
    memcpy(&req.terminal_info, info, sizeof(req.terminal_info));
    req.is_start = api->GetIsStart() ? 1 : 0;
    session->write_some(&req, sizeof(req), sizeof(req));
    return true;
}

bool receive_resume_end(const sc_hdr_t* hdr, Session* session) {
    (void)hdr;
    (void)session;
    return true;
}

bool receive_disconnect(const sc_hdr_t* hdr, Session* session) {
    (void)hdr;
    QOR_HOST_LOG(LEVEL_DEBUG, 0, "Disconnect from host server.");
    if (session == nullptr)
        return true;
    HostGuestPrivateApi* api = static_cast<HostGuestPrivateApi*>(session->user_data());
    if (api == nullptr) {
        QOR_HOST_LOG(LEVEL_ERROR, QOE_API_TRADE_ERROR_RECV_DATA_API_NULL,
                     "Receive disconnect failed: api object is null.");
        return true;
    }
    api->disconnect_from_server(session->session_id(), api_get_account_id(session));
    return true;
}

bool receive_guest_login(const sc_hdr_t* hdr, Session* session) {
    if (!enter_receive(hdr, session, "monitor login", QOE_API_HOST_ERROR_RECV_DATA_SESSION_NULL))
        return false;
    QORHostLoginUserInfo info;
    if (!read_record(session, &info))
        return true;
    HostGuestPrivateApi* api = HostGuestPrivateApi::GetInstance();
    int32_t ret = api->CheckMonitorUserLogin(&info);
    api->PushLoginResult(&info, ret, session->session_id());
    return true;
}

bool receive_operate_rsp(const sc_hdr_t* hdr, Session* session) {
    if (!enter_receive(hdr, session, "operate response", QOE_API_TRADE_ERROR_RECV_DATA_SESSION_NULL))
        return false;
    QORHostGuestOperateReq req;
    if (!read_record(session, &req))
        return true;
    HostGuestPrivateApi* api = HostGuestPrivateApi::GetInstance();
    int32_t ret = 0;
    switch (req.operate) {
        case QOR_HOST_OPERATE_START:
            ret = api->Start();
            break;
        case QOR_HOST_OPERATE_STOP:
            ret = api->Stop();
            break;
        default:
            // Pause, resume and unknown operations have no callback: they are accepted as they are.
            break;
    }
    api->PushOperateResult(&req, ret, session->session_id());
    return true;
}

bool receive_param_rsp(const sc_hdr_t* hdr, Session* session) {
    if (!enter_receive(hdr, session, "param response", QOE_API_TRADE_ERROR_RECV_DATA_SESSION_NULL))
        return false;
    int32_t key_len = 0;
    const char* key_bytes = read_counted(session, &key_len);
    int32_t value_len = 0;
    const char* value_bytes = read_counted(session, &value_len);

    // The callback gets terminated copies; the answer echoes the key's bytes as they came.
    std::string key = bounded_text(key_bytes, key_len);
    std::string value = bounded_text(value_bytes, value_len);
    HostGuestPrivateApi* api = HostGuestPrivateApi::GetInstance();
    int32_t ret = api->SetParam(key_bytes != nullptr ? key.c_str() : nullptr,
                                value_bytes != nullptr ? value.c_str() : nullptr);
    api->push_set_param_result(key_bytes, key_bytes != nullptr ? key_len : 0, ret, session->session_id());
    return true;
}

bool receive_upload_file(const sc_hdr_t* hdr, Session* session) {
    if (!enter_receive(hdr, session, "upload file", QOE_API_HOST_ERROR_RECV_DATA_SESSION_NULL))
        return false;
    HostGuestPrivateApi* api = HostGuestPrivateApi::GetInstance();

    int64_t buff_seq = 0;
    session->read_some(&buff_seq, sizeof(buff_seq), sizeof(buff_seq));
    if (buff_seq == 0) {
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "Receive upload file error, need to delete the upload file.");
        return true;
    }
    int32_t name_len = 0;
    const char* name_bytes = read_counted(session, &name_len);
    if (name_bytes == nullptr) {
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "Receive upload file error, file name is null.");
        return true;
    }
    const std::string name = bounded_text(name_bytes, name_len);
    int64_t file_len = 0;
    session->read_some(&file_len, sizeof(file_len), sizeof(file_len));
    uint8_t is_last = 0;
    session->read_some(&is_last, sizeof(is_last), sizeof(is_last));

    auto push = [&](int32_t code, const char* msg) {
        api->push_upload_file_result(name_bytes, name_len, code, msg, session->session_id());
    };

    if (is_last != 0) {
        if (qapi_strcmp(name.c_str(), api->temp_upload_file_name()) != 0) {
            QOR_HOST_LOG(LEVEL_DEBUG, 0, "Receive %s the last redundant data.", name.c_str());
            return true;
        }
        if (buff_seq == api->temp_upload_file_seq() + 1) {
            push(0, nullptr);
        } else {
            push(101, kSequenceNotMatching);
        }
        return true;
    }

    bool first = buff_seq == 1;
    if (first) {
        api->set_temp_upload_file_name(const_cast<char*>(name.c_str()));
        api->set_temp_upload_file_seq(0);
    } else if (qapi_strcmp(name.c_str(), api->temp_upload_file_name()) != 0) {
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "Receive %s redundant data.", name.c_str());
        return true;
    }
    ChunkFile file(name.c_str(), first);
    if (!file.is_open()) {
        push(1, "Cannot open file.");
        return true;
    }
    int64_t buff_temp_seq = api->temp_upload_file_seq() + 1;
    if (buff_seq != buff_temp_seq) {
        QOR_HOST_LOG(LEVEL_INFO, 0, "Failed to read byte data to %s, the sequence %lld is not matching %lld.",
                     name.c_str(), static_cast<long long>(buff_seq), static_cast<long long>(buff_temp_seq));
        file.close();
        push(3, kSequenceNotMatching);
        return true;
    }
    int32_t text_len = 0;
    const char* text = read_counted(session, &text_len);
    if (text == nullptr)
        return true;

    size_t bytes = strnlen(text, static_cast<size_t>(text_len));
    size_t written = bytes > 0 ? file.write(text, bytes) : 0;
    bool closed = file.close();
    if (bytes == 0 || written != bytes || !closed) {
        QOR_HOST_LOG(LEVEL_INFO, 0, "Failed to write byte data to %s.", name.c_str());
        push(2, "Cannot write byte data to file.");
        return true;
    }
    api->set_temp_upload_file_seq(buff_seq);
    QOR_HOST_LOG(LEVEL_DEBUG, 0, "Success reading byte data %lld to %s.", static_cast<long long>(buff_seq),
                 name.c_str());
    return true;
}

}  // namespace APIHostGuest
}  // namespace QOR
