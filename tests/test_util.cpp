// Text utilities: hexadecimal conversions, the version file, string duplication, the option parser, the
// tokenizer, the monitor pack and the GB2312 converter.
#include "qbase_util.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace QB = QOR::Base;

namespace {

// The result is the number of bytes written, or -1 for refused text. Two digits make one byte, so
// "0aFf" with a length of 4 needs a buffer of 2: the first row fits exactly and the "buffer too
// small" row, with 1, is refused.
TEST(Asc2Hex, ConvertsPairsOrRefuses) {
    struct Row {
        const char* name;
        const char* text;
        int asclen;
        int buflen;
        int result;
        std::string bytes;
    };
    const Row rows[] = {
        {"mixed case", "0aFf", 4, 2, 2, std::string("\x0a\xff", 2)},
        {"all digits", "0123456789abcdefABCDEF", 22, 11, 11,
         std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef", 11)},
        {"empty", "", 0, 0, 0, ""},
        {"not hexadecimal", "0g", 2, 1, -1, ""},
        {"odd length", "0aF", 3, 4, -1, ""},
        {"buffer too small", "0aFf", 4, 1, -1, ""},
        {"negative length", "0a", -2, 4, -1, ""},
    };
    for (const Row& row : rows) {
        char buf[16];
        // The 0x55 fill makes a stray write visible: after 11 converted bytes, buf[11] must still
        // hold it.
        memset(buf, 0x55, sizeof buf);
        int result = QB::asc2hex(row.text, row.asclen, buf, row.buflen);
        EXPECT_EQ(result, row.result) << row.name;
        // Rows that expect 0 or -1 have no bytes to compare, and a length of -1 would turn into a
        // huge size in the std::string constructor.
        if (result > 0) {
            EXPECT_EQ(std::string(buf, result), row.bytes) << row.name;
            EXPECT_EQ(buf[result], 0x55) << row.name << ": no NUL is added";
        }
    }
}

// The pair "7f" is stored before "zz" is looked at, so -1 does not mean that the buffer is
// unchanged. A caller has to discard its content after a refusal.
TEST(Asc2Hex, KeepsBytesConvertedBeforeABadCharacter) {
    char buf[4] = {0, 0, 0, 0};
    EXPECT_EQ(QB::asc2hex("7fzz", 4, buf, 4), -1);
    EXPECT_EQ(buf[0], 0x7f);
}

// Unlike asc2hex, success is 0 and not a length. Two bytes take 2 * 2 + 1 = 5 characters, hence
// the refusal at 4 and the success at 5.
TEST(Hex2Asc, NeedsRoomForTwoDigitsPerByteAndTheNul) {
    const char bytes[] = {'\x0a', '\xff'};
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QB::hex2asc(bytes, 2, buf, 4), -1);
    EXPECT_EQ(buf[0], 'x') << "a refused conversion writes nothing";
    EXPECT_EQ(QB::hex2asc(bytes, 2, buf, 5), 0);
    EXPECT_STREQ(buf, "0aff");
    // No bytes still cost one character, the NUL.
    EXPECT_EQ(QB::hex2asc(bytes, 0, buf, 1), 0);
    EXPECT_STREQ(buf, "");
    // In 32-bit arithmetic 2 * INT_MAX + 1 wraps to -1, which would pass a plain comparison with
    // the buffer length. The refusal has to come before any copying, as both arrays are far
    // smaller than the lengths given here.
    EXPECT_EQ(QB::hex2asc(bytes, INT_MAX, buf, INT_MAX), -1) << "2 * len + 1 must not wrap";
}

TEST(Hex2Asc, RoundTripsEveryByteValue) {
    char bytes[256];
    // Values from 128 up are negative where char is signed, so this range also shows a digit
    // computed from a sign-extended byte.
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    // 256 bytes give 512 digits, plus the NUL. The last three bytes start at digit 2 * 253 = 506.
    char text[513];
    ASSERT_EQ(QB::hex2asc(bytes, 256, text, sizeof text), 0);
    EXPECT_EQ(std::string(text, 6), "000102");
    EXPECT_EQ(std::string(text + 506, 6), "fdfeff");
    char back[256];
    // The length passed is 512, without the NUL; 513 would be refused as odd.
    ASSERT_EQ(QB::asc2hex(text, 512, back, sizeof back), 256);
    EXPECT_EQ(memcmp(back, bytes, 256), 0);
}

// Runs the body in a folder two levels below a fresh temporary folder, where "../../VERSION" is the
// temporary folder's VERSION file; the working directory is restored afterwards.
class VersionFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qor_util_XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern must be a writable array, and it holds
        // the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/a/b");
        // The old folder must be saved before chdir. The working directory belongs to the whole
        // process, and get_base_version takes no path, so moving there is how a test chooses the
        // file it reads.
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        ASSERT_EQ(chdir((root_ + "/a/b").c_str()), 0);
    }
    // Leaves the temporary folder before deleting it, so that later tests do not run in a folder
    // that is gone.
    void TearDown() override {
        ASSERT_EQ(chdir(saved_), 0);
        std::filesystem::remove_all(root_);
    }
    // Binary mode keeps the file's size equal to content.size(), on which the exact-fit tests
    // depend.
    void Write(const std::string& content) {
        FILE* f = fopen((root_ + "/VERSION").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    std::string root_;
    char saved_[PATH_MAX];
};

TEST_F(VersionFile, CopiesTheWholeFileWhenItFits) {
    Write("1.1.18.17\n");
    char buf[11];
    memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(QB::get_base_version(buf, sizeof buf));  // 10 bytes and the NUL: exactly full
    EXPECT_STREQ(buf, "1.1.18.17\n");
}

TEST_F(VersionFile, RefusesAFileThatDoesNotFit) {
    Write("1.1.18.17\n");
    // One byte less than the file's 10 bytes and the NUL need.
    char buf[10];
    memset(buf, 'x', sizeof buf);
    EXPECT_FALSE(QB::get_base_version(buf, sizeof buf));
    EXPECT_EQ(buf[0], 'x') << "a refused read leaves the buffer alone";
}

TEST_F(VersionFile, EmptyFileGivesEmptyText) {
    Write("");
    // Starting from 'x' proves that the NUL is written by the call; one byte is enough for an
    // empty file.
    char buf[1] = {'x'};
    ASSERT_TRUE(QB::get_base_version(buf, sizeof buf));
    EXPECT_STREQ(buf, "");
}

TEST_F(VersionFile, MissingFileOrFolderIsRefused) {
    char buf[64];
    EXPECT_FALSE(QB::get_base_version(buf, sizeof buf)) << "no file";
    // The folder takes the very name that was missing a moment ago, so this step must follow the
    // check for a missing file. TearDown removes it with the rest.
    ASSERT_EQ(mkdir((root_ + "/VERSION").c_str(), 0700), 0);
    EXPECT_FALSE(QB::get_base_version(buf, sizeof buf)) << "a folder is not a version file";
    EXPECT_FALSE(QB::get_base_version(nullptr, 64));
}

TEST(AllocAndCopy, CopiesOrGivesNullForNull) {
    // A non-null start value shows that a null source really assigns null. Address 1 was never
    // allocated, so the call must overwrite the old pointer without freeing it.
    char* dest = reinterpret_cast<char*>(1);
    ASSERT_TRUE(QB::alloc_and_copy(dest, nullptr));
    EXPECT_EQ(dest, nullptr);
    const char source[] = "guest";
    ASSERT_TRUE(QB::alloc_and_copy(dest, source));
    ASSERT_NE(dest, nullptr);
    EXPECT_NE(dest, source);
    EXPECT_STREQ(dest, "guest");
    // The copy belongs to the caller and is released with delete[].
    delete[] dest;
}

// Parses argv with a fresh parser state and records every result as a compact text: the option
// character, "=optarg" for options that carry one, and the final optind.
std::string Parse(std::vector<std::string> args, const char* opts, std::string* err = nullptr) {
    // The pointers lead into the strings of args, which therefore must not change or move until
    // the parsing ends. Taking args by value gives getopt writable text of its own.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The parser's state is global; index 1 skips the program name and starts a new scan.
    QB::optind = 1;
    QB::opterr = err != nullptr ? 1 : 0;
    if (err != nullptr)
        testing::internal::CaptureStderr();
    std::string out;
    for (int c; (c = QB::getopt(static_cast<int>(args.size()), argv.data(), opts)) != -1;) {
        out += static_cast<char>(c);
        // This relies on getopt clearing optarg for an option without argument. Otherwise the "a"
        // that opens the "grouped" row would show the "x" left by the row before it.
        if (QB::optarg != nullptr && c != '?')
            out += "=" + std::string(QB::optarg);
        out += ' ';
        if (out.size() > 200)
            break;  // a parser that never ends fails here instead of hanging
    }
    if (err != nullptr)
        *err = testing::internal::GetCapturedStderr();
    return out + "end@" + std::to_string(QB::optind);
}

TEST(Getopt, ParsesOptionsArgumentsAndTheEnd) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* opts;
        std::string expected;
    };
    // The number after "end@" is the index of the first argument not consumed. In "separate", "--"
    // at index 4 is consumed, giving 5, while a lone "-" is an operand and stays at 1. Operands
    // are not moved behind options: "file" ends the scan although "-b" follows. An unknown letter
    // gives "?" and the scan goes on.
    const Row rows[] = {
        {"separate", {"prog", "-a", "-b", "x", "--", "y"}, "ab:", "a b=x end@5"},
        {"grouped", {"prog", "-ab", "x"}, "ab:", "a b=x end@3"},
        {"attached argument", {"prog", "-bvalue", "rest"}, "ab:", "b=value end@2"},
        {"group then attached", {"prog", "-abv"}, "ab:", "a b=v end@2"},
        {"first operand stops", {"prog", "-a", "file", "-b", "x"}, "ab:", "a end@2"},
        {"dash alone stops", {"prog", "-", "-a"}, "a", "end@1"},
        {"no arguments", {"prog"}, "a", "end@1"},
        {"unknown option", {"prog", "-az", "-a"}, "a", "a ? a end@3"},
        {"colon is never an option", {"prog", "-:"}, "a:", "? end@2"},
        {"missing argument", {"prog", "-b"}, "ab:", "? end@2"},
        {"repeated options", {"prog", "-aa", "-a"}, "a", "a a a end@3"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Parse(row.args, row.opts), row.expected) << row.name;
}

TEST(Getopt, WritesItsMessagesOnlyWhileOpterrIsSet) {
    std::string err;
    EXPECT_EQ(Parse({"prog", "-z"}, "a", &err), "? end@2");
    EXPECT_EQ(err, ": illegal option -- z\n");
    // Has to be read before the next Parse, which reuses the same globals.
    EXPECT_EQ(QB::optopt, 'z');
    EXPECT_EQ(Parse({"prog", "-b"}, "b:", &err), "? end@2");
    EXPECT_EQ(err, ": option requires an argument -- b\n");
    // Parse captures stderr only when it gets an err pointer, so the test captures it here; gtest
    // allows one capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Parse({"prog", "-z"}, "a"), "? end@2");  // opterr 0
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// getopt remembers its place inside a group between calls. After 'b' that place is at "c" of the
// first list, and setting optind to 1 must discard it, or the next call would return 'c' instead
// of 'd'. Parse cannot show this, since it runs each list to its end.
TEST(Getopt, RestartsCleanlyWhenOptindIsResetInsideAGroup) {
    std::string one = "-abc", two = "-d";
    char* first[] = {const_cast<char*>("prog"), &one[0], nullptr};
    char* second[] = {const_cast<char*>("prog"), &two[0], nullptr};
    QB::optind = 1;
    QB::opterr = 0;
    EXPECT_EQ(QB::getopt(2, first, "abcd"), 'a');
    EXPECT_EQ(QB::getopt(2, first, "abcd"), 'b');
    QB::optind = 1;  // abandon the first list in the middle of its group
    EXPECT_EQ(QB::getopt(2, second, "abcd"), 'd');
    EXPECT_EQ(QB::getopt(2, second, "abcd"), -1);
    EXPECT_EQ(QB::optind, 2);
}

TEST(GetFirstSubstr, YieldsTrimmedFieldsAndTheRest) {
    struct Row {
        const char* name;
        const char* src;
        const char* field;
        const char* rest;  // null: no separator found
    };
    // A null rest means that this was the last field, while "" means that a separator was found
    // and an empty field follows: compare "last field" with "separator last". Only spaces are
    // trimmed, and the rest keeps its own until it is parsed in turn.
    const Row rows[] = {
        {"trimmed field", "  alpha , beta", "alpha", " beta"},
        {"empty first field", ",x", "", "x"},
        {"empty text", "", "", nullptr},
        {"last field", "  last  ", "last", nullptr},
        {"spaces only", "   ", "", nullptr},
        {"tabs stay", "\ta\t,b", "\ta\t", "b"},
        {"separator last", "a,", "a", ""},
    };
    for (const Row& row : rows) {
        char field[64];
        memset(field, 'x', sizeof field);
        const char* rest = QB::get_first_substr(row.src, field, ',');
        EXPECT_STREQ(field, row.field) << row.name;
        if (row.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << row.name;
        } else {
            ASSERT_NE(rest, nullptr) << row.name;
            EXPECT_STREQ(rest, row.rest) << row.name;
            // Equal text alone would also accept a copy. For "  alpha , beta" the rest must be src
            // + 14 - 5, the character right after the comma.
            EXPECT_EQ(rest, row.src + strlen(row.src) - strlen(row.rest)) << row.name << ": points into src";
        }
    }
}

TEST(GetFirstSubstr, WalksAllFields) {
    std::vector<std::string> fields;
    char field[32];
    const char* p = "one, two ,three";
    // The last field arrives together with the null pointer, so it must be stored before the test
    // of p; a loop that checked first would lose "three".
    do {
        p = QB::get_first_substr(p, field, ',');
        fields.push_back(field);
    } while (p != nullptr);
    EXPECT_EQ(fields, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(MonitorPack, EncodesAndDecodesItems) {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(QB::encode_monitor_pack(buf, sizeof buf, 2, "alpha", "one", "beta", "x=y"), 0);
    // The literal is split because a hexadecimal escape takes every hex digit after it: "\x01beta"
    // in one piece would read "be" as part of the number. sizeof counts the final NUL, 20 bytes in
    // all.
    const char expected[] =
        "alpha=one\x01"
        "beta=x=y\x01";
    ASSERT_EQ(memcmp(buf, expected, sizeof expected), 0) << "text, the 0x01 bytes and the final NUL";

    QB::monitor_item_t items[4];
    int count = -1;
    // Decoding cuts the names and values apart inside buf, so the encoded bytes have to be
    // compared before this call, and buf must outlive the items. Only the first '=' of an item
    // separates, which keeps "x=y" whole.
    ASSERT_EQ(QB::decode_monitor_pack(buf, items, 4, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(items[0].name, "alpha");
    EXPECT_STREQ(items[0].value, "one");
    EXPECT_STREQ(items[1].name, "beta");
    EXPECT_STREQ(items[1].value, "x=y");
    EXPECT_EQ(items[0].name, buf) << "items point into the decoded buffer";
}

TEST(MonitorPack, EncodeNeedsRoomForTheFinalNul) {
    const int exact = 10 + 9;  // "alpha=one\x01" + "beta=x=y\x01", without the NUL
    char buf[32];
    memset(buf, 'x', sizeof buf);
    // 19 bytes hold both items but not the NUL. The second item is dropped as a whole, leaving a
    // shorter pack that is still terminated: 10 bytes and its NUL, the 11 compared next.
    EXPECT_EQ(QB::encode_monitor_pack(buf, exact, 2, "alpha", "one", "beta", "x=y"), -1);
    EXPECT_EQ(memcmp(buf, "alpha=one\x01", 11), 0) << "the first item stays, with its NUL";
    EXPECT_EQ(buf[exact], 'x') << "nothing is written past size";
    EXPECT_EQ(QB::encode_monitor_pack(buf, exact + 1, 2, "alpha", "one", "beta", "x=y"), 0);

    memset(buf, 'x', sizeof buf);
    // A count of zero or less succeeds without even writing a NUL, so the buffer is not a readable
    // pack afterwards.
    EXPECT_EQ(QB::encode_monitor_pack(buf, sizeof buf, 0), 0);
    EXPECT_EQ(QB::encode_monitor_pack(buf, sizeof buf, -3), 0);
    EXPECT_EQ(buf[0], 'x') << "no items: nothing written";
    // A null value is encoded like an empty one; the cast passes it as a typed character pointer.
    EXPECT_EQ(QB::encode_monitor_pack(buf, sizeof buf, 1, "empty", static_cast<const char*>(nullptr)), 0);
    EXPECT_STREQ(buf, "empty=\x01");
}

TEST(MonitorPack, DecodeRefusesMalformedPacks) {
    struct Row {
        const char* name;
        const char* text;
        int size;
        int result;
        int count;
    };
    // size is the room in items, not the length of the text. One item too many refuses the whole
    // pack instead of shortening it.
    const Row rows[] = {
        {"empty pack", "", 4, 0, 0},
        {"last item lacks 0x01",
         "a=1\x01"
         "b=2",
         4, -1, -1},
        {"item lacks =",
         "a=1\x01"
         "b\x01",
         4, -1, -1},
        {"too many items",
         "a=1\x01"
         "b=2\x01",
         1, -1, -1},
        {"exactly full",
         "a=1\x01"
         "b=2\x01",
         2, 0, 2},
        {"empty name and value", "=\x01", 1, 0, 1},
    };
    for (const Row& row : rows) {
        // A writable copy, as decoding changes the text it is given.
        std::string text = row.text;
        QB::monitor_item_t items[4];
        // Stays -1 in the refused rows: the count is set only on success, even when a valid item
        // came before the bad one.
        int count = -1;
        EXPECT_EQ(QB::decode_monitor_pack(&text[0], items, row.size, &count), row.result) << row.name;
        EXPECT_EQ(count, row.count) << row.name;
    }
}

TEST(Gb2312, ConvertsToUtf8) {
    char out[16];
    // Each two-byte character becomes three bytes in UTF-8 and ASCII stays as it is: 3 + 3 + 3 and
    // the NUL use 10 of the 16 bytes.
    ASSERT_EQ(QB::convert_from_gb2312_to_utf8(out, sizeof out, "\xd6\xd0\xce\xc4 ok"), 0);
    EXPECT_STREQ(out, "\xe4\xb8\xad\xe6\x96\x87 ok");
}

TEST(Gb2312, StopsEarlyOnBadInputOrLackOfRoom) {
    char out[16];
    memset(out, 'x', sizeof out);
    // The first character and the NUL fill the 4 bytes, so the second is left out whole rather
    // than cut. The result 1 marks a partial conversion whose text is still terminated and usable.
    EXPECT_EQ(QB::convert_from_gb2312_to_utf8(out, 4, "\xd6\xd0\xce\xc4"), 1) << "3 bytes of room";
    EXPECT_STREQ(out, "\xe4\xb8\xad") << "terminated behind the last whole character";
    EXPECT_EQ(QB::convert_from_gb2312_to_utf8(out, sizeof out, "a\xd6"), 1) << "incomplete sequence";
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(QB::convert_from_gb2312_to_utf8(out, sizeof out, "a\xff\xff"), 1) << "invalid sequence";
    EXPECT_STREQ(out, "a");
}

TEST(Gb2312, ConvertsAtMostTheFirst1000Bytes) {
    std::string ascii(1500, 'a');
    // With room for 2000 bytes the limit cannot come from the buffer, and the 'x' fill means that
    // the length of 1000 depends on a NUL written there. The return value is 0 although 500 bytes
    // were left out, so it does not reveal the cut.
    std::vector<char> out(2000, 'x');
    EXPECT_EQ(QB::convert_from_gb2312_to_utf8(out.data(), out.size(), ascii.c_str()), 0);
    EXPECT_EQ(strlen(out.data()), 1000u);
}

}  // namespace
