#include "qbase_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

const char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// Two decimal digits of v (0..99).
inline void put_two(char* out, unsigned v) {
    memcpy(out, kDigitPairs + 2 * v, 2);
}

// Three decimal digits of v (0..999), zero-padded.
inline void put_three(char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 100);
    put_two(out + 1, v % 100);
}

// v in decimal, as "%u" prints it, two digits per step; returns the count.
size_t put_unsigned(char* out, uint32_t v) {
    size_t n = 1;
    for (uint32_t rest = v; rest >= 10; rest /= 10)
        ++n;
    char* end = out + n;
    while (v >= 100) {
        end -= 2;
        put_two(end, v % 100);
        v /= 100;
    }
    if (v >= 10) {
        put_two(end - 2, v);
    } else {
        end[-1] = static_cast<char>('0' + v);
    }
    return n;
}

// v as "%d" prints it.
size_t put_int(char* out, int32_t v) {
    if (v >= 0)
        return put_unsigned(out, static_cast<uint32_t>(v));
    out[0] = '-';
    return 1 + put_unsigned(out + 1, 0u - static_cast<uint32_t>(v));
}

// "][<LEVEL>][QOR:", the piece between a line's thread number and its code.
struct LevelPiece {
    const char* text;
    size_t size;
};
#define QOR_LEVEL_PIECE(name) \
    { "][" name "][QOR:", sizeof("][" name "][QOR:") - 1 }
const LevelPiece kLevelPieces[] = {
    QOR_LEVEL_PIECE("FATAL"), QOR_LEVEL_PIECE("ERROR"), QOR_LEVEL_PIECE("WARNING"), QOR_LEVEL_PIECE("INFO"),
    QOR_LEVEL_PIECE("DEBUG"), QOR_LEVEL_PIECE("TRACE"), QOR_LEVEL_PIECE("UNKNOWN")};
#undef QOR_LEVEL_PIECE

const LevelPiece& level_piece(LogLevel level) {
    return kLevelPieces[(level >= LEVEL_FATAL && level <= LEVEL_TRACE) ? level : 6];
}

// The local time of one second of the wall clock, converted once: "[hh:mm:ss." and the date. Each thread
// keeps the second it last logged in, so a line converts the time of day only when its second differs
// from that thread's previous line (at most once a second while the clock runs on, again at once when it
// is stepped). The conversion itself still runs under os_localtime's lock, which the fork handlers hold.
struct SecondStamp {
    int64_t second = INT64_MIN;
    char clock[10];
    int ymd = 0;
    // "<tid>][" of the thread's number as last printed (a forked child's thread has another number).
    int32_t tid = -1;
    char tid_text[16];
    size_t tid_size = 0;
};
thread_local SecondStamp t_stamp;

const SecondStamp& stamp_of(int64_t second) {
    SecondStamp& stamp = t_stamp;
    if (stamp.second != second) {
        time_t t = static_cast<time_t>(second);
        tm local{};
        os_localtime(&local, &t);
        stamp.clock[0] = '[';
        put_two(stamp.clock + 1, static_cast<unsigned>(local.tm_hour) % 100);
        stamp.clock[3] = ':';
        put_two(stamp.clock + 4, static_cast<unsigned>(local.tm_min) % 100);
        stamp.clock[6] = ':';
        put_two(stamp.clock + 7, static_cast<unsigned>(local.tm_sec) % 100);
        stamp.clock[9] = '.';
        stamp.ymd = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        stamp.second = second;
    }
    return stamp;
}

// The head of a line written now by the calling thread, "[hh:mm:ss.mmm.uuu][<tid>][<LEVEL>][QOR:<code>]"
// (the layout that "[%02d:%02d:%02d.%03d.%03d][%d][%s][QOR:%d]" prints), NUL-terminated; *ymd receives the
// local date it belongs to. At most 64 bytes. Returns its length.
size_t put_line_head_now(char* out, int* ymd, LogLevel level, int code) {
    uint64_t usec = get_usec();
    uint64_t second = usec / 1000000ULL;
    unsigned fraction = static_cast<unsigned>(usec - second * 1000000ULL);
    const SecondStamp& stamp = stamp_of(static_cast<int64_t>(second));
    *ymd = stamp.ymd;
    memcpy(out, stamp.clock, sizeof(stamp.clock));
    size_t p = sizeof(stamp.clock);
    put_three(out + p, fraction / 1000);
    out[p + 3] = '.';
    put_three(out + p + 4, fraction % 1000);
    out[p + 7] = ']';
    out[p + 8] = '[';
    p += 9;
    SecondStamp& mine = t_stamp;
    int32_t tid = static_cast<int32_t>(os_thread_tid());
    if (mine.tid != tid) {
        mine.tid_size = put_int(mine.tid_text, tid);
        mine.tid = tid;
    }
    memcpy(out + p, mine.tid_text, mine.tid_size);
    p += mine.tid_size;
    const LevelPiece& piece = level_piece(level);
    memcpy(out + p, piece.text, piece.size);
    p += piece.size;
    p += put_int(out + p, code);
    out[p++] = ']';
    out[p] = '\0';
    return p;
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

// The logs that gather lines, written at process exit. Set up at compile time and never destroyed. Taken
// before a log's own mutex, never under it.
pthread_mutex_t g_gathering_mutex = PTHREAD_MUTEX_INITIALIZER;
Log* g_gathering = nullptr;

// Writes the gathered lines of every log when the process exits (the library is never unloaded, so this
// runs with the process's static destructors).
struct WriteGatheredAtExit {
    WriteGatheredAtExit() = default;
    WriteGatheredAtExit(const WriteGatheredAtExit&) = delete;
    WriteGatheredAtExit& operator=(const WriteGatheredAtExit&) = delete;
    ~WriteGatheredAtExit() { Log::stop_gathering_all(); }
};
WriteGatheredAtExit g_write_gathered_at_exit;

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
      file_full_(false),
      over_limit_(0),
      flush_ms_(0),
      batch_(nullptr),
      spare_(nullptr),
      batch_used_(0),
      batch_ymd_(0),
      batch_since_ms_(0),
      writer_running_(false),
      writer_idle_(false),
      writer_stop_(false),
      writer_(),
      next_gathering_(nullptr),
      listed_(false) {
    os_mutex_init(&mutex_);
    os_mutex_init(&file_mutex_);
    os_cond_init(&writer_cond_);
}

Log::~Log() {
    pthread_mutex_lock(&g_gathering_mutex);
    for (Log** at = &g_gathering; *at != nullptr; at = &(*at)->next_gathering_) {
        if (*at == this) {
            *at = next_gathering_;
            break;
        }
    }
    pthread_mutex_unlock(&g_gathering_mutex);
    os_mutex_lock(&mutex_);
    bool join = writer_running_;
    writer_stop_ = true;
    os_cond_signal(&writer_cond_);
    os_mutex_unlock(&mutex_);
    if (join) {
        pthread_join(writer_, nullptr);
    }
    os_mutex_lock(&mutex_);
    flush_batch_locked();
    os_mutex_unlock(&mutex_);
    free(batch_);
    free(spare_);
    os_file_close(log_file_);
    free(name_);
    os_cond_destroy(&writer_cond_);
    os_mutex_destroy(&file_mutex_);
    os_mutex_destroy(&mutex_);
}

bool Log::Initialize(const char* filename, LogLevel log_level, LogLevel screen_level) {
    OSMutexGuard lock(&mutex_);
    // Gathered lines belong to the file they were written for.
    flush_batch_locked();
    OSMutexGuard file_lock(&file_mutex_);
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
    int ymd = 0;
    size_t pos = put_line_head_now(buf, &ymd, level, err_code);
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
        OSMutexGuard lock(&mutex_);
        write_line_locked(ymd, buf, pos, level);
    }
    errno = saved_errno;
}

void Log::write_log(int ymd, const char* msg) {
    if (msg == nullptr) {
        return;
    }
    OSMutexGuard lock(&mutex_);
    write_line_locked(ymd, msg, strlen(msg), LEVEL_INFO);
}

void Log::write_line_locked(int ymd, const char* msg, size_t bytes, LogLevel level) {
    if (capture_ != nullptr) {
        capture_(capture_ctx_, msg);
    }
    if (flush_ms_ > 0 && level >= LEVEL_INFO) {
        if (batch_used_ > 0 && (ymd != batch_ymd_ || batch_used_ + bytes > LOG_BATCH_SIZE)) {
            // A new date's first line, or a writer that is behind: the caller writes what is gathered.
            flush_batch_locked();
        }
        if (batch_ == nullptr || spare_ == nullptr) {
            free(batch_);
            free(spare_);
            batch_ = static_cast<char*>(malloc(LOG_BATCH_SIZE));
            spare_ = static_cast<char*>(malloc(LOG_BATCH_SIZE));
        }
        if (batch_ != nullptr && spare_ != nullptr && bytes <= LOG_BATCH_SIZE &&
            (writer_running_ || start_writer_locked())) {
            size_t before = batch_used_;
            memcpy(batch_ + batch_used_, msg, bytes);
            batch_used_ += bytes;
            batch_ymd_ = ymd;
            if (before == 0) {
                batch_since_ms_ = get_mono_msec();
                // A writer that is still busy with the other buffer comes back to this one by itself.
                if (writer_idle_)
                    os_cond_signal(&writer_cond_);
            } else if (before < LOG_BATCH_SIZE / 2 && batch_used_ >= LOG_BATCH_SIZE / 2) {
                os_cond_signal(&writer_cond_);
            }
            return;
        }
        // Without a buffer or a writer the line is written at once, as without gathering.
    }
    flush_batch_locked();
    OSMutexGuard file_lock(&file_mutex_);
    write_file_locked(ymd, msg, bytes, level);
}

bool Log::open_for_locked(int ymd) {
    if (static_cast<uint64_t>(ymd) == log_ymd_ && log_file_ >= 0) {
        return true;
    }
    os_file_close(log_file_);
    log_file_ = -1;
    if (name_ == nullptr) {
        return false;
    }
    char path[LOG_FILE_NAME_SIZE];
    int len = os_sprintf(path, sizeof(path), "%s.%d", name_, ymd);
    if (len < 0 || len >= static_cast<int>(sizeof(path))) {
        return false;  // a cut name would write into some other file
    }
    log_file_ = open_daily_file(path, &file_size_);
    if (log_file_ < 0) {
        return false;
    }
    os_file_seek(log_file_, 0, SEEK_END);
    log_ymd_ = static_cast<uint64_t>(ymd);
    file_full_ = false;
    over_limit_ = 0;
    return true;
}

void Log::write_file_locked(int ymd, const char* data, size_t bytes, LogLevel level, bool gathered) {
    if (!open_for_locked(ymd)) {
        return;
    }
    if (!file_full_) {
        if (file_size_ + bytes <= max_file_size_) {
            int written = os_file_write(log_file_, data, static_cast<int>(bytes));
            if (written > 0) {
                file_size_ += static_cast<uint64_t>(written);
            }
            return;
        }
        // Of gathered lines, those that still fit go in; then one line says why the file ends here; the
        // next date's file starts afresh. A single entry is never cut: its text may hold newlines of its
        // own, and half an entry would read as a whole one.
        size_t room = file_size_ < max_file_size_ ? static_cast<size_t>(max_file_size_ - file_size_) : 0;
        const void* last_newline =
            gathered && room > 0 ? memrchr(data, '\n', room < bytes ? room : bytes) : nullptr;
        size_t fits = last_newline != nullptr
                          ? static_cast<size_t>(static_cast<const char*>(last_newline) - data) + 1
                          : 0;
        if (fits > 0) {
            int written = os_file_write(log_file_, data, static_cast<int>(fits));
            if (written > 0) {
                file_size_ += static_cast<uint64_t>(written);
            }
        }
        data += fits;
        bytes -= fits;
        file_full_ = true;
        char notice[LOG_LINE_SIZE];
        int notice_ymd = 0;
        size_t pos = put_line_head_now(notice, &notice_ymd, LEVEL_WARNING, 0);
        os_append(notice, sizeof(notice) - 1, &pos,
                  "Log file reached its size limit of %llu bytes: only ERROR and FATAL lines are written to "
                  "it, up to %llu bytes more, until the date changes.",
                  static_cast<unsigned long long>(max_file_size_),
                  static_cast<unsigned long long>(max_file_size_ / LOG_ERROR_BUDGET_DIVISOR));
        notice[pos++] = '\n';
        int written = os_file_write(log_file_, notice, static_cast<int>(pos));
        if (written > 0) {
            file_size_ += static_cast<uint64_t>(written);
        }
    }
    // Past the limit only failures are written, within their budget: the day's last errors are the
    // lines an operator looks for first.
    if (bytes == 0 || level > LEVEL_ERROR ||
        over_limit_ + bytes > max_file_size_ / LOG_ERROR_BUDGET_DIVISOR) {
        return;
    }
    int written = os_file_write(log_file_, data, static_cast<int>(bytes));
    if (written > 0) {
        file_size_ += static_cast<uint64_t>(written);
        over_limit_ += static_cast<uint64_t>(written);
    }
}

void Log::flush_batch_locked() {
    if (batch_used_ == 0) {
        return;
    }
    size_t bytes = batch_used_;
    batch_used_ = 0;
    // Behind what the writer may be writing from the other buffer.
    OSMutexGuard file_lock(&file_mutex_);
    write_file_locked(batch_ymd_, batch_, bytes, LEVEL_INFO, true);
}

bool Log::start_writer_locked() {
    // The writer takes no signal meant for the guest's own threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int rc = pthread_create(&writer_, nullptr, &Log::writer_main, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    writer_running_ = rc == 0;
    writer_idle_ = false;
    writer_stop_ = false;
    return writer_running_;
}

void* Log::writer_main(void* self) {
    pthread_setname_np(pthread_self(), "api log");
    static_cast<Log*>(self)->writer_loop();
    return nullptr;
}

void Log::writer_loop() {
    OSMutexGuard lock(&mutex_);
    while (!writer_stop_) {
        if (batch_used_ == 0 || flush_ms_ <= 0) {
            writer_idle_ = true;
            os_cond_wait(&writer_cond_, &mutex_);
            writer_idle_ = false;
            continue;
        }
        uint64_t due = batch_since_ms_ + static_cast<uint64_t>(flush_ms_);
        uint64_t now = get_mono_msec();
        if (batch_used_ < LOG_BATCH_SIZE / 2 && now < due) {
            os_cond_timedwait(&writer_cond_, &mutex_, static_cast<int>(due - now));
            continue;
        }
        // The lines move to the other buffer, which is written without the log's mutex: callers go on
        // gathering meanwhile. The file mutex is taken before the log's is let go, so every later write
        // (a direct line, a flush) comes behind this one.
        char* lines = batch_;
        batch_ = spare_;
        spare_ = lines;
        size_t bytes = batch_used_;
        int ymd = batch_ymd_;
        batch_used_ = 0;
        os_mutex_lock(&file_mutex_);
        os_mutex_unlock(&mutex_);
        write_file_locked(ymd, lines, bytes, LEVEL_INFO, true);
        os_mutex_unlock(&file_mutex_);
        os_mutex_lock(&mutex_);
    }
}

int Log::set_flush_ms(int ms) {
    if (ms <= 0) {
        ms = 0;
    } else if (ms < LOG_FLUSH_MS_MIN) {
        ms = LOG_FLUSH_MS_MIN;
    } else if (ms > LOG_FLUSH_MS_MAX) {
        ms = LOG_FLUSH_MS_MAX;
    }
    if (ms > 0) {
        pthread_mutex_lock(&g_gathering_mutex);
        if (!listed_) {
            next_gathering_ = g_gathering;
            g_gathering = this;
            listed_ = true;
        }
        pthread_mutex_unlock(&g_gathering_mutex);
    }
    OSMutexGuard lock(&mutex_);
    flush_ms_ = ms;
    if (ms == 0) {
        flush_batch_locked();
    }
    os_cond_signal(&writer_cond_);
    return ms;
}

int Log::flush_ms() const {
    OSMutexGuard lock(&mutex_);
    return flush_ms_;
}

void Log::stop_gathering_all() {
    pthread_mutex_lock(&g_gathering_mutex);
    for (Log* log = g_gathering; log != nullptr; log = log->next_gathering_) {
        log->set_flush_ms(0);
    }
    pthread_mutex_unlock(&g_gathering_mutex);
}

void Log::lock_for_fork() {
    os_mutex_lock(&mutex_);
    flush_batch_locked();
    os_mutex_lock(&file_mutex_);
}

void Log::unlock_after_fork(bool in_child) {
    if (in_child && writer_running_) {
        // The writer did not survive the fork, and a wait on its condition may have been under way.
        writer_running_ = false;
        writer_idle_ = false;
        writer_stop_ = false;
        os_cond_init(&writer_cond_);
    }
    os_mutex_unlock(&file_mutex_);
    os_mutex_unlock(&mutex_);
}

void Log::FlushLog() {
    OSMutexGuard lock(&mutex_);
    flush_batch_locked();
    OSMutexGuard file_lock(&file_mutex_);
    if (log_file_ >= 0) {
        os_file_sync(log_file_, false);
    }
}

uint64_t Log::log_ymd() const {
    OSMutexGuard lock(&file_mutex_);
    return log_ymd_;
}

void Log::set_max_file_size(uint64_t bytes) {
    OSMutexGuard lock(&file_mutex_);
    max_file_size_ = bytes;
}

uint64_t Log::max_file_size() const {
    OSMutexGuard lock(&file_mutex_);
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
