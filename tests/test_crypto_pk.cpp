// Sealing the login password for the host server, checked by opening with libsodium itself; the key
// store and its key files; the host key setting.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qapi_encrypt_helper.h"
#include "qbase_crypto_pk.h"

namespace {

// Each object holds a new random pair. sodium_init() returns 1 when the library is already
// initialised, so building a second pair in the same process passes, and only a negative result
// aborts.
struct KeyPair {
    unsigned char pk[crypto_box_PUBLICKEYBYTES];
    unsigned char sk[crypto_box_SECRETKEYBYTES];
    KeyPair() {
        if (sodium_init() < 0)
            std::abort();
        crypto_box_keypair(pk, sk);
    }
};

std::string hex_of(const unsigned char* bytes, size_t n, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    // The high half of a byte comes first, so 0x3a gives "3a".
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Opens a box with libsodium directly; "" when it does not open.
std::string open_box(const char* box, size_t n, const KeyPair& keys) {
    // A box that opens to no bytes would also give "", but the tests here seal at least a
    // terminating NUL, so for them "" can only mean failure.
    if (n < crypto_box_SEALBYTES)
        return "";
    // The spare byte keeps the vector non-empty when n is exactly 48, so data() still points to
    // real storage.
    std::vector<unsigned char> plain(n - crypto_box_SEALBYTES + 1);
    if (crypto_box_seal_open(plain.data(), reinterpret_cast<const unsigned char*>(box), n, keys.pk,
                             keys.sk) != 0) {
        return "";
    }
    return std::string(reinterpret_cast<char*>(plain.data()), n - crypto_box_SEALBYTES);
}

class Sealing : public ::testing::Test {
  protected:
    // keys_ is built with the fixture object, before SetUp runs, so each test seals for a pair of
    // its own.
    void SetUp() override { ASSERT_TRUE(QOR::API::set_host_public_key(keys_.pk)); }
    // The installed host key and the key store outlive the fixture object; without this clean-up
    // the next test would start with keys whose pair is gone.
    void TearDown() override {
        QOR::API::clear_host_public_key();
        reset_crypto_pk_keys();
    }
    KeyPair keys_;
};

TEST_F(Sealing, PasswordOpensWithTheMatchingSecretKey) {
    // As the login string seals it: the password with its NUL, into a 128-byte buffer, then base64.
    const struct {
        std::string password;
        // Password length plus 1 for the NUL plus 48 for the box: 31 + 1 + 48 = 80.
        int sealed;
        // Base64 turns each started group of 3 bytes into 4 characters: 80 bytes make 27 groups
        // and 108 characters, 49 bytes make 17 groups and 68.
        size_t text;
    } rows[] = {{std::string(31, 'p'), 80, 108}, {"abcd", 53, 72}, {"", 49, 68}};
    for (const auto& row : rows) {
        std::string input = row.password;
        input.push_back('\0');
        char sealed[128] = {};
        ASSERT_EQ(
            QOR::API::sodium_encode(&input[0], static_cast<unsigned>(input.size()), sealed, sizeof(sealed)),
            row.sealed)
            << "password of " << row.password.size();
        EXPECT_EQ(open_box(sealed, static_cast<size_t>(row.sealed), keys_), input);

        // Twice the box size exceeds the base64 length, and the zero fill guarantees strlen() a
        // terminator.
        std::vector<char> text(2 * static_cast<size_t>(row.sealed), '\0');
        QOR::Base::base64_encode(reinterpret_cast<unsigned char*>(sealed), text.data(), row.sealed);
        EXPECT_EQ(std::strlen(text.data()), row.text) << "password of " << row.password.size();
    }
    // 53 sealed bytes end in a single "=".
    std::string four = "abcd";
    char sealed[128];
    // 53 bytes are 17 full groups and 2 bytes over, so the 18th group has three data characters,
    // ending at index 70, and one pad at index 71.
    ASSERT_EQ(QOR::API::sodium_encode(&four[0], 5, sealed, sizeof(sealed)), 53);
    char text[128];
    QOR::Base::base64_encode(reinterpret_cast<unsigned char*>(sealed), text, 53);
    EXPECT_NE(text[70], '=');
    EXPECT_EQ(text[71], '=');
}

TEST_F(Sealing, OutputMustHoldTheWholeBox) {
    char input[32] = "0123456789012345678901234567890";
    char out[128];
    // The fill makes a write beyond the box visible: after an 80-byte seal, out[80] must still be
    // 'u'.
    std::memset(out, 'u', sizeof(out));
    // The 32 input bytes need 80 bytes of output, so 79 is refused and exactly 80 is enough.
    EXPECT_EQ(QOR::API::sodium_encode(input, 32, out, 32 + 47), 0);
    EXPECT_EQ(QOR::API::sodium_encode(input, 32, out, 32 + 48), 80);
    EXPECT_EQ(out[80], 'u');
    // In 32-bit arithmetic 0xffffffff + 48 wraps to 47, which would seem to fit any buffer; the
    // call must refuse the length before touching the input.
    EXPECT_EQ(QOR::API::sodium_encode(input, 0xffffffffu, out, 0xffffffffu), 0);
}

TEST_F(Sealing, SealingTwiceGivesDifferentBoxesOfTheSameLength) {
    char input[] = "same password";
    char first[128], second[128];
    ASSERT_EQ(QOR::API::sodium_encode(input, sizeof(input), first, sizeof(first)), 62);
    ASSERT_EQ(QOR::API::sodium_encode(input, sizeof(input), second, sizeof(second)), 62);
    // Every seal makes a one-time key pair and puts its public half at the front of the box, so
    // equal inputs give different bytes. The length stays 14 + 48 = 62.
    EXPECT_NE(std::memcmp(first, second, 62), 0);
    EXPECT_EQ(open_box(first, 62, keys_), std::string(input, sizeof(input)));
    EXPECT_EQ(open_box(second, 62, keys_), std::string(input, sizeof(input)));
}

TEST_F(Sealing, NoHostKeyMeansNoSeal) {
    QOR::API::clear_host_public_key();
    EXPECT_FALSE(QOR::API::host_public_key_ready());
    char input[] = "pw";
    char out[128];
    EXPECT_EQ(QOR::API::sodium_encode(input, sizeof(input), out, sizeof(out)), 0);

    const unsigned char zero[32] = {};
    EXPECT_FALSE(QOR::API::set_host_public_key(zero));
    EXPECT_FALSE(QOR::API::set_host_public_key(nullptr));
    // A refused key must not leave the setting looking ready.
    EXPECT_FALSE(QOR::API::host_public_key_ready());
    EXPECT_EQ(QOR::API::sodium_encode(input, sizeof(input), out, sizeof(out)), 0);
}

TEST_F(Sealing, HostKeyFromHexadecimalText) {
    const std::string lower = hex_of(keys_.pk, 32);
    const std::string upper = hex_of(keys_.pk, 32, true);
    // Spaces and line ends around the text are accepted, but not inside it. The "g0" and "0x" rows
    // are still 64 characters long, so they test the digit check and not the length check.
    const struct {
        std::string text;
        bool accepted;
    } rows[] = {
        {lower, true},
        {upper, true},
        {"  " + lower + " \r\n", true},
        {lower.substr(0, 63), false},
        {lower + "0", false},
        {lower.substr(0, 62) + "g0", false},
        {lower.substr(0, 32) + " " + lower.substr(32), false},
        {"0x" + lower.substr(2), false},
        {"", false},
        {std::string(64, '0'), false},  // no usable key
    };
    for (const auto& row : rows) {
        // Without this, the key of an earlier accepted row would make a refused row look ready.
        QOR::API::clear_host_public_key();
        EXPECT_EQ(QOR::API::set_host_public_key_hex(row.text.c_str()), row.accepted)
            << "\"" << row.text << "\"";
        EXPECT_EQ(QOR::API::host_public_key_ready(), row.accepted) << "\"" << row.text << "\"";
        if (!row.accepted)
            continue;
        char input[] = "by hex";
        char out[128];
        ASSERT_EQ(QOR::API::sodium_encode(input, sizeof(input), out, sizeof(out)), 55);
        EXPECT_EQ(open_box(out, 55, keys_), std::string(input, sizeof(input))) << row.text;
    }
    EXPECT_FALSE(QOR::API::set_host_public_key_hex(nullptr));
    // A refused text keeps the key installed before.
    ASSERT_TRUE(QOR::API::set_host_public_key_hex(lower.c_str()));
    EXPECT_FALSE(QOR::API::set_host_public_key_hex("nonsense"));
    EXPECT_TRUE(QOR::API::host_public_key_ready());
}

TEST_F(Sealing, ConcurrentSealsAllOpen) {
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so the counts
    // need no lock.
    std::vector<int> opened(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &opened] {
            for (int i = 0; i < 50; ++i) {
                // Thread 0 installs the same key again and again, so a seal must open with keys_
                // whichever moment it falls in; a half-written key would show as a missing count.
                if (t == 0)
                    QOR::API::set_host_public_key(keys_.pk);  // re-installing races with seals
                char input[16];
                std::snprintf(input, sizeof(input), "pw-%d-%d", t, i);
                char out[128];
                const int n = QOR::API::sodium_encode(input, sizeof(input), out, sizeof(out));
                // All 16 input bytes are sealed, hence 16 + 48 = 64. Successes are only counted
                // here and judged after the join.
                if (n == 64 && open_box(out, 64, keys_) == std::string(input, sizeof(input)))
                    ++opened[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(opened[t], 50) << "thread " << t;
}

// A folder of its own for key files; the process works inside it while the test runs, because the
// opener reads its private key from a fixed relative path.
class KeyFiles : public Sealing {
  protected:
    void SetUp() override {
        Sealing::SetUp();
        // mkdtemp() replaces the X characters in place, so the template must be a writable array.
        char dir[] = "/tmp/qor_keys_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // cwd_ is empty when SetUp stopped before recording it. The process has to leave the
        // folder before it is removed, or later tests would run in a deleted directory.
        if (!cwd_.empty()) {
            EXPECT_EQ(chdir(cwd_.c_str()), 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        Sealing::TearDown();
    }
    // The name may include a subfolder, which must already exist. Returns the full path, or ""
    // when the file cannot be opened.
    std::string write_file(const std::string& name, const void* bytes, size_t n) {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return "";
        std::fwrite(bytes, 1, n, f);
        std::fclose(f);
        return path;
    }
    std::string dir_;
    std::string cwd_;
};

TEST_F(KeyFiles, StoreSealsAndOpensWithKeysFromFiles) {
    reset_crypto_pk_keys();
    char plain[] = "store round trip";
    // crypto_pk_encrypt() is given no output size, so the caller must provide the plaintext length
    // plus 48, here 17 + 48 = 65 bytes.
    char box[sizeof(plain) + 48];
    EXPECT_FALSE(crypto_pk_encrypt(box, plain, sizeof(plain))) << "no public key yet";

    const std::string pk_file = write_file("pk.bin", keys_.pk, 32);
    const std::string sk_file = write_file("sk.bin", keys_.sk, 32);
    ASSERT_TRUE(set_public_key(pk_file.c_str()));
    ASSERT_TRUE(crypto_pk_encrypt(box, plain, sizeof(plain)));
    EXPECT_EQ(open_box(box, sizeof(box), keys_), std::string(plain, sizeof(plain)));

    char back[sizeof(plain)];
    EXPECT_FALSE(crypto_pk_decrypt(back, box, sizeof(box))) << "no private key yet";
    ASSERT_TRUE(set_private_key(sk_file.c_str()));
    ASSERT_TRUE(crypto_pk_decrypt(back, box, sizeof(box)));
    EXPECT_EQ(std::string(back, sizeof(back)), std::string(plain, sizeof(plain)));

    // Boxes are authenticated, so one flipped bit anywhere makes opening fail.
    box[20] ^= 1;
    EXPECT_FALSE(crypto_pk_decrypt(back, box, sizeof(box))) << "damaged box";
    EXPECT_FALSE(crypto_pk_decrypt(back, box, 47)) << "shorter than a box";
    EXPECT_FALSE(crypto_pk_encrypt(box, plain, -1));

    // Files that cannot be read, or hold less than a key, change nothing.
    const std::string short_file = write_file("short.bin", keys_.pk, 31);
    EXPECT_FALSE(set_public_key(short_file.c_str()));
    EXPECT_FALSE(set_private_key((dir_ + "/missing.bin").c_str()));
    EXPECT_FALSE(set_public_key(nullptr));
    EXPECT_FALSE(set_public_key_by_string(nullptr));
    // Flipping the same bit again restores the box. That it opens shows that the refused calls
    // above changed neither the private key nor the box.
    box[20] ^= 1;
    EXPECT_TRUE(crypto_pk_decrypt(back, box, sizeof(box)));

    // A box sealed for another key does not open.
    KeyPair other;
    // Takes the 32 raw key bytes, not text.
    ASSERT_TRUE(set_public_key_by_string(other.pk));
    ASSERT_TRUE(crypto_pk_encrypt(box, plain, sizeof(plain)));
    // With the first public key back, both halves in the store match again, so the refusal below
    // comes from the box alone.
    ASSERT_TRUE(set_public_key(pk_file.c_str()));
    EXPECT_FALSE(crypto_pk_decrypt(back, box, sizeof(box)));
}

TEST_F(KeyFiles, SodiumDecodeOpensWithThePrivateKeyFile) {
    char input[] = "opened by the key file";
    char box[128];
    const int sealed = QOR::API::sodium_encode(input, sizeof(input), box, sizeof(box));
    ASSERT_EQ(sealed, static_cast<int>(sizeof(input)) + 48);

    char out[128];
    EXPECT_EQ(QOR::API::sodium_decode(box, static_cast<unsigned>(sealed), out, sizeof(out)), 0)
        << "no key file";

    // On Linux "D:" is an ordinary folder name, so the opener's relative path leads into the
    // temporary folder. The earlier call failed without the file; the later one must find it with
    // no reset between.
    ASSERT_EQ(mkdir("D:", 0700), 0);
    ASSERT_FALSE(write_file("D:/private_key.bin", keys_.sk, 32).empty());
    EXPECT_EQ(QOR::API::sodium_decode(box, 47, out, sizeof(out)), 0) << "shorter than a box";
    // The plaintext is 23 bytes with its NUL, so room for 22 is refused.
    EXPECT_EQ(QOR::API::sodium_decode(box, static_cast<unsigned>(sealed), out, sizeof(input) - 1), 0)
        << "output one short";
    ASSERT_EQ(QOR::API::sodium_decode(box, static_cast<unsigned>(sealed), out, sizeof(input)),
              static_cast<int>(sizeof(input)));
    EXPECT_STREQ(out, input);
    // The first 48 bytes hold the one-time public key (32) and the authentication tag (16), so
    // byte 50 damages the encrypted text itself.
    box[50] ^= 0x40;
    EXPECT_EQ(QOR::API::sodium_decode(box, static_cast<unsigned>(sealed), out, sizeof(out)), 0) << "damaged";
}

}  // namespace
