// Levelled, time-stamped log lines, one file per local calendar day ("<name>.<yyyymmdd>"). Any thread may
// log at any time: a line is composed on the caller's stack and written with one write call under the
// log's mutex, so lines never interleave. The framework log (get_base_log) lives for the whole process.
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

// Receives every line that passes the file threshold (with its newline), under the log's mutex, whether
// or not a file is open. For tests and diagnostics.
typedef void (*log_capture_t)(void* ctx, const char* line);

class Log {
  public:
    Log();
    virtual ~Log();  // closes the file and frees the name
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
    void write_log(int ymd, const char* msg);
    void WriteToFile(int ymd, const char* msg) { write_log(ymd, msg); }
    // Forces the open file's data and metadata to disk; nothing when no file is open.
    void FlushLog();

    LogLevel log_level() const { return log_level_.load(std::memory_order_relaxed); }
    LogLevel screen_level() const { return screen_level_.load(std::memory_order_relaxed); }
    uint64_t log_ymd() const;
    // Installs (or with null removes) the capture of written lines.
    void set_capture(log_capture_t capture, void* ctx);

  private:
    char* name_;
    os_file_t log_file_;
    std::atomic<LogLevel> log_level_;
    std::atomic<LogLevel> screen_level_;
    uint64_t log_ymd_;
    time_t last_time_;
    mutable os_mutex_t mutex_;
    log_capture_t capture_;
    void* capture_ctx_;
};

// The framework log; never null, never destroyed (threads may still log while the process exits).
Log* get_base_log();
// Writes to the framework log; returns at once when level is above its file threshold.
void base_write_log(LogLevel level, const char* file, int line, int err_code, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_LOG_H_
