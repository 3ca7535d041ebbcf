// Log line layout, thresholds, daily files and the hand-over of the last error.
#include <gtest/gtest.h>
#include <climits>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qbase_error.h"
#include "qbase_log.h"
#include "qbase_os_thread.h"
#include "qbase_time.h"
#include "wall_shift.h"

namespace QB = QOR::Base;
namespace fs = std::filesystem;

// A forked child that gathers log lines starts a writer thread of its own: ThreadSanitizer allows threads
// after a fork of a threaded process only when told not to end such a child at once.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

namespace {

// A separate declaration carries the attribute because GCC rejects one behind the head of a
// function definition. The format is parameter 6 and its arguments start at 7, so the compiler
// checks the tests' format strings against what they pass.
void log_to(QB::Log& log, const char* file, int line, QB::LogLevel level, int code, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
// Bridges the tests' variadic calls to LogOutput, which takes a va_list. File, line, level and
// code are passed through unchanged, so a test can pretend to log from whatever call site it wants
// to see in the line.
void log_to(QB::Log& log, const char* file, int line, QB::LogLevel level, int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log.LogOutput(file, line, level, code, fmt, args);
    va_end(args);
}

// A line whose text is its own format: no conversions, no arguments.
void log_text(QB::Log& log, const char* text, ...) {
    // The ellipsis exists because va_start needs a variadic function; callers pass nothing for it.
    // A text with a conversion such as "%d" would therefore read an argument that is not there,
    // which is undefined behaviour: keep '%' out of what is passed here.
    va_list args;
    va_start(args, text);
    log.LogOutput("c.cpp", 1, QB::LEVEL_INFO, 0, text, args);
    va_end(args);
}

// Gives an empty string both for an empty file and for one that cannot be opened, so a test that
// expects an empty result proves nothing about the file's existence.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Cuts behind each newline and leaves it on the line, so the checks also see whether a line was
// ended. "a\nb" gives "a\n" and "b"; an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last piece without a newline becomes a line of its own instead of being dropped, so a
        // line that was cut short in the file shows up in the counts and comparisons.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Collects the lines a log hands to its capture.
struct Capture {
    // Guards `lines` while `take` runs on a logging thread. The tests read `lines` without it,
    // which holds as long as they do so from the one thread that logs.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Static because set_capture takes a plain function and a context pointer; the context must be
    // a live Capture. The text is copied into a string, so the log's own buffer need not outlast
    // the call.
    static void take(void* ctx, const char* line) {
        Capture* self = static_cast<Capture*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line);
    }
};

// Gives each test a folder of its own and a file prefix inside it. The log appends a dot and the
// date, so prefix_ + ".20240131" is the file for lines of 31 January 2024.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/qor_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        prefix_ = dir_ + "/monitor.guest.log";
        // A line with a nonzero code carries an [OS:n] piece taken from errno. Starting from 0
        // keeps an error left by an earlier test or by the set-up out of the expected lines.
        errno = 0;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Files in the folder whose name starts with the prefix.
    std::vector<std::string> log_files() const {
        // Takes whatever the folder holds, without looking at the names. A test that puts other
        // files beside the logs must count them too.
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            files.push_back(entry.path().string());
        }
        // The iterator's order is unspecified. Sorting makes files[0] predictable, and with
        // eight-digit dates behind the same prefix it is also the order of the dates.
        std::sort(files.begin(), files.end());
        return files;
    }
    // The whole text of the only log file of the folder.
    std::string only_file_text() const {
        std::vector<std::string> files = log_files();
        // EXPECT and not ASSERT, because the fatal form needs a function returning void. With a
        // wrong count the failure is recorded and the test goes on with the first file, or with an
        // empty text when there is none.
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : read_file(files[0]);
    }

    // A member so that it can reach dir_ and prefix_. It returns void, which its ASSERT checks
    // need; a fatal failure there leaves this function but not the loop that calls it.
    void check_size_limit(int flush_ms);

    std::string dir_;
    std::string prefix_;
};

// The line without its time piece "[hh:mm:ss.mmm.uuu]"; "?" when the line does not start with one.
std::string after_time(const std::string& line) {
    // A 'd' stands for a digit, other characters for themselves. The shape is 18 characters long,
    // a length that the position check in LineHeadPrintsEveryCodeAndTheLocalTime relies on. Digits
    // are not checked for range: 99:99:99 would pass.
    const std::string shape = "[dd:dd:dd.ddd.ddd]";
    // Without this check the loop below could index past the end of a short line.
    if (line.size() < shape.size()) {
        return "?";
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) {
            return "?";
        }
    }
    return line.substr(shape.size());
}

// The message part behind "[<tid>][<LEVEL>][QOR:<code>]" after the time; "?" when the shape differs.
std::string message_of(const std::string& line, const std::string& level, int code) {
    std::string rest = after_time(line);
    // Also catches the "?" that after_time returns for a bad time piece: it is one character long,
    // so the failure is passed on as "?".
    if (rest.size() < 3 || rest[0] != '[') {
        return "?";
    }
    size_t close = rest.find(']');
    // The thread id must be at least one digit and nothing but digits. In "[123][INFO]" the first
    // non-digit after position 1 is the bracket at 4, which equals `close`; "[]" has `close` at 1
    // and "[12a]" stops at the letter, so both give "?".
    if (close == std::string::npos || close == 1 || rest.find_first_not_of("0123456789", 1) != close) {
        return "?";
    }
    std::string head = "[" + level + "][QOR:" + std::to_string(code) + "]";
    if (rest.compare(close + 1, head.size(), head) != 0) {
        return "?";
    }
    // What is returned keeps the newline and whatever follows the message, such as a position or
    // OS piece: "[12][INFO][QOR:0]hi\n" after the time gives "hi\n". Tests that compare the whole
    // message therefore use code 0, which adds no such pieces.
    return rest.substr(close + 1 + head.size());
}

}  // namespace

TEST_F(LogTest, LineHasItsLayoutAndGoesToTheFileOfTheDay) {
    QB::Log log;
    ASSERT_TRUE(log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING));
    // Read before and after the call, so that a run across midnight still matches: the file
    // carries one of the two dates.
    time_t before = time(nullptr);
    log_to(log, "/src/dir/caller.cpp", 10, QB::LEVEL_INFO, 0, "hello %d %s", 5, "there");
    time_t after = time(nullptr);

    // The file can be read straight away because a new log has a flush interval of 0 and writes a
    // line within the call that logs it.
    std::vector<std::string> files = log_files();
    ASSERT_EQ(files.size(), 1u);
    auto ymd_of = [](time_t t) {
        tm local{};
        localtime_r(&t, &local);
        // tm_year counts from 1900 and tm_mon from 0. For 31 January 2024 that is 124 and 0,
        // giving 2024 * 10000 + 1 * 100 + 31 = 20240131.
        return std::to_string((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    };
    EXPECT_TRUE(files[0] == prefix_ + "." + ymd_of(before) || files[0] == prefix_ + "." + ymd_of(after))
        << files[0];
    EXPECT_EQ(std::to_string(log.log_ymd()), files[0].substr(files[0].size() - 8));

    std::string text = read_file(files[0]);
    // The comparison takes the rest of the file and not just one line, so it also shows that
    // nothing follows. With code 0 the call site caller.cpp:10 does not appear.
    EXPECT_EQ(after_time(text), "[" + std::to_string(QB::os_thread_tid()) + "][INFO][QOR:0]hello 5 there\n")
        << text;

    struct stat st;
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    // The owner must be able to read and write, and nobody may execute. The read and write bits of
    // group and others are left open.
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(LogTest, EveryLevelHasItsNameAndANullFormatWritesAnEmptyMessage) {
    QB::Log log;
    // TRACE as the file threshold lets all six levels through to the file.
    log.Initialize(prefix_.c_str(), QB::LEVEL_TRACE, QB::LEVEL_FATAL);
    // Indexed by the level's value, so the order must stay that of the enum, from FATAL at 0 to
    // TRACE at 5.
    const char* names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    for (int level = QB::LEVEL_FATAL; level <= QB::LEVEL_TRACE; ++level) {
        log_to(log, __FILE__, __LINE__, static_cast<QB::LogLevel>(level), 0, "level %d", level);
    }
    log_to(log, __FILE__, __LINE__, QB::LEVEL_INFO, 0, nullptr);
    std::vector<std::string> lines = split_lines(only_file_text());
    // Six levels and the line with the null format, which still gets a complete head.
    ASSERT_EQ(lines.size(), 7u);
    for (int level = 0; level < 6; ++level) {
        SCOPED_TRACE(names[level]);
        // The search starts with "][" so that the level name must directly follow the closing
        // bracket of the thread id, as a whole piece and not as part of the message.
        EXPECT_NE(lines[level].find(std::string("][") + names[level] + "][QOR:0]level " +
                                    std::to_string(level) + "\n"),
                  std::string::npos)
            << lines[level];
    }
    EXPECT_EQ(message_of(lines[6], "INFO", 0), "\n") << lines[6];
}

// The line head is composed without printf: every code prints as "%d" would, and the time piece is the
// local time of the call.
TEST_F(LogTest, LineHeadPrintsEveryCodeAndTheLocalTime) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_TRACE, QB::LEVEL_FATAL);
    // The extremes matter for digits made by hand: INT_MIN has no positive counterpart in an int,
    // so a plain negation before printing would overflow.
    const int codes[] = {0, 7, -1, 10230301, INT_MIN, INT_MAX};
    // The log reads the precise clock; time() may lag it by a tick just after a second begins.
    time_t before = static_cast<time_t>(QB::get_usec() / 1000000);
    for (int code : codes) {
        errno = 0;
        log_to(log, "a/call.cpp", 1, QB::LEVEL_WARNING, code, "x");
    }
    time_t after = static_cast<time_t>(QB::get_usec() / 1000000);
    std::vector<std::string> lines = split_lines(only_file_text());
    ASSERT_EQ(lines.size(), sizeof(codes) / sizeof(codes[0]));
    // Yields the first ten characters of a line, for example "[09:05:07.", which is why the
    // comparison below uses a length of 10. Milliseconds and microseconds are left out because the
    // test cannot know them.
    auto clock_of = [](time_t t) {
        tm local{};
        localtime_r(&t, &local);
        char text[16];
        snprintf(text, sizeof(text), "[%02d:%02d:%02d.", local.tm_hour, local.tm_min, local.tm_sec);
        return std::string(text);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(codes[i]);
        const std::string& line = lines[i];
        // The loop may run across the start of a second, so a line may show the second before it
        // or the one after it. This assumes that the whole loop takes less than about a second.
        EXPECT_TRUE(line.compare(0, 10, clock_of(before)) == 0 || line.compare(0, 10, clock_of(after)) == 0)
            << line;
        std::string tid = "[" + std::to_string(QB::os_thread_tid()) + "]";
        EXPECT_EQ(after_time(line).compare(0, tid.size(), tid), 0) << line;
        std::string head = "[WARNING][QOR:" + std::to_string(codes[i]) + "]x";
        // The time piece is 18 characters and the thread id piece follows, so the level must start
        // exactly there. Finding it later would mean extra bytes in the head.
        EXPECT_EQ(line.find(head), 18 + tid.size()) << line;
    }
}

TEST_F(LogTest, ErrorCodeAddsOsErrorPositionAndLastErrorOnce) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    std::string os_part = std::string("[OS:2]") + strerror(ENOENT);

    // set_last_error records errno together with its own code and text, so errno has to be set
    // first. This becomes the second OS piece of the line.
    errno = ENOENT;
    QB::set_last_error("x/y/site.cpp", 33, 5, "boom");
    // Set again so that the line's own OS piece does not depend on what set_last_error leaves in
    // errno.
    errno = ENOENT;
    log_to(log, "a/b/call.cpp", 44, QB::LEVEL_ERROR, 7, "failed %s", "here");
    EXPECT_EQ(errno, ENOENT) << "logging keeps errno";
    errno = 0;
    // errno is 0 and the pending error went out with the line before, so a nonzero code leaves
    // just the call position behind the message.
    log_to(log, "a/b/call.cpp", 45, QB::LEVEL_ERROR, 7, "again");
    errno = EACCES;
    // Code 0 suppresses the OS and position pieces even though errno is set.
    log_to(log, "a/b/call.cpp", 46, QB::LEVEL_INFO, 0, "plain");
    errno = 0;

    std::vector<std::string> lines = split_lines(only_file_text());
    ASSERT_EQ(lines.size(), 3u);
    // The order is fixed: message, the call's OS error, the call's position, then the pending
    // error with its code, text, OS error and position. Folders are cut from both positions, so
    // "a/b/call.cpp" prints as "call.cpp".
    std::string first_tail =
        "[ERROR][QOR:7]failed here" + os_part + "[call.cpp:44][QOR:5]boom" + os_part + "[site.cpp:33]\n";
    // Compared from the end, because the time and thread id in front differ from run to run.
    EXPECT_EQ(lines[0].substr(lines[0].size() - first_tail.size()), first_tail) << lines[0];
    std::string second_tail = "[ERROR][QOR:7]again[call.cpp:45]\n";
    EXPECT_EQ(lines[1].substr(lines[1].size() - second_tail.size()), second_tail) << lines[1];
    std::string third_tail = "[INFO][QOR:0]plain\n";
    EXPECT_EQ(lines[2].substr(lines[2].size() - third_tail.size()), third_tail) << lines[2];
    // is_log is true while an error waits to be logged and false once a line has carried it. The
    // next test sees it still true after a line with code 0.
    EXPECT_FALSE(QB::get_last_error(false)->is_log);
}

TEST_F(LogTest, CodeZeroLineLeavesLastErrorPending) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    errno = 0;
    // Recorded with errno at 0, so no OS piece is expected behind "socket" in the second line.
    QB::set_last_error("site.cpp", 1, 6, "socket");
    errno = EPIPE;
    // The level is ERROR and errno is set, yet neither adds anything: it is the code, not the
    // level, that decides about the OS piece, the position and the pending error.
    log_to(log, "c.cpp", 2, QB::LEVEL_ERROR, 0, "no code");
    errno = 0;
    EXPECT_TRUE(QB::get_last_error(false)->is_log);
    log_to(log, "c.cpp", 3, QB::LEVEL_ERROR, 9, "code");
    std::vector<std::string> lines = split_lines(only_file_text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("[OS:"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("c.cpp"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("code[c.cpp:3][QOR:6]socket[site.cpp:1]\n"), std::string::npos) << lines[1];
}

// A line is written when its level's value is not above the file threshold; lower values are more
// severe. Under ERROR (1) an ERROR and a FATAL (0) pass and a WARNING (2) does not.
TEST_F(LogTest, WritesALineOnlyWithinItsFileThreshold) {
    struct Row {
        const char* name;
        QB::LogLevel file_level;
        QB::LogLevel screen_level;
        QB::LogLevel level;
        bool written;
    } rows[] = {
        {"warning under error/warning", QB::LEVEL_ERROR, QB::LEVEL_WARNING, QB::LEVEL_WARNING, false},
        {"error under error/warning", QB::LEVEL_ERROR, QB::LEVEL_WARNING, QB::LEVEL_ERROR, true},
        {"fatal under error/warning", QB::LEVEL_ERROR, QB::LEVEL_WARNING, QB::LEVEL_FATAL, true},
        {"debug under info/fatal", QB::LEVEL_INFO, QB::LEVEL_FATAL, QB::LEVEL_DEBUG, false},
        {"info under info/fatal", QB::LEVEL_INFO, QB::LEVEL_FATAL, QB::LEVEL_INFO, true},
        {"trace under trace/fatal", QB::LEVEL_TRACE, QB::LEVEL_FATAL, QB::LEVEL_TRACE, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QB::Log log;
        Capture capture;
        log.set_capture(&Capture::take, &capture);
        log.Initialize(prefix_.c_str(), row.file_level, row.screen_level);
        EXPECT_EQ(log.log_level(), row.file_level);
        EXPECT_EQ(log.screen_level(), row.screen_level);
        log_to(log, __FILE__, __LINE__, row.level, 0, "x");
        // The capture follows the file threshold. The first row shows this: a WARNING would
        // satisfy the screen threshold but reaches neither the capture nor the file.
        EXPECT_EQ(capture.lines.size(), row.written ? 1u : 0u);
        // The daily file is created by the first line written to it, so a filtered line leaves the
        // folder empty.
        EXPECT_EQ(log_files().size(), row.written ? 1u : 0u);
        // The rows share the prefix and the date, so the folder must be emptied or the next row
        // would count this one's file.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
    }
}

TEST_F(LogTest, OverlongMessageIsCutToTheLine) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    std::string message(2000, 'm');
    errno = ENOENT;
    // Gives the second line below more pieces than it can hold: an OS error, a position and this
    // pending error.
    QB::set_last_error("site.cpp", 1, 5, "pending");
    log_to(log, "c.cpp", 1, QB::LEVEL_INFO, 0, "%s", message.c_str());
    log_to(log, "c.cpp", 2, QB::LEVEL_ERROR, 3, "%s", message.c_str());
    errno = 0;
    std::vector<std::string> lines = split_lines(only_file_text());
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        // 1023 characters is the most a line takes, newline included. Both lines hit it, with and
        // without the extra pieces behind the message.
        EXPECT_EQ(line.size(), 1023u);
        // The newline has to survive the cut, otherwise the next line in the file would be joined
        // to this one.
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line[line.size() - 2], 'm') << "the pieces behind the message are the first to go";
    }
}

TEST_F(LogTest, LinesOfOtherDatesGoToTheirOwnFiles) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    // write_log takes the text as it is, without a head, and the date from the caller, so the
    // tests can cross dates without touching the clock.
    log.write_log(20240131, "before midnight\n");
    EXPECT_EQ(log.log_ymd(), 20240131u);
    log.write_log(20240201, "after midnight\n");
    EXPECT_EQ(log.log_ymd(), 20240201u);
    // An older date after a newer one switches back to the older file and appends there. log_ymd
    // reports the date of the file that is open now, not the latest one seen.
    log.WriteToFile(20240131, "late line\n");
    EXPECT_EQ(log.log_ymd(), 20240131u);
    EXPECT_EQ(read_file(prefix_ + ".20240131"), "before midnight\nlate line\n");
    EXPECT_EQ(read_file(prefix_ + ".20240201"), "after midnight\n");
    log.FlushLog();
}

TEST_F(LogTest, ExistingFileIsContinuedNotTruncated) {
    {
        // The inner block closes the stream, so the older line is in the file before the log opens
        // it.
        std::ofstream out(prefix_ + ".20240131");
        out << "older line\n";
    }
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    log.write_log(20240131, "new line\n");
    EXPECT_EQ(read_file(prefix_ + ".20240131"), "older line\nnew line\n");
}

TEST_F(LogTest, MissingFolderLosesLinesAndRetriesTheOpen) {
    std::string sub = dir_ + "/later";
    std::string prefix = sub + "/monitor.guest.log";
    QB::Log log;
    log.Initialize(prefix.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    log.write_log(20240131, "lost 1\n");
    log.write_log(20240131, "lost 2\n");
    // 0 means that no file is open. The failed opens do not mark the date as done, which is what
    // lets the later line try again.
    EXPECT_EQ(log.log_ymd(), 0u);
    ASSERT_TRUE(fs::create_directory(sub));
    // No new Initialize is needed: the next line opens the file by itself. The two earlier lines
    // were dropped, not kept for later, so the file holds just this one.
    log.write_log(20240131, "kept\n");
    EXPECT_EQ(log.log_ymd(), 20240131u);
    EXPECT_EQ(read_file(prefix + ".20240131"), "kept\n");
}

TEST_F(LogTest, OnlyARegularFileReachedWithoutALinkIsWritten) {
    // Whatever else sits at a daily name loses the line (as a failed open does); the next date's file is
    // written again.
    const std::string victim = dir_ + "/victim";
    {
        std::ofstream out(victim);
        out << "keep\n";
    }
    struct Case {
        const char* name;
        int ymd;
        std::function<void(const std::string&)> plant;
    };
    // Each case has a date of its own, so what one plants cannot affect another.
    const Case cases[] = {
        {"link to a file", 20240101,
         [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
        {"dangling link", 20240102,
         [&](const std::string& at) { ASSERT_EQ(symlink((dir_ + "/nothing").c_str(), at.c_str()), 0); }},
        {"FIFO without a reader", 20240103,
         [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
        {"folder", 20240104, [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }},
    };
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = prefix_ + "." + std::to_string(c.ymd);
        c.plant(at);
        // That this call returns is part of the check: a plain open of a FIFO for writing would
        // wait for a reader that does not come.
        log.write_log(c.ymd, "lost\n");
        // An open that followed the dangling link with the create flag would have made its target.
        EXPECT_FALSE(fs::exists(dir_ + "/nothing"));
        // Adding 100 moves the date on by one month, from 20240101 to 20240201, to a name where
        // nothing is planted. It shows that a refused name does not stop the log for other dates.
        log.write_log(c.ymd + 100, "kept\n");
        EXPECT_EQ(read_file(prefix_ + "." + std::to_string(c.ymd + 100)), "kept\n");
    }
    EXPECT_EQ(read_file(victim), "keep\n");
}

TEST_F(LogTest, DailyFileStopsAtItsSizeLimitWithOneLine) {
    // 0 writes each line as it comes, 1000 gathers them until FlushLog. The limit has to fall at
    // the same line in both cases.
    for (int flush_ms : {0, 1000}) {
        SCOPED_TRACE(flush_ms);
        // Both rounds use the same dates; files left from the first would count against the limit
        // in the second.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        check_size_limit(flush_ms);
    }
}

void LogTest::check_size_limit(int flush_ms) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    EXPECT_EQ(log.set_flush_ms(flush_ms), flush_ms);
    EXPECT_EQ(log.max_file_size(), 1024ull * 1024 * 1024);
    log.set_max_file_size(100);
    const std::string line(30, 'x');
    for (int i = 0; i < 10; ++i)
        log.write_log(20240131, (line + "\n").c_str());
    // With an interval of 1000 the lines may still be in memory; this makes them readable in both
    // rounds.
    log.FlushLog();
    std::vector<std::string> lines = split_lines(read_file(prefix_ + ".20240131"));
    ASSERT_EQ(lines.size(), 4u);  // three lines of 31 bytes fit into 100, then the notice
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i], line + "\n");
    // The 1 byte is the extra budget for severe lines, a hundredth of the limit: 100 / 100. The
    // ten lines count as INFO, so they may not use it.
    EXPECT_EQ(
        message_of(lines[3], "WARNING", 0),
        "Log file reached its size limit of 100 bytes: only ERROR and FATAL lines are written to it, up "
        "to 1 bytes more, until the date changes.\n");

    // An entry of its own that crosses the limit is not cut at a newline of its text: only the notice.
    if (flush_ms == 0) {
        log.write_log(20240130, (std::string(90, 'y') + "\n").c_str());
        // The first entry took 91 bytes. This one has 18, so together they exceed 100, while its
        // first half, "part one\n", has 9 and would fit exactly. The entry must be dropped whole,
        // not split there.
        log.write_log(20240130, "part one\npart two\n");
        lines = split_lines(read_file(prefix_ + ".20240130"));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string(90, 'y') + "\n");
        EXPECT_NE(lines[1].find("Log file reached its size limit"), std::string::npos);
    }

    // The next date starts afresh, and a file that is full already on opening takes no line but the notice.
    log.write_log(20240201, "next day\n");
    log.FlushLog();
    EXPECT_EQ(read_file(prefix_ + ".20240201"), "next day\n");
    {
        std::ofstream out(prefix_ + ".20240202");
        // 151 bytes, already over the limit of 100. The log must count what a file holds when it
        // opens it, not just what it has written itself.
        out << std::string(150, 'o') << "\n";
    }
    log.write_log(20240202, "over\n");
    log.write_log(20240202, "over\n");
    log.FlushLog();
    lines = split_lines(read_file(prefix_ + ".20240202"));
    // The old line and one notice: the second refused line does not repeat it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("Log file reached its size limit"), std::string::npos);
}

TEST(LogRepeatLimit, AdmitsABurstPerWindowAndCountsTheRest) {
    // Times in milliseconds of one limit; each row: the time, whether the line is written, the count of an
    // earlier window that the line hands out.
    struct Step {
        int64_t now;
        bool admitted;
        int64_t suppressed;
    };
    // Five lines are admitted in a window of 1000 ms. The three refused at 1005, 1500 and 1999 are
    // handed out by the first line of the next window at 2000; the one refused at 2005 waits until
    // 9000.
    const Step steps[] = {
        {1000, true, 0},  {1001, true, 0},  {1002, true, 0},  {1003, true, 0}, {1004, true, 0},  // the burst
        {1005, false, 0}, {1500, false, 0}, {1999, false, 0},                                    // counted
        {2000, true, 3},                                                                         // new window
        {2001, true, 0},  {2002, true, 0},  {2003, true, 0},  {2004, true, 0}, {2005, false, 0},
        {9000, true, 1},  // a much later window still hands out the count
    };
    static QB::LogRepeatLimit limit("kind of line");  // limits live as long as the process
    EXPECT_STREQ(limit.kind(), "kind of line");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now);
        // Starts at -1 so that the check below shows that admit sets the count on each call, also
        // when it refuses the line or has nothing to report.
        int64_t suppressed = -1;
        EXPECT_EQ(limit.admit(step.now, &suppressed), step.admitted);
        EXPECT_EQ(suppressed, step.suppressed);
    }

    // The periodic report takes a count only once its window has ended, and only once.
    for (int i = 0; i < 7; ++i) {
        // The line at 9000 used one of the five places in its window. Of these seven, four are
        // admitted and three are counted, which is the 3 that take_suppressed returns below.
        int64_t ignored = 0;
        limit.admit(9001, &ignored);
    }
    // The window that began at 9000 runs to 10000. At 9999 it is still open, so the count stays
    // where it is.
    EXPECT_EQ(limit.take_suppressed(9999), 0);
    EXPECT_EQ(limit.take_suppressed(10000), 3);
    EXPECT_EQ(limit.take_suppressed(10001), 0);
    int64_t suppressed = -1;
    EXPECT_TRUE(limit.admit(10002, &suppressed));
    // The report has already taken the three, so the first line of the new window has none to hand
    // out. A count is reported by one of the two ways, not by both.
    EXPECT_EQ(suppressed, 0);

    // Every limit is in the list.
    bool listed = false;
    for (QB::LogRepeatLimit* l = QB::LogRepeatLimit::first(); l != nullptr; l = l->next())
        listed = listed || l == &limit;
    EXPECT_TRUE(listed);
}

TEST_F(LogTest, FileNameThatDoesNotFitIsNotOpened) {
    // The last part of the name alone has as many characters as the size constant, before the
    // folder and the date are added. The name must be refused and not cut, since a cut one would
    // create a file elsewhere; the empty folder shows that none was made.
    std::string prefix = dir_ + "/" + std::string(QB::LOG_FILE_NAME_SIZE, 'n');
    QB::Log log;
    log.Initialize(prefix.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    log.write_log(20240131, "line\n");
    EXPECT_EQ(log.log_ymd(), 0u);
    EXPECT_TRUE(log_files().empty());
}

namespace {

// Descriptors of this process open on path.
int open_descriptors(const std::string& path) {
    // Entries in /proc/self/fd are links to what each descriptor has open. The path is compared as
    // text, so it must be absolute and spelled as the kernel reports it.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone between the listing and the reading of its link; the error code
        // form skips such an entry instead of throwing.
        std::error_code ec;
        fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target == path) {
            ++count;
        }
    }
    return count;
}

}  // namespace

TEST_F(LogTest, SecondInitializeClosesTheOpenFile) {
    std::string first = prefix_ + ".20240131";
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    log.write_log(20240131, "one\n");
    EXPECT_EQ(open_descriptors(first), 1);
    // A null name keeps the old one but still closes the file and takes the new levels. The
    // descriptor count shows that the file is really closed and not just forgotten.
    log.Initialize(nullptr, QB::LEVEL_DEBUG, QB::LEVEL_WARNING);
    EXPECT_EQ(open_descriptors(first), 0);
    EXPECT_EQ(log.log_ymd(), 0u);
    EXPECT_EQ(log.log_level(), QB::LEVEL_DEBUG);
    log.write_log(20240131, "two\n");  // the name is kept when none is given
    // Exactly one: the file was opened again by the line above, and no descriptor of the first
    // opening is left over.
    EXPECT_EQ(open_descriptors(first), 1);
    EXPECT_EQ(read_file(first), "one\ntwo\n");

    std::string other_prefix = dir_ + "/other.log";
    log.Initialize(other_prefix.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    log.write_log(20240131, "three\n");
    EXPECT_EQ(open_descriptors(first), 0);
    EXPECT_EQ(read_file(other_prefix + ".20240131"), "three\n");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    const int kThreads = 4;
    const int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            // Each thread has its own letter and length, from 100 to 250 characters, so a piece of
            // one line inside another would break the comparison.
            std::string payload(100 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                log_to(log, __FILE__, __LINE__, QB::LEVEL_INFO, 0, "t%d i%d %s", t, i, payload.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::string> lines = split_lines(only_file_text());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The threads' lines arrive in no fixed order, so they are matched as a set and not by
    // position.
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.insert("t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                            std::string(100 + t * 50, static_cast<char>('a' + t)) + "\n");
        }
    }
    int bad = 0;
    for (const std::string& line : lines) {
        auto it = expected.find(message_of(line, "INFO", 0));
        if (it == expected.end()) {
            ++bad;
        } else {
            // Removing a match means that a line written twice finds no partner the second time
            // and counts as bad. With the right number of lines and none bad, each expected line
            // is there exactly once.
            expected.erase(it);
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(BaseLog, WritesNothingWithoutNameAndFiltersByThreshold) {
    QB::Log* log = QB::get_base_log();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log, QB::get_base_log());
    // This log is shared by the whole process, so the check depends on no earlier code having
    // changed its level.
    EXPECT_EQ(log->log_level(), QB::LEVEL_INFO);
    Capture capture;
    // The base log has no file name here, yet the capture still receives its lines. That makes the
    // filter observable without a file.
    log->set_capture(&Capture::take, &capture);
    QB::base_write_log(QB::LEVEL_INFO, "dir/thread.cpp", 9, 0, "Created thread: %llu.", 12ULL);
    QB::base_write_log(QB::LEVEL_DEBUG, "dir/thread.cpp", 10, 0, "filtered");
    QB::base_write_log(QB::LEVEL_TRACE, "dir/thread.cpp", 11, 0, "filtered");
    // The base log outlives this test and the Capture is on its stack, so the log must not keep
    // the pointer.
    log->set_capture(nullptr, nullptr);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find("[INFO][QOR:0]Created thread: 12.\n"), std::string::npos);
    EXPECT_EQ(log->log_ymd(), 0u) << "no file without a name";
}

TEST_F(LogTest, InitializeWhileOtherThreadsLog) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    std::string other = dir_ + "/other.log";
    // The writers run until this is set, and they hold references to locals of the test. They must
    // be joined before the test returns.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            while (!stop.load()) {
                log_to(log, __FILE__, __LINE__, QB::LEVEL_INFO, 0, "busy");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // The calls switch name and level under the writers' feet; at ERROR their INFO lines are
        // dropped. The last round is 199: odd, so it names prefix_, and 199 % 3 is 1, so INFO is
        // in force for the final line.
        log.Initialize(i % 2 ? prefix_.c_str() : other.c_str(), i % 3 ? QB::LEVEL_INFO : QB::LEVEL_ERROR,
                       QB::LEVEL_WARNING);
    }
    stop.store(true);
    for (auto& writer : writers) {
        writer.join();
    }
    // The writers log under today's date. A fixed past date gives a file that none of them has
    // touched, so its text can be compared exactly.
    log.write_log(20240131, "last\n");
    EXPECT_EQ(read_file(prefix_ + ".20240131"), "last\n");  // the last Initialize named prefix_
}

namespace {

void* keep_logging(void* p) {
    QB::Log* log = static_cast<QB::Log*>(p);
    for (int i = 0;; ++i) {
        // A set errno, a pending error and a nonzero code make each round take the longest way
        // through the log: the OS piece, the position and the last error. The base log is kept
        // busy as well.
        errno = EIO;
        QB::set_last_error(__FILE__, __LINE__, 5, "round %d", i);
        log_to(*log, __FILE__, __LINE__, QB::LEVEL_ERROR, 5, "still running %d", i);
        QB::base_write_log(QB::LEVEL_INFO, __FILE__, __LINE__, 0, "framework %d", i);
    }
    return nullptr;
}

}  // namespace

// The host process may leave main while library threads still log and fail.
TEST_F(LogTest, ProcessExitsWhileThreadsLog) {
    // In this style the child is started as a new run of the test program and not just forked, so
    // it does not inherit a copy of a process with threads in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string prefix = prefix_;
    // The child calls exit, not _exit, so exit handlers and static destructors run while the four
    // threads go on logging. A crash there would change the exit status; the empty pattern accepts
    // whatever is printed.
    EXPECT_EXIT(
        {
            // Static storage: the log must outlive the writers, which run until the process is gone.
            static QB::Log* log = new QB::Log;
            log->Initialize(prefix.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
            for (int t = 0; t < 4; ++t) {
                QB::os_thread_t thd = QB::os_thread_create(keep_logging, log);
                if (thd == 0) {
                    // A status of its own, so that a thread that could not be created is not taken
                    // for a good exit with 0.
                    _exit(3);
                }
            }
            usleep(20000);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// Sets TZ for one scope (the C library reads it again at once).
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        const char* old = getenv("TZ");
        // Keeps an unset TZ apart from an empty one, since the destructor must remove the variable
        // in the first case and write it back in the second. The value is copied because setenv
        // may invalidate the pointer from getenv.
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        // localtime_r, unlike localtime, need not look at TZ again by itself, so the change has to
        // be applied here.
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

// Moves this process's wall clock so that it reads `at_ms` (milliseconds since the epoch) now.
void set_wall_clock(int64_t at_ms) {
    // get_msec already includes the shift in force, so that is taken off first. With a shift of
    // 500 and a reading of 10500 the true time is 10000; asking for 9000 then sets a shift of
    // -1000. Calls therefore replace one another and do not add up.
    int64_t true_ms = static_cast<int64_t>(QB::get_msec()) - qor_wall_shift_get();
    qor_wall_shift_set(at_ms - true_ms);
}

// The head of a line logged at `usec` as printf prints it, with its local date.
std::string printf_head(uint64_t usec, long tid, const char* level, int code, int* ymd) {
    // The microseconds split into three pieces: 1709161200001002 gives second 1709161200, then
    // .001 and .002. The date goes out through ymd, as it may differ between two neighbouring
    // microseconds.
    time_t seconds = static_cast<time_t>(usec / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    *ymd = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    char text[128];
    snprintf(text, sizeof(text), "[%02d:%02d:%02d.%03d.%03d][%ld][%s][QOR:%d]", local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(usec / 1000 % 1000), static_cast<int>(usec % 1000), tid, level,
             code);
    return text;
}

}  // namespace

// The head carries the bytes printf would print for the time the line was written, whichever second,
// date or clock step it follows: lines are written around local midnight, around both daylight-saving
// changes and a year's end, and after steps of the wall clock back and forth. Each goes to its date's file.
TEST_F(LogTest, LineHeadHasPrintfsBytesAcrossSecondsDatesAndClockSteps) {
    // POSIX writes the offset with its sign reversed: CET is one hour ahead of UTC. Summer time
    // runs from the last Sunday of March at 02:00 to the last Sunday of October at 03:00. Rules in
    // the string itself make the test independent of installed zone files.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_TRACE, QB::LEVEL_FATAL);
    Capture capture;
    log.set_capture(&Capture::take, &capture);
    const long tid = static_cast<long>(syscall(SYS_gettid));
    const char* names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    const int codes[] = {0, 7, -1, INT_MIN, INT_MAX, 10230301};
    struct Moment {
        const char* name;
        int64_t at_ms;  // the wall clock jumps to 3 ms before it; lines follow until 3 ms after it
    };
    const Moment moments[] = {
        {"local midnight into a leap day", 1709161200000LL},  // 2024-02-29 00:00 CET
        {"daylight saving starts", 1711846800000LL},          // 2024-03-31 02:00 CET -> 03:00 CEST
        {"daylight saving ends", 1729990800000LL},            // 2024-10-27 03:00 CEST -> 02:00 CET
        {"year's end", 1735686000000LL},                      // 2025-01-01 00:00 CET
        {"a step back by an hour", 1735686000000LL - 3600000LL},
        {"a step back by a second", 1735686000000LL - 3600000LL - 1000LL},
        {"a step forward by a day", 1735686000000LL + 86400000LL},
    };
    // Collects the lines by the date they must be filed under, in the order written, to be
    // compared with the files at the end.
    std::map<int, std::string> expected_files;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        set_wall_clock(m.at_ms - 3);
        bool before = false, after = false;
        // Lines are written without a pause until some lie on both sides of the moment. The bound
        // ends the loop if the clock does not get there.
        for (int i = 0; i < 20000 && !(before && after); ++i) {
            // Level and code follow the same remainder, and formatted and constant texts
            // alternate, so heads of changing length and value follow one another. This would
            // expose bytes left over from the line before.
            QB::LogLevel level = static_cast<QB::LogLevel>(i % 6);
            int code = codes[i % 6];
            size_t seen = capture.lines.size();
            uint64_t from = QB::get_usec();
            // Keeps the OS piece out of the lines with a nonzero code.
            errno = 0;
            if (i % 2 == 0)
                log_to(log, "a/b.cpp", 3, level, code, "line %d", i);
            else
                log_to(log, "a/b.cpp", 3, level, code, "constant text");
            uint64_t to = QB::get_usec();
            ASSERT_EQ(capture.lines.size(), seen + 1);
            const std::string& line = capture.lines.back();
            // The line was written at one of the microseconds between the two readings.
            bool found = false;
            int ymd = 0;
            // The exact microsecond is unknown, so each candidate between the two readings is
            // printed and compared. The search stops at the match, which leaves its date in ymd.
            // It is limited to 100 ms in case the thread was held up.
            for (uint64_t at = from; at <= to && at < from + 100000 && !found; ++at) {
                std::string head = printf_head(at, tid, names[level], code, &ymd);
                found = line.compare(0, head.size(), head) == 0;
            }
            ASSERT_TRUE(found) << line << " between " << from << " and " << to;
            // Lines with other codes have a position behind the message, so their full text is not
            // compared here.
            if (code == 0) {
                EXPECT_EQ(message_of(line, names[level], 0),
                          i % 2 == 0 ? "line " + std::to_string(i) + "\n" : std::string("constant text\n"));
            }
            expected_files[ymd] += line;
            int64_t ms = static_cast<int64_t>(to / 1000);
            before = before || ms < m.at_ms - 1;
            after = after || ms > m.at_ms + 3;
        }
        EXPECT_TRUE(before && after) << "lines on both sides of the moment";
    }
    // The shift applies to the whole process, so leaving it would move the clock for later tests.
    qor_wall_shift_set(0);
    log.set_capture(nullptr, nullptr);
    std::vector<std::string> files = log_files();
    // The moments touch seven dates. The files of 31 December 2024 and 1 January 2025 are each
    // visited more than once, as the clock steps back and then forward, and must be continued in
    // the order of writing.
    ASSERT_EQ(files.size(), expected_files.size());
    for (const auto& [ymd, text] : expected_files) {
        SCOPED_TRACE(ymd);
        EXPECT_EQ(read_file(prefix_ + "." + std::to_string(ymd)), text);
    }
}

// A text without conversions is copied as vsnprintf would print it, cut at the same place.
TEST_F(LogTest, TextWithoutConversionsPrintsAsTheFormattedOne) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_WARNING);
    // 983 characters lie right at the edge: with a five-digit thread id the head takes 38, so
    // head, text and newline make 1022 and fit. With seven digits they would be 1024 and lose one.
    // 2000 is cut in either case.
    for (const std::string& text : {std::string(), std::string("plain"), std::string(2000, 'm'),
                                    std::string(1023 - 40, 'n'), std::string("100%% sure %d")}) {
        SCOPED_TRACE(text.substr(0, 20));
        Capture capture;
        log.set_capture(&Capture::take, &capture);
        log_to(log, "c.cpp", 1, QB::LEVEL_INFO, 0, "%s", text.c_str());
        std::string plain = text;  // the constant form, passed as the format itself
        va_list none{};
        // A text with conversions cannot be the format without its arguments. It is printed with 5
        // and compared with the literal result, which shows that "%%" still becomes one percent
        // sign and the text is not copied raw.
        if (text.find('%') != std::string::npos) {
            log_to(log, "c.cpp", 1, QB::LEVEL_INFO, 0, "100%% sure %d", 5);
            plain = "100% sure 5";
        } else {
            log_text(log, text.c_str());
        }
        (void)none;
        // The Capture ends with this round while the log goes on to the next.
        log.set_capture(nullptr, nullptr);
        ASSERT_EQ(capture.lines.size(), 2u);
        if (text.find('%') == std::string::npos) {
            EXPECT_EQ(message_of(capture.lines[1], "INFO", 0), message_of(capture.lines[0], "INFO", 0));
        } else {
            EXPECT_EQ(message_of(capture.lines[1], "INFO", 0), plain + "\n");
        }
        EXPECT_LE(capture.lines[1].size(), 1023u);
    }
}

// Past the size limit, ERROR and FATAL lines are still written within 1 % of the limit, so the day's last
// failures stay; lines of other levels are not.
TEST_F(LogTest, ErrorsPassTheSizeLimitWithinTheirBudget) {
    for (int flush_ms : {0, 5}) {
        SCOPED_TRACE(flush_ms);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        QB::Log log;
        // DEBUG passes the threshold, so if those lines are absent later it is the size limit that
        // kept them out.
        log.Initialize(prefix_.c_str(), QB::LEVEL_DEBUG, QB::LEVEL_FATAL);
        log.set_flush_ms(flush_ms);
        const uint64_t limit = 1024 * 1024;
        log.set_max_file_size(limit);
        const std::string filler(200, 'f');
        // Each line has more than 200 bytes, so 6000 of them come to over 1200000 and are sure to
        // cross the limit of 1048576.
        for (int i = 0; i < 6000; ++i)
            log_to(log, "f.cpp", 1, QB::LEVEL_INFO, 0, "%s", filler.c_str());
        int errors = 0;
        for (int i = 0; i < 200; ++i) {
            // A DEBUG line before each failure checks that an open budget for severe lines does
            // not let others slip through between them.
            log_to(log, "f.cpp", 2, QB::LEVEL_DEBUG, 0, "debug %d", i);
            log_to(log, "f.cpp", 3, i % 2 == 0 ? QB::LEVEL_ERROR : QB::LEVEL_FATAL, 0, "failure %d %s", i,
                   filler.c_str());
            ++errors;
        }
        log.FlushLog();
        std::string text = only_file_text();
        std::vector<std::string> lines = split_lines(text);
        size_t notice = 0;
        while (notice < lines.size() &&
               lines[notice].find("Log file reached its size limit") == std::string::npos)
            ++notice;
        ASSERT_LT(notice, lines.size());
        size_t before_notice = 0;
        for (size_t i = 0; i < notice; ++i)
            before_notice += lines[i].size();
        EXPECT_LE(before_notice, limit);
        // A filler line is shorter than 300 bytes, so a larger gap would mean that the log stopped
        // before the limit was reached.
        EXPECT_GT(before_notice + 300, limit) << "the limit is filled with whole lines";
        EXPECT_EQ(
            message_of(lines[notice], "WARNING", 0),
            "Log file reached its size limit of 1048576 bytes: only ERROR and FATAL lines are written to "
            "it, up to 10485 bytes more, until the date changes.\n");
        // Behind the notice: the first failures, in order, within the budget, and nothing else.
        size_t past = 0;
        for (size_t i = notice + 1; i < lines.size(); ++i) {
            // The failures were logged as ERROR for even numbers and FATAL for odd ones. Counting
            // from the notice gives each line's number, so a gap or a swap shows at once.
            const char* level = (i - notice - 1) % 2 == 0 ? "ERROR" : "FATAL";
            EXPECT_EQ(message_of(lines[i], level, 0),
                      "failure " + std::to_string(i - notice - 1) + " " + filler + "\n");
            past += lines[i].size();
        }
        EXPECT_LE(past, limit / 100);
        EXPECT_GT(past + 300, limit / 100) << "the budget is used";
        // About 250 bytes a line and a budget of 10485 leave room for roughly 40 failures: more
        // than 30, and far fewer than the 200 logged.
        EXPECT_GT(lines.size() - notice - 1, 30u);
        EXPECT_LT(lines.size() - notice - 1, static_cast<size_t>(errors));
        EXPECT_EQ(text.find("][DEBUG]["), std::string::npos);
    }
}

namespace {

// Waits up to `ms` for `done`, checking every millisecond.
bool wait_for(const std::function<bool()>& done, int ms) {
    // The steady clock does not follow changes of the wall clock, so the wait keeps its length.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // One more check after the deadline, so that a condition met during the last sleep still
        // counts.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    // A multiset, because several threads may share a name and the tests count them.
    std::multiset<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // Each thread has a folder with its name in "comm", followed by a newline that is cut off
        // below. A thread that ends in the meantime may yield an empty name.
        std::string name = read_file(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.insert(name);
    }
    return names;
}

}  // namespace

// With a flush interval, INFO and less severe lines wait for the writer, a WARNING or more severe line
// is written at once behind them, FlushLog and a new date write what is gathered, and nothing changes
// place. The interval is clamped into its range.
TEST_F(LogTest, GatheredLinesKeepTheirOrderAcrossLevelsAndDates) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_TRACE, QB::LEVEL_FATAL);
    EXPECT_EQ(log.flush_ms(), 0);
    EXPECT_EQ(log.set_flush_ms(-5), 0);
    // set_flush_ms returns the interval now in force, which is how a caller learns that its value
    // was clamped.
    EXPECT_EQ(log.set_flush_ms(100000), QB::LOG_FLUSH_MS_MAX);
    const std::string day = prefix_ + ".20240131";
    const std::string next_day = prefix_ + ".20240201";
    log_to(log, "g.cpp", 1, QB::LEVEL_INFO, 0, "info 1");
    log_to(log, "g.cpp", 1, QB::LEVEL_DEBUG, 0, "debug 2");
    log_to(log, "g.cpp", 1, QB::LEVEL_TRACE, 0, "trace 3");
    EXPECT_EQ(log_files().size(), 0u) << "gathered lines wait for the writer";
    log_to(log, "g.cpp", 1, QB::LEVEL_WARNING, 0, "warning 4");
    log_to(log, "g.cpp", 1, QB::LEVEL_INFO, 0, "info 5");
    log_to(log, "g.cpp", 1, QB::LEVEL_ERROR, 0, "error 6");
    // No FlushLog before this: the ERROR line alone has brought everything in front of it to the
    // file, "info 5" included.
    std::vector<std::string> lines = split_lines(only_file_text());
    ASSERT_EQ(lines.size(), 6u);
    const char* expected[][2] = {{"INFO", "info 1\n"},       {"DEBUG", "debug 2\n"}, {"TRACE", "trace 3\n"},
                                 {"WARNING", "warning 4\n"}, {"INFO", "info 5\n"},   {"ERROR", "error 6\n"}};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(message_of(lines[i], expected[i][0], 0), expected[i][1]) << lines[i];
    fs::remove_all(dir_);
    fs::create_directory(dir_);

    // A new date writes the old date's lines to their file first.
    log.write_log(20240131, "info 1\n");
    log.write_log(20240131, "info 5\n");
    EXPECT_FALSE(fs::exists(day));
    log.write_log(20240201, "info 6\n");
    EXPECT_EQ(read_file(day), "info 1\ninfo 5\n");
    // The change of date writes the old day's lines, but the line that caused it is itself
    // gathered.
    EXPECT_FALSE(fs::exists(next_day));
    log.write_log(20240201, "error 7\n");  // write_log's own lines count as INFO lines
    EXPECT_FALSE(fs::exists(next_day));
    log.FlushLog();
    EXPECT_EQ(read_file(next_day), "info 6\nerror 7\n");

    // Back to 0: what is gathered is written, and later lines go out at once.
    log.write_log(20240201, "info 8\n");
    // Lowering the interval to 0 has to write what is waiting, as later lines go out directly and
    // would otherwise overtake it.
    EXPECT_EQ(log.set_flush_ms(0), 0);
    EXPECT_EQ(read_file(next_day), "info 6\nerror 7\ninfo 8\n");
    log.write_log(20240201, "info 9\n");
    EXPECT_EQ(read_file(next_day), "info 6\nerror 7\ninfo 8\ninfo 9\n");
}

// The writer thread ("api log" in /proc) writes the gathered lines once the interval has passed after the
// first of them, and at once when half the buffer is filled.
TEST_F(LogTest, WriterThreadWritesAfterTheIntervalOrAtHalfTheBuffer) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_FATAL);
    const std::string day = prefix_ + ".20240131";
    ASSERT_EQ(log.set_flush_ms(5), 5);
    // This also relies on the writers of logs from earlier tests having ended with them, since the
    // names cover the whole process.
    EXPECT_EQ(thread_names().count("api log"), 0u) << "the writer starts with the first gathered line";
    log.write_log(20240131, "first\n");
    EXPECT_TRUE(wait_for([] { return thread_names().count("api log") == 1; }, 5000));
    EXPECT_TRUE(wait_for([&] { return read_file(day) == "first\n"; }, 5000));

    // With the longest interval in force, lines that reach the file soon can have come there just
    // by filling the buffer.
    ASSERT_EQ(log.set_flush_ms(QB::LOG_FLUSH_MS_MAX), QB::LOG_FLUSH_MS_MAX);
    const std::string line(99, 'h');
    size_t bytes = 0;
    auto begin = std::chrono::steady_clock::now();
    // Stops with the line that reaches half the buffer, so the batch that wakes the writer
    // contains all of them.
    while (bytes < QB::LOG_BATCH_SIZE / 2) {
        log.write_log(20240131, (line + "\n").c_str());
        bytes += line.size() + 1;
    }
    // The 6 bytes are "first\n" from the start of the test.
    EXPECT_TRUE(wait_for([&] { return read_file(day).size() == 6 + bytes; }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(QB::LOG_FLUSH_MS_MAX))
        << "written before the interval passed";
}

// Before a fork the gathered lines are written (the fork handlers call lock_for_fork), so the parent's
// and the child's lines appear once each; the child's lines are written when it exits.
TEST_F(LogTest, GatheredLinesAppearOnceAcrossAForkAndAreWrittenAtExit) {
    QB::Log log;
    log.Initialize(prefix_.c_str(), QB::LEVEL_INFO, QB::LEVEL_FATAL);
    ASSERT_EQ(log.set_flush_ms(QB::LOG_FLUSH_MS_MAX), QB::LOG_FLUSH_MS_MAX);
    log.write_log(20240131, "before the fork\n");
    // Writes what is gathered and holds the log until unlock_after_fork. Without the write both
    // processes would own a copy of the waiting line, and it would appear twice.
    log.lock_for_fork();
    pid_t pid = fork();
    if (pid == 0) {
        log.unlock_after_fork(true);
        log.write_log(20240131, "child\n");
        // exit and not _exit, since the latter skips the static destructors. The `log` here is a
        // local whose own destructor does not run on exit, so it is those that must reach it.
        exit(0);  // the static destructors write what the child gathered
    }
    // Comes before the check of pid, so the log is released even if the fork failed and the test
    // ends on the next line.
    log.unlock_after_fork(false);
    ASSERT_GT(pid, 0);
    int status = -1;
    // Waiting for the child fixes the order in the file: its line is written by the time it has
    // exited, and the parent's follows.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    log.write_log(20240131, "parent\n");
    log.FlushLog();
    EXPECT_EQ(read_file(prefix_ + ".20240131"), "before the fork\nchild\nparent\n");
}
