// Levelled, time-stamped log lines, one file per local calendar day ("<name>.<yyyymmdd>"). Any thread may
// log at any time: a line is composed on the caller's stack and written with one write call under the
// log's mutex, so lines never interleave. With a flush interval set (set_flush_ms), INFO and less severe
// lines are gathered in a bounded buffer that a writer thread of the log ("api log") writes in one call;
// the order of lines is kept in every case. The framework log (get_base_log) lives for the whole process.
// Every call passes the call site's __FILE__ and __LINE__ and an error code (0 for none); a non-zero code
// appends the pending errno, the call site and, once, the thread's last error.
#ifndef QOR_BASE_QBASE_LOG_H_
#define QOR_BASE_QBASE_LOG_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "qbase_os_io.h"
#include "qbase_os_sync.h"

namespace QOR {
namespace Base {

// A smaller value is more severe; a threshold admits every level numerically at or below it.
enum LogLevel {
    LEVEL_FATAL = 0,
    LEVEL_ERROR = 1,
    LEVEL_WARNING = 2,
    LEVEL_INFO = 3,
    LEVEL_DEBUG = 4,
    LEVEL_TRACE = 5,
};

extern const char* const log_level_desc[6];  // "FATAL" ... "TRACE", indexed by level

const int LOG_LINE_SIZE = 1024;      // a line holds at most 1023 characters, its newline included
const int LOG_FILE_NAME_SIZE = 256;  // "<name>.<yyyymmdd>" must fit, NUL included, or the line is lost
// Default size limit of one daily file (1024 MiB).
const uint64_t LOG_MAX_FILE_SIZE_DEFAULT = 1024ULL * 1024 * 1024;
// Lines of one kind (LogRepeatLimit) written per window of LOG_REPEAT_WINDOW_MS at most.
const int LOG_REPEAT_BURST = 5;
const int64_t LOG_REPEAT_WINDOW_MS = 1000;
// Past the size limit, ERROR and FATAL lines are still written up to this share of the limit (1 / 100),
// so that a day's last failures are not the lines that are lost.
const uint64_t LOG_ERROR_BUDGET_DIVISOR = 100;
// The gathering buffer of a log with a flush interval; the writer thread writes it once half of it holds
// lines (or once the interval has passed since its first line).
const size_t LOG_BATCH_SIZE = 64 * 1024;
// The range of a flush interval in milliseconds (0 means one write per line).
const int LOG_FLUSH_MS_MIN = 1;
const int LOG_FLUSH_MS_MAX = 1000;

// Receives every line that passes the file threshold (with its newline), under the log's mutex, whether
// or not a file is open. For tests and diagnostics.
typedef void (*log_capture_t)(void* ctx, const char* line);

class Log {
  public:
    Log();
    virtual ~Log();  // ends the writer thread, writes what is gathered, closes the file and frees the name
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Closes an open file, stores both thresholds and, when filename is not null, a copy of it as the
    // file prefix. The next line opens the file. Always true.
    bool Initialize(const char* filename, LogLevel log_level, LogLevel screen_level);
    void Destroy() {}
    // Composes one line (Log layout) and writes it when level is within the file threshold.
    void LogOutput(const char* file, int line, LogLevel level, int err_code, const char* msg_fmt,
                   va_list arg_list) __attribute__((format(printf, 6, 0)));
    // Writes a composed line into the file of date ymd (yyyymmdd), switching files when the date differs
    // from the open one. A line that cannot be written is lost; the open is retried with the next line.
    // The file is opened only when it is a regular file reached without a link at its name. A line that
    // would take the file beyond its size limit is not written: one WARNING line says so instead, and the
    // file takes no more lines until the date changes.
    // Past the limit, ERROR and FATAL lines (LogOutput's) are still written within a budget of
    // 1/LOG_ERROR_BUDGET_DIVISOR of the limit. write_log's own lines count as INFO lines.
    void write_log(int ymd, const char* msg);
    void WriteToFile(int ymd, const char* msg) { write_log(ymd, msg); }
    // Writes the lines gathered so far, then forces the open file's data and metadata to disk (nothing
    // more when no file is open).
    void FlushLog();
    // The flush interval in milliseconds: 0 (the default) writes every line at once; from 1 on, lines
    // at INFO and below are gathered and written by the writer thread when half of LOG_BATCH_SIZE is
    // filled or `ms` after the first gathered line, and a WARNING or more severe line is written at once,
    // behind all gathered lines. What is gathered is also written before a date change, at fork(), at
    // process exit and by FlushLog; a crash or SIGKILL loses at most `ms` of gathered lines. The value is
    // clamped into LOG_FLUSH_MS_MIN..LOG_FLUSH_MS_MAX (0 and negative: 0); returns the value in force.
    // Setting 0 writes what is gathered first. The writer thread starts with the first gathered line.
    int set_flush_ms(int ms);
    int flush_ms() const;

    LogLevel log_level() const { return log_level_.load(std::memory_order_relaxed); }
    LogLevel screen_level() const { return screen_level_.load(std::memory_order_relaxed); }
    uint64_t log_ymd() const;
    // Installs (or with null removes) the capture of written lines.
    void set_capture(log_capture_t capture, void* ctx);
    // The size limit of one daily file in bytes (LOG_MAX_FILE_SIZE_DEFAULT until set); it applies from the
    // next line on.
    void set_max_file_size(uint64_t bytes);
    uint64_t max_file_size() const;
    // The log's mutexes, held across fork() by the runtime's fork handlers so that a child never inherits
    // one held by a thread that did not survive the fork. lock_for_fork first writes the gathered lines, so
    // that parent and child each write only their own lines after the fork. In the child the writer
    // thread is gone: unlock_after_fork(true) forgets it, and the child's next gathered line starts one.
    void lock_for_fork();
    void unlock_after_fork(bool in_child = false);
    // set_flush_ms(0) for every log that gathers (what is gathered is written, every later line at once);
    // run at process exit.
    static void stop_gathering_all();

  private:
    // Under mutex_.
    void write_line_locked(int ymd, const char* msg, size_t bytes, LogLevel level);
    void flush_batch_locked();
    // Under file_mutex_.
    // `gathered`: data holds the gathered lines of the writer, which may be split at a newline.
    void write_file_locked(int ymd, const char* data, size_t bytes, LogLevel level, bool gathered = false);
    bool open_for_locked(int ymd);
    bool start_writer_locked();
    static void* writer_main(void* self);
    void writer_loop();

    // mutex_ orders the lines and guards the capture and gathering; file_mutex_, taken under it (or alone
    // by the writer thread), guards the file, its name and its size bookkeeping.
    char* name_;
    os_file_t log_file_;
    std::atomic<LogLevel> log_level_;
    std::atomic<LogLevel> screen_level_;
    uint64_t log_ymd_;
    time_t last_time_;
    mutable os_mutex_t mutex_;
    mutable os_mutex_t file_mutex_;
    log_capture_t capture_;
    void* capture_ctx_;
    uint64_t max_file_size_;
    uint64_t file_size_;   // bytes in the open file
    bool file_full_;       // the open file has reached its limit: it takes only ERROR and FATAL lines
    uint64_t over_limit_;  // bytes of ERROR and FATAL lines written past the limit to the open file
    // Gathering (flush_ms_ > 0); every field below is guarded by mutex_ (spare_ belongs to the writer).
    int flush_ms_;
    char* batch_;  // LOG_BATCH_SIZE bytes once gathering has started: the lines gathered
    char* spare_;  // as many: what the writer thread writes outside mutex_
    size_t batch_used_;
    int batch_ymd_;            // the date of every gathered line
    uint64_t batch_since_ms_;  // get_mono_msec() at the first gathered line
    os_cond_t writer_cond_;
    bool writer_running_;
    bool writer_idle_;  // waiting for a first line (and for nothing else)
    bool writer_stop_;
    pthread_t writer_;
    Log* next_gathering_;  // the list of logs that gather, written at process exit
    bool listed_;
};

// Bounds how often lines of one kind (those that outside input can repeat at will) are written: at most
// LOG_REPEAT_BURST per window of LOG_REPEAT_WINDOW_MS; the lines beyond are counted, and the count is
// handed out once the window has ended, to be reported in one line. Lock-free, so any thread (also a
// forked child) may use it. Every limit is linked into one list for the periodic report of counts.
class LogRepeatLimit {
  public:
    // `kind` names the lines in the report; a text that lives as long as the limit. A limit is linked into
    // the list for good: it must have static storage duration.
    explicit LogRepeatLimit(const char* kind);
    LogRepeatLimit(const LogRepeatLimit&) = delete;
    LogRepeatLimit& operator=(const LogRepeatLimit&) = delete;

    // Whether a line at now_ms (the time-out clock, clock_msec) is written. When the line opens a new
    // window, *suppressed receives the count of the window before that nobody has taken yet, else 0.
    bool admit(int64_t now_ms, int64_t* suppressed);
    // The count of suppressed lines once the window has ended by now_ms (then reset to 0); 0 before.
    int64_t take_suppressed(int64_t now_ms);
    const char* kind() const { return kind_; }

    // The list of every limit, newest first.
    static LogRepeatLimit* first();
    LogRepeatLimit* next() const { return next_; }

  private:
    const char* kind_;
    std::atomic<int64_t> window_start_;
    std::atomic<int> in_window_;
    std::atomic<int64_t> suppressed_;
    LogRepeatLimit* next_;
};

// The framework log; never null, never destroyed (threads may still log while the process exits).
Log* get_base_log();
// Writes to the framework log; returns at once when level is above its file threshold.
void base_write_log(LogLevel level, const char* file, int line, int err_code, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_LOG_H_
