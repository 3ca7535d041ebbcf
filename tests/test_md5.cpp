// MD5 against the RFC 1321 test suite, fed whole and in pieces; the salted digest text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qapi_encrypt_helper.h"
#include "qbase_md5.h"

namespace {

using QOR::Base::calc_md5;

// The input is measured with strlen, so a case cannot contain a NUL byte.
struct DigestCase {
    const char* input;
    const char* digest;
};

// RFC 1321, appendix A.5.
const DigestCase kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Writes the high four bits first, so the byte 0xd4 becomes "d4". The text can then be compared
// with the lower-case digests in the table.
std::string hex_of(const unsigned char digest[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

TEST(Md5, CalcMd5MatchesRfc1321Suite) {
    for (const auto& row : kRfc1321) {
        char output[40];
        // The digest takes 32 digits and a NUL, indices 0 to 32, so index 33 is the first byte
        // that must keep the filler.
        std::memset(output, 'x', sizeof(output));
        calc_md5(row.input, static_cast<int>(std::strlen(row.input)), output);
        EXPECT_STREQ(output, row.digest) << "input \"" << row.input << "\"";
        EXPECT_EQ(output[33], 'x') << "wrote past the 33 bytes for \"" << row.input << "\"";
    }
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest) {
    // Pieces of every size from 1 to 70 cross the 64-byte block boundary at every offset.
    const std::string input = kRfc1321[6].input;
    // The input is 80 bytes long, so piece size 1 makes 80 updates and size 70 makes two, of 70
    // and 10 bytes; substr shortens the last piece.
    for (size_t piece = 1; piece <= 70; ++piece) {
        QOR::Base::MD5_CTX context;
        QOR::Base::MD5Init(&context);
        for (size_t at = 0; at < input.size(); at += piece) {
            // Copied into a string of its own because MD5Update takes a pointer to non-const
            // bytes.
            std::string part = input.substr(at, piece);
            QOR::Base::MD5Update(&context, reinterpret_cast<unsigned char*>(&part[0]),
                                 static_cast<unsigned int>(part.size()));
        }
        unsigned char digest[16];
        QOR::Base::MD5Final(digest, &context);
        EXPECT_EQ(hex_of(digest), kRfc1321[6].digest) << "pieces of " << piece;
    }
}

TEST(Md5, MillionTimesAGivesTheKnownDigest) {
    // 1000 is no multiple of 64: each chunk leaves 40 bytes over, so the updates start at changing
    // offsets within a block while the total bit count grows to 8 million.
    std::string chunk(1000, 'a');
    QOR::Base::MD5_CTX context;
    QOR::Base::MD5Init(&context);
    for (int i = 0; i < 1000; ++i) {
        QOR::Base::MD5Update(&context, reinterpret_cast<unsigned char*>(&chunk[0]), 1000);
    }
    unsigned char digest[16];
    QOR::Base::MD5Final(digest, &context);
    EXPECT_EQ(hex_of(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, CountsOnlyTheGivenBytesAndAcceptsNothing) {
    char output[33];
    // Only the first three bytes may count, so the result is the digest of "abc" from the table.
    calc_md5("abcdef", 3, output);
    EXPECT_STREQ(output, "900150983cd24fb0d6963f7d28e17f72");
    // With length 0 the null pointer must not be read, and the digest is that of the empty input.
    calc_md5(nullptr, 0, output);
    EXPECT_STREQ(output, "d41d8cd98f00b204e9800998ecf8427e");
    // Bytes after a NUL are digested too: the length decides, not the terminator.
    const char with_nul[] = {'a', '\0', 'b'};
    calc_md5(with_nul, 3, output);
    // This is the digest of "a" alone, which would come out if the input were cut at the NUL.
    EXPECT_STRNE(output, "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(std::strlen(output), 32u);
}

// The input goes in only when it is shorter than bytes; the salt's decimal digits always follow.
// With "abc" and bytes 3 the length is not below the limit, so only "123" is digested, just as for
// a null input.
TEST(Md5, SaltedKeyDigestsInputFollowedBySaltDigits) {
    struct Row {
        const char* input;
        int bytes;
        uint64_t salt;
        const char* digest;
    } rows[] = {
        {"abc", 32, 123, "e99a18c428cb38d5f260853678922e03"},  // md5("abc123")
        {"abc", 3, 123, "202cb962ac59075b964b07152d234b70"},   // not shorter than bytes: md5("123")
        {nullptr, 32, 123, "202cb962ac59075b964b07152d234b70"},
        {"", 1, 0, "cfcd208495d565ef66e7dff9f98764da"},  // md5("0")
    };
    for (const auto& row : rows) {
        char output[33];
        EXPECT_TRUE(QOR::API::get_md5_key(row.input, row.bytes, output, row.salt));
        EXPECT_STREQ(output, row.digest) << (row.input ? row.input : "(null)") << " bytes " << row.bytes;
    }
    // The largest salt still fits behind an input that fills the work buffer.
    std::string long_input(200, 'q');
    char output[33];
    // UINT64_MAX has 20 decimal digits, the longest salt text there can be.
    EXPECT_TRUE(QOR::API::get_md5_key(long_input.c_str(), 500, output, UINT64_MAX));
    EXPECT_EQ(std::strlen(output), 32u);
    EXPECT_FALSE(QOR::API::get_md5_key("abc", 32, nullptr, 1));
}

}  // namespace
