// AES against FIPS-197 appendix C and SP 800-38A ECB; padding, errors, and the string helpers against the
// openssl command of this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qapi_encrypt_helper.h"
#include "qbase_aes.h"
#include "qbase_error.h"

namespace {

using QOR::Base::Aes;

// Takes two digits at a time, so "2b7e" gives the bytes 0x2b and 0x7e. The test `i + 1 <
// hex.size()` drops a single digit left at the end and makes empty text give empty bytes.
// std::stoi throws when a pair does not start with a number.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Inverse of unhex, in lower case like the vectors, so the results can be compared as text. The
// loop variable has to be unsigned: 0xC8 gives the indices 12 and 8, "c8", while a negative char
// would index in front of the table.
std::string tohex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 15];
    }
    return text;
}

// Tests read the code and then the text of one failure, so a read with `false` has to leave the
// record in place.
std::string last_error_text() {
    return QOR::Base::get_last_error(false)->msg;
}
int last_error_code() {
    return QOR::Base::get_last_error(false)->code;
}

// Key, plain and cipher are hex text. `bits` has to agree with the key's length, four bits a
// digit: 32 digits for 128, 48 for 192, 64 for 256.
struct BlockCase {
    const char* name;
    int bits;
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix C (one block) and SP 800-38A F.1.1, F.1.3, F.1.5 (four blocks, ECB).
const char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// The ciphertexts cover the plaintext blocks alone, without the padding block that Encrypt
// appends. The order matters: DecryptStrTakesHexTextInEitherCase takes entry 3 for its 128-bit
// key.
const BlockCase kVectors[] = {
    {"FIPS-197 C.1", 128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", 192, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3", 256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.1.1", 128, "2b7e151628aed2a6abf7158809cf4f3c", kSpPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"SP 800-38A F.1.3", 192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSpPlain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"SP 800-38A F.1.5", 256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSpPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
};

TEST(Aes, KnownAnswerVectorsEncryptAndDecryptBlockForBlock) {
    for (const auto& v : kVectors) {
        const std::string key = unhex(v.key);
        const std::string plain = unhex(v.plain);
        // The FIPS keys begin with a zero byte, so the key goes in as a pointer with a bit count
        // and cannot be treated as terminated text.
        Aes aes(key.data(), v.bits);
        // Each plaintext is whole blocks, and padding then adds a full block: 16 bytes become 32,
        // 64 become 80. Encrypt works in place, so the buffer needs that room from the start.
        std::vector<char> buf(plain.size() + 16);
        std::memcpy(buf.data(), plain.data(), plain.size());
        const int size = static_cast<int>(plain.size());
        ASSERT_EQ(aes.Encrypt(buf.data(), size, static_cast<int>(buf.size())), size + 16) << v.name;
        // Leaves out the last 16 bytes, which hold the encrypted padding.
        EXPECT_EQ(tohex(std::string(buf.data(), plain.size())), v.cipher) << v.name;
        // Takes the padded size and returns the size without padding; the plaintext is back at the
        // front of the same buffer.
        ASSERT_EQ(aes.Decrypt(buf.data(), size + 16), size) << v.name;
        EXPECT_EQ(tohex(std::string(buf.data(), plain.size())), v.plain) << v.name;
    }
}

TEST(Aes, PaddingAddsOneToSixteenBytesOfTheirCount) {
    // One text of 32 characters serves all three sizes: 16, 24 or 32 bytes of it are the key.
    const char key[] = "0123456789abcdef0123456789abcdef";
    for (int bits : {128, 192, 256}) {
        for (int len : {0, 1, 15, 16, 17, 31, 32, 33}) {
            Aes aes(key, bits);
            // Always rounds up to the next block, even from a whole one: 15 gives 16, 16 gives 32,
            // 33 gives 48. The buffer has exactly this size, so a capacity equal to the need must
            // be accepted.
            const int expected = (len / 16 + 1) * 16;
            std::vector<char> buf(static_cast<size_t>(expected), 0);
            for (int i = 0; i < len; ++i)
                buf[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
            // Encrypt overwrites its input, so the comparison after the round trip needs a copy.
            const std::vector<char> original = buf;
            ASSERT_EQ(aes.Encrypt(buf.data(), len, expected), expected)
                << bits << " bits, " << len << " bytes";
            ASSERT_EQ(aes.Decrypt(buf.data(), expected), len) << bits << " bits, " << len << " bytes";
            EXPECT_EQ(std::memcmp(buf.data(), original.data(), static_cast<size_t>(len)), 0) << len;
            // Decrypt leaves the padding in the buffer behind the returned length. With 17 bytes
            // of input, bytes 17 to 31 each hold 15; with 16, a whole block of 16s follows.
            for (int i = len; i < expected; ++i) {
                EXPECT_EQ(buf[static_cast<size_t>(i)], static_cast<char>(expected - len))
                    << "padding byte " << i;
            }
        }
    }
}

TEST(Aes, EmptyInputEncryptsToOneBlockOfSixteens) {
    const char key[] = "0123456789abcdef";
    Aes aes(key, 128);
    // Needs no initial value: with a length of 0, padding fills the whole block before it is
    // encrypted.
    char empty[16];
    ASSERT_EQ(aes.Encrypt(empty, 0, sizeof(empty)), 16);
    char sixteens[32];
    std::memset(sixteens, 16, 16);
    // In ECB equal blocks under one key encrypt alike, so the first block here must equal the
    // padded empty input. The second block is this call's own padding and is not compared.
    ASSERT_EQ(aes.Encrypt(sixteens, 16, sizeof(sixteens)), 32);
    EXPECT_EQ(std::memcmp(empty, sixteens, 16), 0);
    // Here 0 is a successful length; failures are negative.
    EXPECT_EQ(aes.Decrypt(empty, 16), 0);
}

TEST(Aes, BufferOneShortOfThePaddedSizeIsRefusedUntouched) {
    const char key[] = "0123456789abcdef";
    Aes aes(key, 128);
    char data[32];
    std::memset(data, 'd', sizeof(data));
    // 16 bytes pad to 32, one more than the 31 offered. The size has to be checked before any
    // padding is written, or the loop below would find changed bytes.
    EXPECT_EQ(aes.Encrypt(data, 16, 31), -2);
    for (char c : data)
        ASSERT_EQ(c, 'd');
    EXPECT_EQ(last_error_code(), 9);
    // The numbers are the size needed and the capacity given. The text is matched letter for
    // letter, so a change to the message has to be made here as well.
    EXPECT_NE(last_error_text().find("the encrypt buffer is too samll.(32:31)"), std::string::npos)
        << last_error_text();
    // The capacity would be ample; the negative length alone causes the refusal.
    EXPECT_EQ(aes.Encrypt(data, -1, 32), -2);
}

TEST(Aes, FailuresReturnTheirCodeAndRecordTheReason) {
    const char key[] = "0123456789abcdef0123456789abcdef";
    // 64 bits is no AES key size. Construction still succeeds but leaves the object without a key,
    // and each use then returns -1 until SetKey accepts one.
    Aes keyless(key, 64);
    char data[32] = {};
    struct Row {
        const char* name;
        int result;
        int expected;
        const char* text;
    };
    EXPECT_FALSE(keyless.SetKey(key, 64));
    // Both calls run while the array is filled, Encrypt first, so the error text read after the
    // loop is the one Decrypt left.
    Row rows[] = {
        {"encrypt without key", keyless.Encrypt(data, 4, 32), -1, "key must be specified."},
        {"decrypt without key", keyless.Decrypt(data, 16), -1, "key must be specified."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.result, row.expected) << row.name;
    }
    EXPECT_NE(last_error_text().find("key must be specified."), std::string::npos) << last_error_text();

    Aes aes(key, 256);
    EXPECT_EQ(aes.Decrypt(data, 15), -2);
    EXPECT_NE(last_error_text().find("the decrypt data must be Multiples of 16."), std::string::npos);
    // No block, no padding length: refused without touching memory around the pointer.
    std::unique_ptr<char[]> none(new char[1]);
    // The pointer is one past a one-byte allocation: it may be formed but not read. Size 0 is a
    // multiple of 16 and passes that test, so it needs a refusal of its own, before the last byte
    // is looked up as the padding length.
    EXPECT_EQ(aes.Decrypt(none.get() + 1, 0), -2);
    EXPECT_EQ(aes.Decrypt(nullptr, 16), -2);

    // A block whose plaintext ends in 0xC8: decrypting it alone leaves no valid padding length.
    char block[32];
    std::memset(block, 'p', 15);
    // As a signed char 0xC8 is 200 - 256 = -56, outside the valid padding lengths 1 to 16. This is
    // the number in the message expected below.
    block[15] = static_cast<char>(0xC8);
    // The result is two blocks, this text and its padding. Decrypting only the first cuts off the
    // real padding, so the text's last byte is taken for the length.
    ASSERT_EQ(aes.Encrypt(block, 16, sizeof(block)), 32);
    EXPECT_EQ(aes.Decrypt(block, 16), -3);
    EXPECT_EQ(last_error_code(), 9);
    EXPECT_NE(last_error_text().find("the padding size is not illegitimate(-56)."), std::string::npos)
        << last_error_text();

    // A key set later replaces the missing one.
    EXPECT_TRUE(keyless.SetKey(key, 192));
    // The object that failed above now works: 4 bytes pad to one block.
    EXPECT_EQ(keyless.Encrypt(data, 4, 32), 16);
}

TEST(Aes, DecryptStrTakesHexTextInEitherCase) {
    const std::string key = unhex(kVectors[3].key);
    Aes aes(key.data(), 128);
    // 29 characters and 3 bytes of padding make 32, which become 64 hex digits.
    char bytes[48] = "a text of some twenty-nine ch";
    const int size = aes.Encrypt(bytes, 29, sizeof(bytes));
    ASSERT_EQ(size, 32);
    std::string lower = tohex(std::string(bytes, 32));
    std::string upper = lower;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each text is a copy, because Decrypt_Str writes its result over the hex digits it reads.
    for (std::string text : {lower, upper}) {
        // The size passed is the 64 characters of hex; the size returned is the 29 bytes of
        // plaintext, which now start the same string.
        EXPECT_EQ(aes.Decrypt_Str(&text[0], static_cast<int>(text.size())), 29) << text;
        EXPECT_EQ(text.substr(0, 29), "a text of some twenty-nine ch");
    }
}

TEST(Aes, HexToBinMapsHexDigitsAndRefusesOthers) {
    // The refused characters include the direct neighbours of the accepted ranges: '/' and ':'
    // around the digits, 'g' and 'G' after the letters. This catches a range check that is off by
    // one.
    const struct {
        char c;
        int value;
    } rows[] = {{'0', 0},     {'9', 9},     {'a', 10},    {'f', 15},     {'A', 10},    {'F', 15},
                {'g', -1000}, {'G', -1000}, {' ', -1000}, {'\0', -1000}, {'/', -1000}, {':', -1000}};
    for (const auto& row : rows)
        EXPECT_EQ(QOR::Base::hex_to_bin(row.c), row.value) << "'" << row.c << "'";
}

// The base64 text that `openssl enc` of this machine writes for `plain` under `key`.
std::string openssl_encrypt(const std::string& cipher, const std::string& key, const std::string& plain) {
    // mkstemp replaces the six X in place, so the name must be a writable array and not a pointer
    // to a literal.
    char path[] = "/tmp/qor_aes_plain_XXXXXX";
    const int fd = mkstemp(path);
    // Failures come back as text. It contains a space, so it cannot equal a base64 result, and the
    // caller's comparison fails with the reason on show.
    if (fd < 0)
        return "mkstemp failed";
    if (!plain.empty() && write(fd, plain.data(), plain.size()) != static_cast<ssize_t>(plain.size())) {
        close(fd);
        return "write failed";
    }
    close(fd);
    // The plaintext goes through the file, so its spaces and exclamation marks need no shell
    // quoting. `-K` takes the raw key in hex, and `-A` puts the base64 on one line, the form
    // calc_encrypt writes. With stderr dropped, a failing command shows as empty output.
    const std::string command =
        "openssl enc -" + cipher + " -K " + tohex(key) + " -base64 -A -in " + path + " 2>/dev/null";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char chunk[256];
        size_t n;
        // fread does not terminate the chunk, so its count is passed on to append.
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
            out.append(chunk, n);
        pclose(pipe);
    }
    unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(AesStrings, CalcEncryptMatchesOpensslEcbWithPadding) {
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not installed";
    const struct {
        const char* cipher;
        const char* key;
    } keys[] = {{"aes-128-ecb", "0123456789abcdef"}, {"aes-256-ecb", "0123456789abcdef0123456789ABCDEF"}};
    // Lengths 0, 1, 15, 16, 17 and 64 lie on both sides of a block boundary and on a multiple of
    // it.
    const std::string texts[] = {"",
                                 "x",
                                 "fifteen chars!!",
                                 "sixteen chars!!!",
                                 "seventeen chars!!",
                                 "a longer text that spans several blocks of the cipher, 64 bytes."};
    for (const auto& k : keys) {
        const int key_bytes = static_cast<int>(std::strlen(k.key));
        for (const auto& text : texts) {
            char output[256];
            // With the filler in place, a missing terminator would add '#' characters to the
            // string compared below.
            std::memset(output, '#', sizeof(output));
            // Returns the bytes of ciphertext, not the characters written: 17 bytes of text give
            // 32, while the base64 has 44 characters.
            const int size = QOR::API::calc_encrypt(text.c_str(), static_cast<int>(text.size()), output,
                                                    sizeof(output), k.key, key_bytes);
            EXPECT_EQ(size, static_cast<int>(text.size() / 16 + 1) * 16) << k.cipher << " \"" << text << "\"";
            const std::string expected = openssl_encrypt(k.cipher, k.key, text);
            EXPECT_EQ(std::string(output), expected) << k.cipher << " \"" << text << "\"";

            // And back, also from openssl's text.
            char plain[256];
            const int back = QOR::API::calc_decrypt(expected.c_str(), plain, sizeof(plain), k.key, key_bytes);
            // Has to stop the test on failure: a negative result would become a huge length in the
            // next line.
            ASSERT_EQ(back, static_cast<int>(text.size())) << k.cipher << " \"" << text << "\"";
            EXPECT_EQ(std::string(plain, static_cast<size_t>(back)), text);
        }
    }
}

TEST(AesStrings, DecryptAcceptsTextBrokenByLineFeeds) {
    const char key[] = "0123456789abcdef";
    char text[128];
    ASSERT_EQ(QOR::API::calc_encrypt("line feeds inside base64", 24, text, sizeof(text), key, 16), 32);
    std::string broken(text);
    // The later position goes first, so the insertion at 8 does not shift it. Both are multiples
    // of four and fall between base64 groups.
    broken.insert(20, "\r\n");
    broken.insert(8, " ");
    char plain[64];
    ASSERT_EQ(QOR::API::calc_decrypt(broken.c_str(), plain, sizeof(plain), key, 16), 24);
    EXPECT_EQ(std::string(plain, 24), "line feeds inside base64");
}

TEST(AesStrings, FailuresLeaveOutputWithoutPlaintext) {
    const char key[] = "0123456789abcdef";
    char cipher_text[128];
    ASSERT_EQ(QOR::API::calc_encrypt("secret", 6, cipher_text, sizeof(cipher_text), key, 16), 16);
    const std::string good(cipher_text);

    // `untouched` marks the failures that must come before any write to the output; for the others
    // only the absence of plaintext is checked. "does not fit" offers 15 bytes: the 16 of
    // ciphertext count, not the 6 of plaintext. "not whole blocks" cuts the text to 12 characters,
    // which decode to 9 bytes. A tab is refused, unlike the space and line feeds of the test
    // above.
    struct Row {
        const char* name;
        std::string input;
        int out_bytes;
        int key_bytes;
        int expected;
        bool untouched;
    } rows[] = {
        {"not base64", good.substr(0, 10) + "\t" + good.substr(10), 64, 16, -4, true},
        {"foreign byte", "*" + good, 64, 16, -4, true},
        {"does not fit", good, 15, 16, -2, true},
        {"not whole blocks", good.substr(0, 12), 64, 16, -2, false},
        {"empty text", "", 64, 16, -2, false},
        {"wrong key size", good, 64, 10, -1, false},
    };
    for (const auto& row : rows) {
        char output[64];
        std::memset(output, 'Z', sizeof(output));
        EXPECT_EQ(QOR::API::calc_decrypt(row.input.c_str(), output, row.out_bytes, key, row.key_bytes),
                  row.expected)
            << row.name;
        // Takes all 64 bytes, so plaintext behind a zero byte would be found too.
        const std::string seen(output, sizeof(output));
        EXPECT_EQ(seen.find("secret"), std::string::npos) << row.name;
        if (row.untouched) {
            EXPECT_EQ(seen, std::string(sizeof(output), 'Z')) << row.name;
        }
    }

    char output[64];
    // A null argument gives 0, not a negative code.
    EXPECT_EQ(QOR::API::calc_decrypt(nullptr, output, 64, key, 16), 0);
    EXPECT_EQ(QOR::API::calc_decrypt(good.c_str(), nullptr, 64, key, 16), 0);
    EXPECT_EQ(QOR::API::calc_decrypt(good.c_str(), output, 64, nullptr, 16), 0);
    // Another key of the right size: padding check fails (for this key and text).
    EXPECT_EQ(QOR::API::calc_decrypt(good.c_str(), output, 64, "fedcba9876543210", 16), -3);
}

TEST(AesStrings, EncryptRefusesWhatDoesNotFitAndBadArguments) {
    const char key[] = "0123456789abcdef";
    char output[64];
    std::memset(output, 'Z', sizeof(output));
    // 16 bytes of ciphertext fit into 20, their 24 characters of text do not.
    EXPECT_EQ(QOR::API::calc_encrypt("secret", 6, output, 20, key, 16), -2);
    EXPECT_EQ(std::string(output, sizeof(output)), std::string(sizeof(output), 'Z'));
    // 16 bytes of ciphertext make 24 characters, and the terminator makes 25.
    EXPECT_NE(last_error_text().find("the encrypt buffer is too samll.(25:20)"), std::string::npos)
        << last_error_text();
    EXPECT_EQ(QOR::API::calc_encrypt("secret", 6, output, 15, key, 16), -2);
    EXPECT_EQ(QOR::API::calc_encrypt("secret", 6, output, 0, key, 16), -2);
    // The exact fit: 24 characters and the terminator. The return value is still the 16 bytes of
    // ciphertext.
    EXPECT_EQ(QOR::API::calc_encrypt("secret", 6, output, 25, key, 16), 16);
    EXPECT_EQ(std::strlen(output), 24u);
    EXPECT_EQ(QOR::API::calc_encrypt("secret", 6, output, 64, key, 8), -1);
    EXPECT_EQ(QOR::API::calc_encrypt(nullptr, 6, output, 64, key, 16), 0);
    EXPECT_EQ(QOR::API::calc_encrypt("secret", 6, nullptr, 64, key, 16), 0);
    EXPECT_EQ(QOR::API::calc_encrypt("secret", 6, output, 64, nullptr, 16), 0);
    // The capacity bounds what is written, not what is set aside: a huge one costs nothing.
    char plain[64];
    ASSERT_EQ(QOR::API::calc_encrypt("secret", 6, output, INT32_MAX, key, 16), 16);
    ASSERT_EQ(QOR::API::calc_decrypt(output, plain, INT32_MAX, key, 16), 6);
    EXPECT_EQ(std::string(plain, 6), "secret");
    // An input longer than the work buffer is never read past `out_bytes`.
    const std::string long_text(1000, 'L');
    // Only the first 10 characters count, whatever follows them: they pad to 16 bytes, whose text
    // fits the 64 offered.
    EXPECT_EQ(QOR::API::calc_encrypt(long_text.c_str(), 10, output, 64, key, 16), 16);
}

}  // namespace
