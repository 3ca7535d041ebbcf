#include "qbase_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qbase_error.h"
#include "qbase_os_thread.h"
#include "qbase_time.h"

namespace QOR {
namespace Base {

const char* const log_level_desc[6] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};

namespace {

const char* level_name(LogLevel level) {
    return (level >= LEVEL_FATAL && level <= LEVEL_TRACE) ? log_level_desc[level] : "UNKNOWN";
}

// Decimal digits of v, at least min_digits of them (zero-padded, as "%0Nd" pads); returns the count.
size_t put_decimal(char* out, uint64_t v, int min_digits) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < min_digits)
        digits[n++] = '0';
    for (int i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return static_cast<size_t>(n);
}

// A signed number as "%0Nd" prints it with N = width (the sign counts towards the width).
size_t put_signed(char* out, int64_t v, int width = 1) {
    if (v >= 0)
        return put_decimal(out, static_cast<uint64_t>(v), width);
    out[0] = '-';
    return 1 + put_decimal(out + 1, static_cast<uint64_t>(0) - static_cast<uint64_t>(v), width - 1);
}

size_t put_text(char* out, const char* text) {
    size_t n = strlen(text);
    memcpy(out, text, n);
    return n;
}

// The head of every line, "[%02d:%02d:%02d.%03d.%03d][%d][%s][QOR:%d]", composed without the printf
// machinery: composing it with two vsnprintf calls took about two thirds of the user time of a written
// line, and both only print numbers. At most 64 bytes.
size_t put_line_head(char* out, const tm& local, int msec, int usec, int tid, const char* level, int code) {
    size_t p = 0;
    out[p++] = '[';
    p += put_signed(out + p, local.tm_hour, 2);
    out[p++] = ':';
    p += put_signed(out + p, local.tm_min, 2);
    out[p++] = ':';
    p += put_signed(out + p, local.tm_sec, 2);
    out[p++] = '.';
    p += put_signed(out + p, msec, 3);
    out[p++] = '.';
    p += put_signed(out + p, usec, 3);
    out[p++] = ']';
    out[p++] = '[';
    p += put_signed(out + p, tid);
    p += put_text(out + p, "][");
    p += put_text(out + p, level);
    p += put_text(out + p, "][QOR:");
    p += put_signed(out + p, code);
    out[p++] = ']';
    out[p] = '\0';
    return p;
}

// The head of a line written now, by the calling thread; *local receives the local time it shows.
size_t put_line_head_now(char* out, tm* local, LogLevel level, int code) {
    uint64_t usec = get_usec();
    time_t seconds = static_cast<time_t>(usec / 1000000ULL);
    os_localtime(local, &seconds);
    int msec = static_cast<int>(usec / 1000ULL - static_cast<uint64_t>(seconds) * 1000ULL);
    int usec_in_msec = static_cast<int>(usec - (usec / 1000ULL) * 1000ULL);
    return put_line_head(out, *local, msec, usec_in_msec, static_cast<int>(os_thread_tid()),
                         level_name(level), code);
}

// Opens a daily file for appending lines: never through a link at its name (another user could point it at
// any file the guest may write), never anything but a regular file (a FIFO would block every writer), and
// not inherited by programs the guest starts. -1 when refused or failed.
os_file_t open_daily_file(const char* path, uint64_t* size) {
    os_file_t fd =
        os_file_open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        os_file_close(fd);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::atomic<LogRepeatLimit*> g_repeat_limits{nullptr};

}  // namespace

Log::Log()
    : name_(nullptr),
      log_file_(-1),
      log_level_(LEVEL_INFO),
      screen_level_(LEVEL_FATAL),
      log_ymd_(0),
      last_time_(0),
      capture_(nullptr),
      capture_ctx_(nullptr),
      max_file_size_(LOG_MAX_FILE_SIZE_DEFAULT),
      file_size_(0),
      file_full_(false) {
    os_mutex_init(&mutex_);
}

Log::~Log() {
    os_file_close(log_file_);
    free(name_);
    os_mutex_destroy(&mutex_);
}

bool Log::Initialize(const char* filename, LogLevel log_level, LogLevel screen_level) {
    OSMutexGuard lock(&mutex_);
    last_time_ = 0;
    // A file left open here would leak its descriptor: the next line opens the file again.
    os_file_close(log_file_);
    log_file_ = -1;
    log_ymd_ = 0;
    log_level_.store(log_level, std::memory_order_relaxed);
    screen_level_.store(screen_level, std::memory_order_relaxed);
    if (filename != nullptr) {
        char* copy = strdup(filename);
        if (copy != nullptr) {
            free(name_);
            name_ = copy;
        }
    }
    return true;
}

void Log::LogOutput(const char* file, int line, LogLevel level, int err_code, const char* msg_fmt,
                    va_list arg_list) {
    LogLevel file_level = log_level();
    if (level > file_level && level > screen_level()) {
        return;
    }
    int saved_errno = errno;  // the clock and time-zone calls below may change it

    // Compose within LOG_LINE_SIZE - 1 bytes so that the newline always has its place.
    char buf[LOG_LINE_SIZE];
    const size_t cap = LOG_LINE_SIZE - 1;
    tm local{};
    size_t pos = put_line_head_now(buf, &local, level, err_code);
    if (msg_fmt != nullptr) {
        os_vappend(buf, cap, &pos, msg_fmt, arg_list);
    }
    if (err_code != 0) {
        errno = saved_errno;
        dup_os_error(buf + pos, static_cast<int>(cap - pos));
        pos += strlen(buf + pos);
        os_append(buf, cap, &pos, "[%s:%d]", get_file_name(file), line);
        const error_t* last = get_last_error(false);
        if (last->is_log && last->code != 0) {
            os_append(buf, cap, &pos, "%s[%s:%d]", last->msg, last->file != nullptr ? last->file : "",
                      last->line);
            clear_last_error_log();
        }
    }
    buf[pos++] = '\n';
    buf[pos] = '\0';

    if (level <= file_level) {
        int ymd = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        write_log(ymd, buf);
    }
    errno = saved_errno;
}

void Log::write_log(int ymd, const char* msg) {
    if (msg == nullptr) {
        return;
    }
    OSMutexGuard lock(&mutex_);
    if (capture_ != nullptr) {
        capture_(capture_ctx_, msg);
    }
    if (static_cast<uint64_t>(ymd) != log_ymd_ || log_file_ < 0) {
        os_file_close(log_file_);
        log_file_ = -1;
        if (name_ == nullptr) {
            return;
        }
        char path[LOG_FILE_NAME_SIZE];
        int len = os_sprintf(path, sizeof(path), "%s.%d", name_, ymd);
        if (len < 0 || len >= static_cast<int>(sizeof(path))) {
            return;  // a cut name would write into some other file
        }
        log_file_ = open_daily_file(path, &file_size_);
        if (log_file_ < 0) {
            return;
        }
        os_file_seek(log_file_, 0, SEEK_END);
        log_ymd_ = static_cast<uint64_t>(ymd);
        file_full_ = false;
    }
    if (file_full_) {
        return;
    }
    size_t bytes = strlen(msg);
    char notice[LOG_LINE_SIZE];
    if (file_size_ + bytes > max_file_size_) {
        // One line says why the file ends here; the next date's file starts afresh.
        file_full_ = true;
        tm local{};
        size_t pos = put_line_head_now(notice, &local, LEVEL_WARNING, 0);
        os_append(notice, sizeof(notice) - 1, &pos,
                  "Log file reached its size limit of %llu bytes: nothing more is written to it until the "
                  "date changes.",
                  static_cast<unsigned long long>(max_file_size_));
        notice[pos++] = '\n';
        notice[pos] = '\0';
        msg = notice;
        bytes = pos;
    }
    int written = os_file_write(log_file_, msg, static_cast<int>(bytes));
    if (written > 0) {
        file_size_ += static_cast<uint64_t>(written);
    }
}

void Log::FlushLog() {
    OSMutexGuard lock(&mutex_);
    if (log_file_ >= 0) {
        os_file_sync(log_file_, false);
    }
}

uint64_t Log::log_ymd() const {
    OSMutexGuard lock(&mutex_);
    return log_ymd_;
}

void Log::set_max_file_size(uint64_t bytes) {
    OSMutexGuard lock(&mutex_);
    max_file_size_ = bytes;
}

uint64_t Log::max_file_size() const {
    OSMutexGuard lock(&mutex_);
    return max_file_size_;
}

void Log::set_capture(log_capture_t capture, void* ctx) {
    OSMutexGuard lock(&mutex_);
    capture_ = capture;
    capture_ctx_ = ctx;
}

LogRepeatLimit::LogRepeatLimit(const char* kind)
    : kind_(kind), window_start_(INT64_MIN / 2), in_window_(0), suppressed_(0), next_(nullptr) {
    LogRepeatLimit* head = g_repeat_limits.load(std::memory_order_acquire);
    do {
        next_ = head;
    } while (!g_repeat_limits.compare_exchange_weak(head, this, std::memory_order_acq_rel));
}

bool LogRepeatLimit::admit(int64_t now_ms, int64_t* suppressed) {
    *suppressed = 0;
    int64_t start = window_start_.load(std::memory_order_acquire);
    if (now_ms - start >= LOG_REPEAT_WINDOW_MS &&
        window_start_.compare_exchange_strong(start, now_ms, std::memory_order_acq_rel)) {
        in_window_.store(0, std::memory_order_release);
        *suppressed = suppressed_.exchange(0, std::memory_order_acq_rel);
    }
    if (in_window_.fetch_add(1, std::memory_order_acq_rel) < LOG_REPEAT_BURST) {
        return true;
    }
    suppressed_.fetch_add(1, std::memory_order_acq_rel);
    return false;
}

int64_t LogRepeatLimit::take_suppressed(int64_t now_ms) {
    if (now_ms - window_start_.load(std::memory_order_acquire) < LOG_REPEAT_WINDOW_MS) {
        return 0;
    }
    return suppressed_.exchange(0, std::memory_order_acq_rel);
}

LogRepeatLimit* LogRepeatLimit::first() {
    return g_repeat_limits.load(std::memory_order_acquire);
}

Log* get_base_log() {
    // Never destroyed: library threads may still log while the process runs its static destructors.
    static Log* log = new Log;
    return log;
}

namespace {
Log* const base_log_at_load = get_base_log();
}  // namespace

void base_write_log(LogLevel level, const char* file, int line, int err_code, const char* fmt, ...) {
    Log* log = get_base_log();
    if (level > log->log_level()) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    log->LogOutput(file, line, level, err_code, fmt, args);
    va_end(args);
}

}  // namespace Base
}  // namespace QOR
