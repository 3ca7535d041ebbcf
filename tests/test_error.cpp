// Last-error records and exceptions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "qbase_error.h"
#include "qbase_exception.h"

namespace QB = QOR::Base;

namespace {

// Runs fn on a fresh thread, so it starts without a record.
template <typename Fn>
void on_new_thread(Fn fn) {
    // The thread gets its own copy of fn, and the join keeps the caller waiting until it has run.
    // An ASSERT that fails inside fn returns from fn only, not from the test that called this
    // helper.
    std::thread t(fn);
    t.join();
}

}  // namespace

// Runs on a new thread because earlier tests in the same process may have left a record on the
// main one. A thread that never set an error still gets a non-null record, with a zero code and an
// empty message.
TEST(LastError, FreshThreadHasEmptyRecord) {
    on_new_thread([] {
        const QB::error_t* e = QB::get_last_error(false);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, 0);
        EXPECT_STREQ(e->msg, "");
        EXPECT_EQ(e->file, nullptr);
        EXPECT_EQ(e->line, 0);
        EXPECT_FALSE(e->is_set);
        EXPECT_FALSE(e->is_log);
    });
}

// The message is built as "[QOR:code]", then the formatted text, then "[OS:n]" and the system's
// description when errno is not zero. A null format simply leaves the middle part out.
TEST(LastError, TextIsCodeMessageAndPendingOsError) {
    struct Row {
        const char* name;
        int err;
        int32_t code;
        const char* fmt;  // formatted with the single argument 42 when it has a conversion
        std::string expected;
    };
    // The OS numbers are written out as 2 for ENOENT and 13 for EACCES, while the descriptions
    // come from strerror, so they follow the platform's wording.
    const Row rows[] = {
        {"null message, no errno", 0, 5, nullptr, "[QOR:5]"},
        {"message only", 0, 7, "create dir(%d) failed.", "[QOR:7]create dir(42) failed."},
        {"errno appended", ENOENT, 1, "x", std::string("[QOR:1]x[OS:2]") + strerror(ENOENT)},
        {"negative code", EACCES, -3, nullptr, std::string("[QOR:-3][OS:13]") + strerror(EACCES)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set right before the call, since set_last_error picks up whatever errno holds at that
        // moment.
        errno = row.err;
        if (row.fmt == nullptr) {
            QB::set_last_error("/some/dir/where.cpp", 12, row.code, nullptr);
        } else {
            // For the row whose format is "x", the extra 42 has no conversion to consume it and is
            // ignored.
            QB::set_last_error("/some/dir/where.cpp", 12, row.code, row.fmt, 42);
        }
        EXPECT_EQ(errno, row.err) << "errno must survive set_last_error";
        const QB::error_t* e = QB::get_last_error(false);
        EXPECT_EQ(e->code, row.code);
        EXPECT_EQ(std::string(e->msg), row.expected);
        EXPECT_STREQ(e->file, "where.cpp");
        EXPECT_EQ(e->line, 12);
        EXPECT_TRUE(e->is_set);
        EXPECT_TRUE(e->is_log);
    }
    // A leftover errno would add an "[OS:n]" part to the next message set on this thread.
    errno = 0;
}

TEST(LastError, LongTextIsCutToBuffer) {
    std::string long_text(2000, 'm');
    errno = ENOENT;
    QB::set_last_error(__FILE__, __LINE__, 9, "%s", long_text.c_str());
    errno = 0;
    const QB::error_t* e = QB::get_last_error(false);
    ASSERT_EQ(strlen(e->msg), static_cast<size_t>(QB::ERROR_MSG_SIZE - 1));
    EXPECT_EQ(std::string(e->msg, 7), "[QOR:9]");
    // This is the last character before the terminator. Finding 'm' there shows that the long text
    // took all the room and the pending ENOENT added nothing.
    EXPECT_EQ(e->msg[QB::ERROR_MSG_SIZE - 2], 'm');
}

TEST(LastError, OsDescriptionThatDoesNotFitIsLeftOut) {
    // "[QOR:1]" is 7 characters; leave room for "[OS:2]" (6) and part of the description only.
    const size_t room_for_number = 6 + 3;
    // The buffer holds ERROR_MSG_SIZE - 1 characters. After the 7 of the prefix and this text, 9
    // are free: "[OS:2]" takes 6 and the 3 left are too few for the description, which is dropped
    // whole instead of being cut.
    std::string text(QB::ERROR_MSG_SIZE - 1 - 7 - room_for_number, 'a');
    errno = ENOENT;
    QB::set_last_error(__FILE__, __LINE__, 1, "%s", text.c_str());
    errno = 0;
    std::string msg = QB::get_last_error(false)->msg;
    EXPECT_EQ(msg, "[QOR:1]" + text + "[OS:2]");
}

TEST(LastError, ResetClearsOnlyIsSet) {
    errno = 0;
    QB::set_last_error("a\\b\\c.cpp", 3, 6, "socket %s", "gone");
    // Passing true clears is_set in the record that is returned, but code, message, file and
    // is_log stay readable, also for the next call.
    const QB::error_t* e = QB::get_last_error(true);
    EXPECT_FALSE(e->is_set);
    EXPECT_EQ(e->code, 6);
    EXPECT_STREQ(e->msg, "[QOR:6]socket gone");
    EXPECT_STREQ(e->file, "c.cpp");
    const QB::error_t* again = QB::get_last_error(false);
    EXPECT_EQ(again->code, 6);
    EXPECT_STREQ(again->msg, "[QOR:6]socket gone");
    EXPECT_TRUE(again->is_log);
}

TEST(LastError, EachThreadHasItsOwnRecord) {
    const int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &ready, &failures] {
            ready.fetch_add(1);
            // Holds each thread until all eight have started, so that their rounds overlap and a
            // shared record would show up as a mismatch.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 200; ++round) {
                errno = 0;
                // The round doubles as the line number, so code, message and line together
                // identify which thread and which round wrote the record.
                QB::set_last_error(__FILE__, round, 100 + i, "thread %d round %d", i, round);
                const QB::error_t* e = QB::get_last_error(false);
                std::string want = "[QOR:" + std::to_string(100 + i) + "]thread " + std::to_string(i) +
                                   " round " + std::to_string(round);
                if (e->code != 100 + i || want != e->msg || e->line != round) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    // The threads use ready and failures by reference, so they must end before the total is read
    // and the locals go away.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// dup_os_error returns errno and leaves it unchanged. The size counts the terminator: size 10
// holds "[OS:2]" but not the description, size 4 cuts the number part to "[OS", and size 1 leaves
// just the terminator.
TEST(LastError, DupOsErrorCutsItsTextToTheBuffer) {
    struct Row {
        const char* name;
        int err;
        int size;
        std::string expected;
    };
    const Row rows[] = {
        {"no error", 0, 64, ""},
        {"whole", ENOENT, 64, std::string("[OS:2]") + strerror(ENOENT)},
        {"description does not fit", ENOENT, 10, "[OS:2]"},
        {"number cut", EACCES, 4, "[OS"},
        {"one byte", EACCES, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char buf[128];
        // The filler makes a missing terminator or a write at buf[size] visible. The buffer must
        // stay larger than the biggest size in the table, 64, for that index to be valid.
        memset(buf, 'z', sizeof(buf));
        errno = row.err;
        EXPECT_EQ(QB::dup_os_error(buf, row.size), row.err);
        EXPECT_EQ(errno, row.err);
        EXPECT_EQ(std::string(buf), row.expected);
        EXPECT_EQ(buf[row.size], 'z') << "wrote past size";
    }
    errno = 0;
}

// Both slash kinds count as separators, whichever comes last: "a/b\c" gives "c". A path ending in
// a separator and a null path both give an empty string.
TEST(LastError, GetFileNamePointsPastTheLastSeparator) {
    struct Row {
        const char* path;
        const char* expected;
    } rows[] = {
        {"a/b\\c", "c"}, {"plain.cpp", "plain.cpp"}, {"dir/", ""},
        {"dir\\", ""},   {"/x/y/z.cpp", "z.cpp"},    {"", ""},
        {nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path == nullptr ? "(null)" : row.path);
        EXPECT_STREQ(QB::get_file_name(row.path), row.expected);
    }
    const char* path = "one/two";
    // Compares addresses, not text: "one/" is 4 characters, so the result is path + 4 and is valid
    // only as long as the path itself.
    EXPECT_EQ(QB::get_file_name(path), path + 4) << "points into the path";
}

TEST(Exception, HoldsNothingByDefaultAndEveryFieldGiven) {
    QB::Exception empty;
    EXPECT_EQ(empty.error_code(), 0);
    EXPECT_STREQ(empty.error_message(), "");
    EXPECT_EQ(empty.line(), 0);

    const char* path = "src/session.cpp";
    QB::Exception e(13, "send failed", path, 77);
    EXPECT_EQ(e.error_code(), 13);
    EXPECT_STREQ(e.error_message(), "send failed");
    // Also an address comparison: without a backslash in it, the caller's own pointer comes back,
    // so the path has to outlive the exception.
    EXPECT_EQ(e.src_file(), path);
    EXPECT_EQ(e.line(), 77);
}

TEST(Exception, MessageIsKeptUpTo255Characters) {
    const size_t lengths[] = {0, 1, 255, 256, 1000};
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        std::string text(len, 'q');
        QB::Exception e(1, text.c_str(), __FILE__, __LINE__);
        EXPECT_EQ(std::string(e.error_message()), text.substr(0, 255));
    }
    // Null pointers are accepted for both texts and read back as empty strings.
    QB::Exception null_message(1, nullptr, nullptr, 0);
    EXPECT_STREQ(null_message.error_message(), "");
    EXPECT_STREQ(null_message.src_file(), "");
}

// Unlike get_file_name, a forward slash is not a separator here, so "a/b/c.cpp" comes back whole.
TEST(Exception, SrcFileSplitsAtBackslashOnly) {
    struct Row {
        const char* path;
        const char* expected;
    } rows[] = {
        {"a/b/c.cpp", "a/b/c.cpp"},
        {"a\\b", "b"},
        {"x\\y\\z.cpp", "z.cpp"},
        {"ends\\", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        QB::Exception e(1, "m", row.path, 1);
        EXPECT_STREQ(e.src_file(), row.expected);
    }
}

TEST(Exception, SettersCutTheTextAndSubclassesCatchAsException) {
    QB::Exception e;
    e.set_error_code(4);
    // The temporary string is gone after this statement, so the message read below has to be the
    // exception's own copy, cut to 255 characters.
    e.set_error_message(std::string(300, 'w').c_str());
    EXPECT_EQ(e.error_code(), 4);
    EXPECT_EQ(strlen(e.error_message()), 255u);
    e.SetError(8, "allocate %s fail.", "memory");
    EXPECT_EQ(e.error_code(), 8);
    EXPECT_STREQ(e.error_message(), "allocate memory fail.");
    e.SetError(9, "%s", std::string(400, 'x').c_str());
    EXPECT_EQ(strlen(e.error_message()), 255u);

    try {
        // Caught by reference to the base, which keeps the thrown object whole, so the
        // dynamic_cast can still find the SessionException.
        throw QB::SessionException(QB::BASE_ERROR_SESSION_IO, "recv failed", "s.cpp", 5);
    } catch (const QB::Exception& caught) {
        EXPECT_EQ(caught.error_code(), 13);
        EXPECT_STREQ(caught.error_message(), "recv failed");
        EXPECT_NE(dynamic_cast<const QB::SessionException*>(&caught), nullptr);
    }
    QB::MemException mem(2, "m", "f", 1);
    EXPECT_EQ(mem.error_code(), 2);
}
