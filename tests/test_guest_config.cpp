// The configuration-line parser and the file reader of the guest API, on plain strings and small files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "qor_host_guest_config.h"

using namespace QOR::API;

namespace {

// Feeds single configuration lines, and one temporary file, to the parser and compares the
// resulting HostGuestConfig with expected values. apply_config_line changes one config in place,
// so lines applied in turn add up, and a line that sets nothing leaves the earlier value or
// default. Numeric settings turn unreadable text into a number, while the password, public key and
// upload folder carry a state of missing, valid or invalid. The helpers for trimming and value
// lookup are also tested directly, and the file reader comes last because its result rests on the
// same line rules.
const char* const kKeyHex = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";

// One run of lines through a single config, with the three numbers expected afterwards; an empty
// list gives the defaults 4, 15 and 1.
struct LinesCase {
    const char* name;
    std::vector<const char*> lines;
    int32_t log_level;
    uint32_t heart_beat;
    int32_t client_id;
};

// A key is found anywhere in the line, even behind a '#', but counts only with an equals sign
// after it. Without one the old value stays, whereas an equals sign followed by no digits stores
// 0. If a line holds several keys, LOG_LEVEL goes before HEART_BEAT whatever their positions:
// "HEART_BEAT=7 LOG_LEVEL=1" sets the level to 1 and leaves the heartbeat at 15. The heartbeat is
// unsigned, so -1 becomes 4294967295.
TEST(GuestConfig, NumericKeysFollowTheLineRules) {
    const LinesCase cases[] = {
        {"defaults without lines", {}, 4, 15, 1},
        {"three keys", {"LOG_LEVEL=5\n", "HEART_BEAT = 30\n", "CLIENT_ID=258\n"}, 5, 30, 258},
        {"later key wins", {"LOG_LEVEL=2\n", "LOG_LEVEL=3\n"}, 3, 15, 1},
        {"value without digits", {"HEART_BEAT=abc\n"}, 4, 0, 1},
        {"spaces only after equals", {"HEART_BEAT=   \n"}, 4, 0, 1},
        {"key without equals sign", {"LOG_LEVEL 5\n", "HEART_BEAT\n"}, 4, 15, 1},
        {"equals only before the key", {"A=1 LOG_LEVEL\n"}, 4, 15, 1},
        {"no comment syntax", {"#LOG_LEVEL=5\n"}, 5, 15, 1},
        {"key anywhere in the line", {"X=1 HEART_BEAT=20\n"}, 4, 20, 1},
        {"one key per line, by precedence", {"HEART_BEAT=7 LOG_LEVEL=1\n"}, 1, 15, 1},
        {"negative heartbeat wraps", {"HEART_BEAT=-1\n"}, 4, 4294967295u, 1},
        {"case-sensitive keys", {"log_level=1\n"}, 4, 15, 1},
        {"no line end", {"CLIENT_ID=9"}, 4, 15, 9},
        {"leading and trailing spaces", {"   LOG_LEVEL   =   1   \r\n"}, 1, 15, 1},
    };
    for (const auto& c : cases) {
        // A new config for each case keeps values from leaking between rows; within a row the
        // lines are applied in order, so LOG_LEVEL 2 followed by 3 ends as 3.
        HostGuestConfig config;
        for (const char* line : c.lines)
            apply_config_line(line, &config);
        EXPECT_EQ(config.log_level, c.log_level) << c.name;
        EXPECT_EQ(config.heart_beat, c.heart_beat) << c.name;
        EXPECT_EQ(config.client_id, c.client_id) << c.name;
    }
}

TEST(GuestConfig, HostSettingsAreReadOnlyFromTheirOwnLines) {
    struct Case {
        const char* name;
        const char* line;
        QOR_SETTING_STATE password_state;
        const char* password;
        QOR_SETTING_STATE key_state;
    };
    std::string key_line = std::string("HOST_PUBLIC_KEY = ") + kKeyHex + " \r\n";
    std::string short_key = std::string("HOST_PUBLIC_KEY=") + std::string(kKeyHex).substr(1) + "\n";
    std::string bad_digit = std::string("HOST_PUBLIC_KEY=") + std::string(kKeyHex).replace(10, 1, "g") + "\n";
    std::string pw31 = "HOST_PASSWORD=" + std::string(31, 'p') + "\n";
    std::string pw32 = "HOST_PASSWORD=" + std::string(32, 'p') + "\n";
    const Case cases[] = {
        {"plain password", "HOST_PASSWORD=abc\n", QOR_SETTING_VALID, "abc", QOR_SETTING_MISSING},
        {"spaces and CRLF removed", "HOST_PASSWORD =  a b c  \r\n", QOR_SETTING_VALID, "a b c",
         QOR_SETTING_MISSING},
        {"equals inside the value", "HOST_PASSWORD=a=b\n", QOR_SETTING_VALID, "a=b", QOR_SETTING_MISSING},
        {"31 characters", pw31.c_str(), QOR_SETTING_VALID, nullptr, QOR_SETTING_MISSING},
        {"32 characters", pw32.c_str(), QOR_SETTING_INVALID, nullptr, QOR_SETTING_MISSING},
        {"empty password", "HOST_PASSWORD=  \n", QOR_SETTING_INVALID, "", QOR_SETTING_MISSING},
        {"password holding a numeric key", "HOST_PASSWORD=LOG_LEVEL\n", QOR_SETTING_VALID, "LOG_LEVEL",
         QOR_SETTING_MISSING},
        {"password holding CLIENT_ID", "HOST_PASSWORD=xCLIENT_ID=9\n", QOR_SETTING_VALID, "xCLIENT_ID=9",
         QOR_SETTING_MISSING},
        {"password behind blanks and a tab", " \tHOST_PASSWORD\t= abc\n", QOR_SETTING_VALID, "abc",
         QOR_SETTING_MISSING},
        {"password key not at the line start", "X=1 HOST_PASSWORD=abc\n", QOR_SETTING_MISSING, "",
         QOR_SETTING_MISSING},
        {"password line naming the key in its value", "HOST_PASSWORD=HOST_PUBLIC_KEY=00\n", QOR_SETTING_VALID,
         "HOST_PUBLIC_KEY=00", QOR_SETTING_MISSING},
        {"password without equals", "HOST_PASSWORD abc\n", QOR_SETTING_MISSING, "", QOR_SETTING_MISSING},
        {"valid key", key_line.c_str(), QOR_SETTING_MISSING, "", QOR_SETTING_VALID},
        {"63 digits", short_key.c_str(), QOR_SETTING_MISSING, "", QOR_SETTING_INVALID},
        {"non-hex digit", bad_digit.c_str(), QOR_SETTING_MISSING, "", QOR_SETTING_INVALID},
    };
    for (const auto& c : cases) {
        HostGuestConfig config;
        apply_config_line(c.line, &config);
        EXPECT_EQ(config.password_state, c.password_state) << c.name;
        if (c.password != nullptr) {
            EXPECT_STREQ(config.password, c.password) << c.name;
        }
        EXPECT_EQ(config.public_key_state, c.key_state) << c.name;
    }
}

TEST(GuestConfig, UploadFolderIsReadLikeThePassword) {
    struct Case {
        const char* line;
        QOR_SETTING_STATE state;
        const char* folder;
    };
    const Case cases[] = {
        {"UPLOAD_DIR=/srv/uploads\n", QOR_SETTING_VALID, "/srv/uploads"},
        {"UPLOAD_DIR =  in box  \r\n", QOR_SETTING_VALID, "in box"},
        {"UPLOAD_DIR=  \n", QOR_SETTING_INVALID, ""},
        {"UPLOAD_DIR /srv\n", QOR_SETTING_MISSING, ""},
        {"UPLOAD_DIR=HEART_BEAT\n", QOR_SETTING_VALID, "HEART_BEAT"},
        {"UPLOAD_DIR=/srv/LOG_LEVEL/up\n", QOR_SETTING_VALID, "/srv/LOG_LEVEL/up"},
        {"# UPLOAD_DIR=/srv\n", QOR_SETTING_MISSING, ""},
    };
    for (const auto& c : cases) {
        HostGuestConfig config;
        apply_config_line(c.line, &config);
        EXPECT_EQ(config.upload_dir_state, c.state) << c.line;
        EXPECT_STREQ(config.upload_dir, c.folder) << c.line;
    }
}

TEST(GuestConfig, SendQueueSizeIsReadFromItsOwnLine) {
    struct Case {
        const char* line;
        int64_t kb;
    };
    const Case cases[] = {
        {"SEND_QUEUE_KB=4096\n", 4096},     {"SEND_QUEUE_KB = 64 \r\n", 64}, {"SEND_QUEUE_KB=0\n", 0},
        {"SEND_QUEUE_KB=-5\n", -5},         {"SEND_QUEUE_KB=abc\n", 0},      {"SEND_QUEUE_KB 4096\n", 0},
        {"SEND_QUEUE_KB=LOG_LEVEL=3\n", 0},  // no digits in the value
        {"SEND_QUEUE_KBX=64\n", 0},          // another name
    };
    for (const auto& c : cases) {
        HostGuestConfig config;
        apply_config_line(c.line, &config);
        EXPECT_EQ(config.send_queue_kb, c.kb) << c.line;
    }
    HostGuestConfig absent;
    EXPECT_EQ(absent.send_queue_kb, 0);
}

TEST(GuestConfig, AnAddedKeyLineNeverSetsAProtocolKey) {
    struct Case {
        const char* line;
        int32_t log_level;
        int32_t client_id;
        QOR_SETTING_STATE upload_state;
    };
    const Case cases[] = {
        {"UPLOAD_DIR=/srv/LOG_LEVEL=1/up\n", 4, 1, QOR_SETTING_VALID},
        {"HOST_PASSWORD=CLIENT_ID=7\n", 4, 1, QOR_SETTING_MISSING},
        {"A=1 UPLOAD_DIR=/srv LOG_LEVEL=2\n", 2, 1,
         QOR_SETTING_MISSING},  // not at the start: a LOG_LEVEL line
        {"CLIENT_ID=5 UPLOAD_DIR=/srv\n", 4, 5, QOR_SETTING_MISSING},
    };
    for (const auto& c : cases) {
        HostGuestConfig config;
        apply_config_line(c.line, &config);
        EXPECT_EQ(config.log_level, c.log_level) << c.line;
        EXPECT_EQ(config.client_id, c.client_id) << c.line;
        EXPECT_EQ(config.upload_dir_state, c.upload_state) << c.line;
    }
}

TEST(GuestConfig, LaterSettingsAreReadAsWritten) {
    struct Case {
        const char* line;
        int64_t HostGuestConfig::*field;
        int64_t value;
    };
    const Case cases[] = {
        {"LOG_FLUSH_MS=5\n", &HostGuestConfig::log_flush_ms, 5},
        {"AUTO_RECONNECT = 1\r\n", &HostGuestConfig::auto_reconnect, 1},
        {"RECONNECT_MIN_MS=20\n", &HostGuestConfig::reconnect_min_ms, 20},
        {"RECONNECT_MAX_MS=-3\n", &HostGuestConfig::reconnect_max_ms, -3},
        {"CONNECT_TIMEOUT_MS=abc\n", &HostGuestConfig::connect_timeout_ms, 0},
        {"ANSWER_TIMEOUT_MS=250\n", &HostGuestConfig::answer_timeout_ms, 250},
        {"SEND_STALL_MS=99999999999\n", &HostGuestConfig::send_stall_ms, 99999999999},
    };
    for (const auto& c : cases) {
        HostGuestConfig config;
        apply_config_line(c.line, &config);
        EXPECT_EQ(config.*c.field, c.value) << c.line;
    }
    HostGuestConfig defaults;
    EXPECT_EQ(defaults.reconnect_min_ms, 500);
    EXPECT_EQ(defaults.reconnect_max_ms, 30000);
    EXPECT_EQ(defaults.connect_timeout_ms, 10000);
    EXPECT_EQ(defaults.answer_timeout_ms, 5000);
    EXPECT_EQ(defaults.send_stall_ms, 1000);

    const struct {
        const char* line;
        QOR_SEND_QUEUE_FULL_MODE mode;
    } modes[] = {{"SEND_QUEUE_FULL=wait\n", QOR_SEND_QUEUE_FULL_WAIT},
                 {"SEND_QUEUE_FULL = drop \n", QOR_SEND_QUEUE_FULL_DROP},
                 {"SEND_QUEUE_FULL=block\n", QOR_SEND_QUEUE_FULL_INVALID}};
    for (const auto& m : modes) {
        HostGuestConfig config;
        apply_config_line(m.line, &config);
        EXPECT_EQ(config.send_queue_full, m.mode) << m.line;
    }

    const struct {
        const char* line;
        QOR_SETTING_STATE state;
    } dirs[] = {{"LOG_DIR=/var/log/app\n", QOR_SETTING_VALID},
                {"LOG_DIR=var/log\n", QOR_SETTING_INVALID},
                {"LOG_DIR=\n", QOR_SETTING_INVALID}};
    for (const auto& d : dirs) {
        HostGuestConfig config;
        apply_config_line(d.line, &config);
        EXPECT_EQ(config.log_dir_state, d.state) << d.line;
    }
}

// Byte i comes from hex characters 2i and 2i + 1, high digit first. Bytes 15 and 16 meet where the
// text changes from "ff" to "FF", so both letter cases must give 0xff.
TEST(GuestConfig, PublicKeyBytesComeFromTheHexText) {
    HostGuestConfig config;
    apply_config_line((std::string("HOST_PUBLIC_KEY=") + kKeyHex + "\n").c_str(), &config);
    // The test stops here on a refused key, since the byte checks below would then say nothing
    // about the conversion.
    ASSERT_EQ(config.public_key_state, QOR_SETTING_VALID);
    EXPECT_EQ(config.public_key[0], 0x00);
    EXPECT_EQ(config.public_key[1], 0x11);
    EXPECT_EQ(config.public_key[15], 0xff);
    EXPECT_EQ(config.public_key[16], 0xff);
    EXPECT_EQ(config.public_key[31], 0x00);
}

TEST(GuestConfig, TrimAndValueHelpers) {
    char out[64];
    EXPECT_EQ(trim_space(nullptr, out), -1);
    EXPECT_EQ(trim_space("x", nullptr), -1);
    // Only the space character is trimmed: a tab or newline at either end stays and also protects
    // what lies inside it.
    const std::pair<const char*, const char*> trims[] = {
        {"  a b  ", "a b"}, {"", ""}, {"    ", ""}, {"\ta\n", "\ta\n"}, {"x", "x"}};
    for (const auto& t : trims) {
        ASSERT_EQ(trim_space(t.first, out), 0);
        EXPECT_STREQ(out, t.second) << "[" << t.first << "]";
    }
    char value[QOR_CONFIG_LINE_SIZE];
    // The marker text shows that a failed lookup leaves the caller's buffer untouched.
    strcpy(value, "unchanged");
    EXPECT_FALSE(get_config_value("HEART_BEAT=1", "LOG_LEVEL", value));
    EXPECT_STREQ(value, "unchanged");
    EXPECT_TRUE(get_config_value("LOG_LEVEL = 3\n", "LOG_LEVEL", value));
    EXPECT_STREQ(value, "3\n");  // the line end stays; the decimal conversion ignores it
}

TEST(GuestConfig, FileReaderSplitsLongLinesAndKeepsDefaultsWithoutFile) {
    HostGuestConfig config;
    EXPECT_FALSE(read_config_file("/nonexistent-folder/config.ini", &config));
    // A failed open must leave the config usable with its defaults, here the heartbeat of 15.
    EXPECT_EQ(config.heart_beat, 15u);

    // This has to be a writable array, because mkstemp replaces the X characters with the name it
    // creates.
    char path[] = "/tmp/qor_guest_config_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w");
    // 1030 characters: the reader takes the first 1023 as one line and the rest as the next one.
    std::string long_line = std::string(1023, 'x') + "LOG_LEVEL=2\n";
    fputs(long_line.c_str(), file);
    fputs("HEART_BEAT=3\nCLIENT_ID=4\n", file);
    // fclose flushes the buffered text and closes the descriptor as well; the reader opens the
    // file by path, so without this step it could find the file empty.
    fclose(file);
    ASSERT_TRUE(read_config_file(path, &config));
    unlink(path);
    // A level of 2 instead of the default 4 proves that the text behind the first 1023 characters
    // was parsed and not dropped. The two values below show that the ordinary lines after it are
    // still read.
    EXPECT_EQ(config.log_level, 2);
    EXPECT_EQ(config.heart_beat, 3u);
    EXPECT_EQ(config.client_id, 4);
}

}  // namespace
