#include "qor_api_host_guest_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "qapi_directory_helper.h"
#include "qbase_exception.h"
#include "qbase_machine_info.h"
#include "qor_api_error.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_api_struct_common.h"

namespace QOR {
namespace APIHostGuest {

using QOR::API::HostGuestPrivateApi;
using QOR::API::open_beneath;
using namespace QOR::Base;

namespace {

const char* const kSequenceNotMatching = "Upload file sequence is not matching.";

// Points at the next `bytes` bytes of the message; null for a count of 0 or less. The pointer is valid only
// until the next read: a read that waits for a further frame may move the receive buffer's unparsed tail
// over it.
const char* read_bytes(Session* session, int32_t bytes) {
    if (bytes <= 0)
        return nullptr;
    void* p = nullptr;
    session->read_ptr(&p, bytes);
    return static_cast<const char*>(p);
}

// A counted field copied out of the receive buffer as soon as it is read: its length as received and its
// bytes exactly as received (none for a length of 0 or less).
struct CountedField {
    int32_t len = 0;
    bool present = false;
    std::string bytes;
    // The bytes, or null when the field has none.
    const char* data() const { return present ? bytes.data() : nullptr; }
    // The length to echo: 0 when the field has no bytes.
    int32_t echo_len() const { return present ? len : 0; }
    // The text up to its first NUL, never beyond the field.
    std::string text() const { return bounded_text(data(), echo_len()); }
};

CountedField read_counted(Session* session) {
    CountedField field;
    session->read_some(&field.len, sizeof(field.len), sizeof(field.len));
    const char* p = read_bytes(session, field.len);
    if (p != nullptr) {
        field.present = true;
        field.bytes.assign(p, static_cast<size_t>(field.len));
    }
    return field;
}

// Runs a guest callback with the session marked busy: heartbeat evaluation waits for its end, since the
// dispatch thread reads nothing while the guest's code runs.
template <typename Call>
int32_t run_callback(Session* session, Call call) {
    Base::SessionBusyMark busy(session);
    return call();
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

// How a chunk's file is opened: for writing, appending, created with the mode fopen would give it, and
// without blocking (a FIFO without a reader or a device must not hold the dispatch thread).
const int kChunkFlags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC;
const mode_t kChunkMode = 0666;

// The file of one chunk of an upload, from the descriptor that opened it (-1: the opening failed). Only a
// regular file is kept; the first chunk's file is truncated once it is known to be one.
class ChunkFile {
  public:
    ChunkFile(int fd, bool truncate) : fd_(-1), regular_(true) {
        if (fd < 0)
            return;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            regular_ = false;
            ::close(fd);
            return;
        }
        if (truncate && ftruncate(fd, 0) != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
    }
    ~ChunkFile() { close(); }
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;
    bool is_open() const { return fd_ >= 0; }
    // False when the name was there but is not a regular file.
    bool regular() const { return regular_; }
    size_t write(const char* data, size_t bytes) {
        size_t done = 0;
        while (done < bytes) {
            ssize_t n = ::write(fd_, data + done, bytes - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        return done;
    }
    // A failing close counts as a short write.
    bool close() {
        if (fd_ < 0)
            return true;
        bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

  private:
    int fd_;
    bool regular_;
};

// False for a name that the upload folder never takes: empty, absolute, with a ".." component, or ending in
// "/" or "." (it would name a folder).
bool upload_name_allowed(const std::string& name) {
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    std::string last;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        last = name.substr(start, end - start);
        if (last == "..")
            return false;
        start = end + 1;
    }
    return !last.empty() && last != ".";
}

// Opens the file of the upload `name` below the upload folder's descriptor `dir` (taken over and closed;
// -1 when the folder could not be opened), resolved from it alone (every chunk anew, the same way), so that
// no name, symlink or folder swapped in between two chunks leads out of it. -1 with errno on failure;
// *refusal then names why when the name is refused rather than failing to open as any file may (a missing
// folder, no right, a full disk): those are refused with a WARNING.
int open_in_upload_folder(int dir, const std::string& name, std::string* refusal) {
    if (dir < 0) {
        *refusal = "the upload folder cannot be opened.";
        return -1;
    }
    if (!upload_name_allowed(name)) {
        ::close(dir);
        *refusal = "the name leaves the upload folder.";
        errno = EXDEV;
        return -1;
    }
    int fd = open_beneath(dir, name.c_str(), kChunkFlags, kChunkMode);
    int err = errno;
    ::close(dir);
    if (fd < 0) {
        if (err == EXDEV) {
            *refusal = "the name leaves the upload folder.";
        } else if (err == ELOOP || err == ENAMETOOLONG || err == EAGAIN) {
            *refusal =
                std::string("the name cannot be resolved inside the upload folder (") + strerror(err) + ").";
        }
        errno = err;
    }
    return fd;
}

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

bool init_host_register_service(bool again) {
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
        {QOR_HOST_HOOK_START, receive_session_start},
    };
    int result = 1;
    for (const Entry& entry : entries) {
        if (again && _get_api_aux()->service(entry.code) == entry.func)
            continue;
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
    // The terminal information is updated and copied by one connect at a time.
    std::lock_guard<std::mutex> lock(api->terminal_info_mutex());
    QORHostTerminalInfo* info = api->GetTerminalInfo();
    if (ip != nullptr && strchr(ip, ':') != nullptr) {
        // An IPv6 link: the fields hold an IPv4 address and a MAC address found by it, so both are sent
        // as zero bytes (no IPv4 address), rather than a text that a host reading dotted IPv4 would
        // misread or the values of an earlier link. An IPv4-mapped address arrives here dotted.
        memset(info->local_ip, 0, sizeof(info->local_ip));
        memset(info->mac_addr, 0, sizeof(info->mac_addr));
        ip = nullptr;
    }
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

bool receive_session_start(const sc_hdr_t* hdr, Session* session) {
    (void)hdr;
    if (session == nullptr)
        return true;
    HostGuestPrivateApi* api = static_cast<HostGuestPrivateApi*>(session->user_data());
    if (api != nullptr)
        api->session_started(session->session_id());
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
    int32_t ret = run_callback(session, [&] { return api->CheckMonitorUserLogin(&info); });
    api->AnswerLoginResult(session, &info, ret);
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
            ret = run_callback(session, [&] { return api->Start(); });
            break;
        case QOR_HOST_OPERATE_STOP:
            ret = run_callback(session, [&] { return api->Stop(); });
            break;
        default:
            // Pause, resume and unknown operations have no callback: they are accepted as they are.
            break;
    }
    api->AnswerOperateResult(session, &req, ret);
    return true;
}

bool receive_param_rsp(const sc_hdr_t* hdr, Session* session) {
    if (!enter_receive(hdr, session, "param response", QOE_API_TRADE_ERROR_RECV_DATA_SESSION_NULL))
        return false;
    // Each field is copied as it is read: reading the value may wait for a further frame, and the key's
    // bytes in the receive buffer may be gone by then.
    const CountedField key = read_counted(session);
    const CountedField value = read_counted(session);

    // The callback gets terminated copies, and the answer carries the key the callback saw: its text and
    // NUL (strlen + 1 bytes), whatever followed a NUL inside the counted bytes left out.
    const std::string key_text = key.text();
    const std::string value_text = value.text();
    const char* key_arg = key.present ? key_text.c_str() : nullptr;
    HostGuestPrivateApi* api = HostGuestPrivateApi::GetInstance();
    int32_t ret = run_callback(
        session, [&] { return api->SetParam(key_arg, value.present ? value_text.c_str() : nullptr); });
    int32_t key_len = key_arg != nullptr ? static_cast<int32_t>(key_text.size() + 1) : 0;
    api->AnswerSetParamResult(session, key_arg, key_len, ret);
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
    // Copied as it is read: the text may come in a later frame, after the name's bytes have left the
    // receive buffer.
    const CountedField name_field = read_counted(session);
    if (!name_field.present) {
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "Receive upload file error, file name is null.");
        return true;
    }
    const std::string name = name_field.text();
    int64_t file_len = 0;
    session->read_some(&file_len, sizeof(file_len), sizeof(file_len));
    uint8_t is_last = 0;
    session->read_some(&is_last, sizeof(is_last), sizeof(is_last));

    auto push = [&](int32_t code, const char* msg) {
        api->AnswerUploadFileResult(session, name_field.data(), name_field.echo_len(), code, msg);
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
    int fd = -1;
    bool confined = false;
    int dir = api->DupUploadDir(&confined);
    if (!confined) {
        // Unconfined: the name as it stands, relative to the working folder unless absolute.
        fd = open(name.c_str(), kChunkFlags, kChunkMode);
    } else {
        std::string refusal;
        fd = open_in_upload_folder(dir, name, &refusal);
        if (fd < 0 && !refusal.empty()) {
            QOR_HOST_LOG(LEVEL_WARNING, 0, "Upload file %s refused: %s", name.c_str(), refusal.c_str());
            push(1, "Cannot open file.");
            return true;
        }
    }
    ChunkFile file(fd, first);
    if (!file.is_open()) {
        if (!file.regular()) {
            QOR_HOST_LOG(LEVEL_WARNING, 0, "Upload file %s refused: it is not a regular file.", name.c_str());
        }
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
    session->read_some(&text_len, sizeof(text_len), sizeof(text_len));
    // The last read of the message: the text is written before anything else is read.
    const char* text = read_bytes(session, text_len);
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
