// The guest's handlers of host messages (8022 operate, 8024 monitor login, 8032 upload piece, 8034 set
// parameter, 9 resume end, and any other code) on arbitrary bodies, called as the dispatch thread calls
// them (APIThread::CallService). The session is an in-memory one, registered in the
// session table so that the answers find it: each body part lies in an allocation of exactly its size
// (a read beyond what the handler was given is caught), a read that crosses a part or the body's end
// fails as in the TCP session, and the answers are kept for checking. A read that goes on into the second
// part overwrites the first one, as the TCP session's receive buffer may when its tail moves while the
// reader waits for a further frame: a field used after such a read must have been copied.
//   input: messages until the input ends, each: u8 kind, u16 body length, u16 split offset, the body.
//   kind % 8 picks the code (8022, 8024, 8032, 8034, 9, or the u16 that follows); for 8032 the file name
//   is rewritten to plain names in a private folder, and kind bit 3 builds a well-formed piece instead.
// Checks: no memory error; handlers keep the session; callbacks get terminated texts within their fields,
// the set-parameter callback the request's own key and value; every answer has the right code, the
// session's account id, the request's bytes echoed and the callback's result; an upload that reports
// success left exactly the pieces' texts in the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QOR_FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QOR_FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QOR_FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define QOR_FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "fuzz_common.h"
#include "peer_temp_dir.h"
#include "qbase_api.h"
#include "qbase_exception.h"
#include "qbase_session.h"
#include "qbase_session_mgr.h"
#include "qor_api_host_guest_service.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"

namespace {

using qor_fuzz::Bytes;
using qor_fuzz::Input;
using namespace QOR::Base;
using QOR::API::HostGuestPrivateApi;

struct Answer {
    uint16_t code;
    uint16_t acc_id;
    Bytes body;
};

// An in-memory session: the message body in one or two parts, answers captured whole.
class MemSession : public Session {
  public:
    void Load(uint16_t code, const Bytes& body, size_t split) {
        for (size_t i = 0; i < exact_.size(); ++i)
            QOR_FUZZ_UNPOISON(exact_[i].get(), parts_[i].size());
        memset(&hdr_, 0, sizeof(hdr_));
        hdr_.code = code;
        parts_.clear();
        if (split > 0 && split < body.size()) {
            parts_.push_back(Bytes(body.begin(), body.begin() + static_cast<long>(split)));
            parts_.push_back(Bytes(body.begin() + static_cast<long>(split), body.end()));
        } else {
            parts_.push_back(body);
        }
        exact_.clear();
        for (const Bytes& p : parts_) {
            std::unique_ptr<uint8_t[]> mem(new uint8_t[p.size()]);
            if (!p.empty())
                memcpy(mem.get(), p.data(), p.size());
            exact_.push_back(std::move(mem));
        }
        part_ = 0;
        pos_ = 0;
    }
    std::vector<Answer>& answers() { return answers_; }

    void prepare_recv(const sc_hdr_t*& hdr) override { hdr = &hdr_; }
    void end_recv() override {}
    void read_some(void* data, int read_bytes, int total_bytes) override {
        const uint8_t* p = take(total_bytes);
        if (read_bytes > 0)
            memcpy(data, p, static_cast<size_t>(read_bytes));
    }
    void read_ptr(void** data_ptr, int bytes) override { *data_ptr = const_cast<uint8_t*>(take(bytes)); }

    void prepare_send(const sc_hdr_t* hdr) override {
        out_ = Answer();
        out_.code = hdr->code;
        out_.acc_id = hdr->acc_id;
    }
    void write_some(const void* data, int write_bytes, int total_bytes) override {
        FUZZ_CHECK(write_bytes == total_bytes && total_bytes >= 0 && total_bytes <= 65500,
                   "answer write unit");
        const uint8_t* b = static_cast<const uint8_t*>(data);
        out_.body.insert(out_.body.end(), b, b + write_bytes);
    }
    void end_send() override { answers_.push_back(out_); }
    void SendHeartbeat() override {
        if (trylock_write())
            unlock_write();
    }

  private:
    // The next n bytes of the current part; a read that does not fit fails as the TCP session's does.
    const uint8_t* take(int n) {
        if (n >= 0 && pos_ == parts_[part_].size() && part_ + 1 < parts_.size() && n > 0) {
            // The bytes of the part left behind are overwritten (and, under ASan, unreadable).
            memset(exact_[part_].get(), 'G', parts_[part_].size());
            QOR_FUZZ_POISON(exact_[part_].get(), parts_[part_].size());
            ++part_;
            pos_ = 0;
        }
        if (n < 0 || parts_[part_].size() - pos_ < static_cast<size_t>(n)) {
            release_read_if_held();
            throw SessionException(13, "read failed.(remain_bytes < bytes).", __FILE__, __LINE__);
        }
        const uint8_t* p = exact_[part_].get() + pos_;
        pos_ += static_cast<size_t>(n);
        return p;
    }

    sc_hdr_t hdr_;
    std::vector<Bytes> parts_;
    std::vector<std::unique_ptr<uint8_t[]>> exact_;
    size_t part_ = 0;
    size_t pos_ = 0;
    Answer out_;
    std::vector<Answer> answers_;
};

// ---- The guest's callbacks: check their texts and answer with a known result ----

int32_t g_next_result = 0;
int32_t g_last_result = 0;
int g_calls = 0;

int32_t result() {
    ++g_calls;
    g_last_result = g_next_result;
    return g_last_result;
}

void check_text(const char* s, size_t max, const char* what) {
    FUZZ_CHECK(s != nullptr, what);
    FUZZ_CHECK(strnlen(s, max + 1) <= max, what);
}

int32_t on_login(const char* user, const char* password, const char* mac, const char* ip) {
    check_text(user, 16, "user name longer than its field");
    check_text(password, 64, "password longer than its field");
    check_text(mac, 16, "mac longer than its field");
    check_text(ip, 16, "ip longer than its field");
    return result();
}
int32_t on_start() {
    return result();
}
int32_t on_stop() {
    return result();
}
std::string g_param_key, g_param_value;  // "<null>" for a null text
int32_t on_param(const char* key, const char* value) {
    g_param_key = key != nullptr ? std::string(key) : "<null>";
    g_param_value = value != nullptr ? std::string(value) : "<null>";
    return result();
}

// The text a counted field of `body` at `at` hands to a callback: up to its first NUL within its length.
std::string counted_text(const Bytes& body, size_t at, int32_t len) {
    if (len <= 0)
        return "<null>";
    const char* p = reinterpret_cast<const char*>(body.data() + at);
    return std::string(p, strnlen(p, static_cast<size_t>(len)));
}

// ---- Set-up, once per process ----

MemSession* g_session = nullptr;
HostGuestPrivateApi* g_api = nullptr;
std::string g_dir;

void set_up() {
    if (g_session != nullptr)
        return;
    // Uploads write relative names into a private folder (names are rewritten to have no '/').
    static qor_fuzz::TempDir dir;
    g_dir = dir.path();
    if (chdir(g_dir.c_str()) != 0)
        qor_fuzz::fuzz_fail("chdir failed");
    RegisterMonitorClientLoginFunc(on_login);
    RegisterStartFunc(on_start);
    RegisterStopFunc(on_stop);
    RegisterSetParameterFunc(on_param);
    g_api = HostGuestPrivateApi::GetInstance();
    api_log_initialize(nullptr, LEVEL_WARNING, LEVEL_FATAL);
    g_session = new MemSession();
    g_session->Initialize(0);
    g_session->set_heartbeat_timeout(0);
    g_session->set_user_id(0x7ABC);
    if (!api_get_session_mgr()->AddSession(g_session))
        qor_fuzz::fuzz_fail("AddSession failed");
    g_api->set_session_id(g_session->session_id());
}

// ---- Uploads: names and a model of the file contents ----

// Keeps a name inside the private folder: every byte up to the first NUL becomes one of "abc".
void sanitize_name(Bytes& body, size_t at, size_t len) {
    for (size_t i = at; i < at + len && i < body.size(); ++i) {
        if (body[i] == 0)
            break;
        body[i] = static_cast<uint8_t>('a' + body[i] % 3);
    }
}

struct Piece {
    int64_t seq;
    std::string name;
    bool last;
    Bytes text;
};

// Body of a well-formed upload piece: seq, counted name, file length, last flag, counted text.
Bytes upload_piece(Input& in, Piece* piece) {
    Bytes b;
    piece->seq = static_cast<int8_t>(in.u8() % 6) - 1;  // -1 .. 4
    qor_fuzz::put_le64(b, static_cast<uint64_t>(piece->seq));
    piece->name = (in.u8() & 1) ? "a" : "b";
    qor_fuzz::put_le32(b, static_cast<uint32_t>(piece->name.size() + 1));
    qor_fuzz::put_bytes(b, piece->name.c_str(), piece->name.size() + 1);
    qor_fuzz::put_le64(b, in.u16());
    piece->last = (in.u8() & 1) != 0;
    b.push_back(piece->last ? 1 : 0);
    if (!piece->last) {
        piece->text = in.take(in.u8() % 32);
        qor_fuzz::put_le32(b, static_cast<uint32_t>(piece->text.size()));
        b.insert(b.end(), piece->text.begin(), piece->text.end());
    }
    return b;
}

// What the files must hold after well-formed pieces: a first piece (seq 1) starts the file afresh, and
// every piece the receiver accepts adds its text up to its first NUL. Only inputs made of well-formed
// pieces are modelled (a body cut at random may fail anywhere).
std::map<std::string, std::string> g_expected;
bool g_model_valid = true;

std::string file_content(const std::string& name) {
    return qor_peer::file_text(name, "<no file>");
}

void model_upload(const Piece& piece, int64_t prev_seq, const std::vector<Answer>& answers, size_t before) {
    if (!g_model_valid || piece.seq == 0)
        return;
    bool answered = answers.size() > before;
    if (piece.last) {
        if (!answered)
            return;
        const Answer& a = answers.back();
        int32_t name_len;
        memcpy(&name_len, a.body.data(), 4);
        int32_t code;
        memcpy(&code, a.body.data() + 4 + name_len, 4);
        if (code == 0) {
            FUZZ_CHECK(g_expected.count(piece.name) != 0, "an upload succeeded without a first piece");
            FUZZ_CHECK(file_content(piece.name) == g_expected[piece.name],
                       "uploaded file differs from the pieces");
        }
        return;
    }
    if (piece.seq == 1)
        g_expected[piece.name].clear();
    bool accepted = !answered && g_api->temp_upload_file_seq() == piece.seq &&
                    (piece.seq == 1 || piece.seq == prev_seq + 1);
    if (accepted) {
        const char* text = reinterpret_cast<const char*>(piece.text.data());
        g_expected[piece.name].append(text, strnlen(text, piece.text.size()));
    }
}

// ---- Answers ----

// `whole` is the size of the body's first part: a record must lie in it to be read.
void check_answer(uint16_t code, const Bytes& body, size_t whole, size_t before) {
    std::vector<Answer>& answers = g_session->answers();
    for (size_t i = before; i < answers.size(); ++i)
        FUZZ_CHECK(answers[i].acc_id == (0x7ABC & 0x3FFF), "answer without the session's account id");
    FUZZ_CHECK(answers.size() <= before + 1, "more than one answer to one request");
    bool answered = answers.size() == before + 1;
    const Answer* a = answered ? &answers.back() : nullptr;
    switch (code) {
        case 8024:
            // A body long enough for the 112-byte record is answered with it and the callback's result.
            FUZZ_CHECK(answered == (whole >= 112), "monitor login answered iff its record was there");
            if (a != nullptr) {
                FUZZ_CHECK(a->code == 8023 && a->body.size() == 116, "login answer layout");
                FUZZ_CHECK(memcmp(a->body.data(), body.data(), 112) == 0, "login answer echo");
                int32_t r;
                memcpy(&r, a->body.data() + 112, 4);
                FUZZ_CHECK(r == g_last_result, "login answer result");
            }
            break;
        case 8022:
            FUZZ_CHECK(answered == (whole >= 20), "operate answered iff its record was there");
            if (a != nullptr) {
                FUZZ_CHECK(a->code == 8021 && a->body.size() == 24, "operate answer layout");
                FUZZ_CHECK(memcmp(a->body.data(), body.data(), 20) == 0, "operate answer echo");
                int32_t op, r;
                memcpy(&op, body.data() + 16, 4);
                memcpy(&r, a->body.data() + 20, 4);
                FUZZ_CHECK(r == ((op == 0 || op == 1) ? g_last_result : 0), "operate answer result");
            }
            break;
        case 8034:
            if (a != nullptr) {
                FUZZ_CHECK(a->code == 8033 && a->body.size() >= 8, "set parameter answer layout");
                int32_t key_len;
                memcpy(&key_len, a->body.data(), 4);
                FUZZ_CHECK(key_len >= 0 && a->body.size() == 8 + static_cast<size_t>(key_len), "key length");
                int32_t r;
                memcpy(&r, a->body.data() + 4 + key_len, 4);
                FUZZ_CHECK(r == g_last_result, "set parameter answer result");
                // Answered: the whole request was read, so both fields lie in the body.
                int32_t sent_key_len, value_len;
                memcpy(&sent_key_len, body.data(), 4);
                size_t value_at = 4 + static_cast<size_t>(sent_key_len > 0 ? sent_key_len : 0);
                memcpy(&value_len, body.data() + value_at, 4);
                const std::string key = counted_text(body, 4, sent_key_len);
                FUZZ_CHECK(g_param_key == key, "set parameter callback key");
                FUZZ_CHECK(g_param_value == counted_text(body, value_at + 4, value_len),
                           "set parameter callback value");
                // The answer carries the key that the callback got: its text and NUL, or nothing.
                const size_t expected_len = sent_key_len > 0 ? key.size() + 1 : 0;
                FUZZ_CHECK(static_cast<size_t>(key_len) == expected_len, "set parameter answer key length");
                if (key_len > 0)
                    FUZZ_CHECK(memcmp(a->body.data() + 4, key.c_str(), expected_len) == 0,
                               "set parameter answer key");
            }
            break;
        case 8032:
            if (a != nullptr) {
                FUZZ_CHECK(a->code == 8031 && a->body.size() >= 12, "upload answer code");
                // The name as received: the request's counted name at 8, the answer's at 0.
                int32_t name_len, sent_len;
                memcpy(&name_len, body.data() + 8, 4);
                memcpy(&sent_len, a->body.data(), 4);
                FUZZ_CHECK(
                    sent_len == name_len && a->body.size() >= 4 + static_cast<size_t>(sent_len) &&
                        memcmp(a->body.data() + 4, body.data() + 12, static_cast<size_t>(sent_len)) == 0,
                    "upload answer echo");
            }
            break;
        default:
            FUZZ_CHECK(!answered, "a message without a handler was answered");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    Input in(data, size);
    g_expected.clear();
    g_model_valid = true;
    // Every input starts without an upload in progress.
    g_api->set_temp_upload_file_name(nullptr);
    g_api->set_temp_upload_file_seq(0);
    static const uint16_t kCodes[5] = {8022, 8024, 8032, 8034, 9};
    for (int m = 0; m < 64 && in.remaining() > 0; ++m) {
        uint8_t kind = in.u8();
        uint16_t code = kind % 8 < 5 ? kCodes[kind % 8] : in.u16();
        if (code == SC_HEARTBEAT)
            code = 6;  // PrepareRecv skips heartbeats (the frame receiver target covers them)
        Bytes body;
        size_t split = 0;
        Piece piece;
        bool structured = code == 8032 && (kind & 8);
        if (structured) {
            body = upload_piece(in, &piece);
        } else {
            if (code == 8032)
                g_model_valid = false;
            size_t len = in.u16() % 65485;
            split = in.u16();
            body = in.take(len);
            if (code == 8032 && body.size() >= 12) {
                int32_t name_len;
                memcpy(&name_len, body.data() + 8, 4);
                if (name_len > 0)
                    sanitize_name(body, 12, static_cast<size_t>(name_len));
            }
        }
        g_next_result = static_cast<int32_t>(kind) - 100;
        g_last_result = 0;
        g_session->Load(code, body, split);
        size_t before = g_session->answers().size();
        int64_t prev_seq = g_api->temp_upload_file_seq();

        const sc_hdr_t* hdr = nullptr;
        g_session->PrepareRecv(hdr);
        // The dispatch thread's own call, which picks the handler by code.
        static APIThread dispatcher;
        bool keep = true;
        try {
            keep = dispatcher.CallService(hdr, g_session);
            g_session->EndRecv();
        } catch (const SessionException&) {
            // The read failed: the session has released its read lock, as the TCP session does.
        }
        // Only a code outside the service table ends the session.
        FUZZ_CHECK(keep == (code < 10000), "a handler asked to close the session");
        FUZZ_CHECK(g_api->session_id() == g_session->session_id(), "a message ended the guest's link");
        if (structured)
            model_upload(piece, prev_seq, g_session->answers(), before);
        check_answer(code, body, split > 0 && split < body.size() ? split : body.size(), before);
        if (g_session->answers().size() > 1000)
            g_session->answers().clear();
    }
    return 0;
}
