// Both base64 codecs against the RFC 4648 vectors, and each decoder's rules for other input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qapi_encrypt_helper.h"
#include "qbase_crypto_pk.h"

namespace {

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};

std::string api_encode(const std::string& bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 8, '#');
    int n = QOR::API::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                    out.data());
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    EXPECT_EQ(out[static_cast<size_t>(n) + 1], '#') << "wrote past the NUL";
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

std::string base_encode(const std::string& bytes) {
    std::vector<char> out(4 * ((bytes.size() + 2) / 3) + 8, '#');
    QOR::Base::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), out.data(),
                             static_cast<int>(bytes.size()));
    const size_t n = std::strlen(out.data());
    EXPECT_EQ(out[n + 1], '#') << "wrote past the NUL";
    return std::string(out.data(), n);
}

// Decodes with the API decoder; the result is -1 or the byte count, `bytes` what was written.
int api_decode(const char* text, std::string* bytes) {
    std::vector<unsigned char> out(std::strlen(text) + 8, 0);
    int n = QOR::API::base64_decode(reinterpret_cast<const unsigned char*>(text), out.data());
    size_t written = n >= 0 ? static_cast<size_t>(n) : std::strlen(reinterpret_cast<char*>(out.data()));
    bytes->assign(reinterpret_cast<char*>(out.data()), written);
    return n;
}

std::string base_decode(const char* text) {
    std::vector<unsigned char> out(std::strlen(text) + 8, 0);
    int n = QOR::Base::base64_decode(text, out.data());
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

TEST(Base64, BothCodecsMatchRfc4648) {
    for (const auto& v : kRfc4648) {
        EXPECT_EQ(api_encode(v.plain), v.encoded) << "API encoder, \"" << v.plain << "\"";
        EXPECT_EQ(base_encode(v.plain), v.encoded) << "framework encoder, \"" << v.plain << "\"";
        std::string bytes;
        EXPECT_EQ(api_decode(v.encoded, &bytes), static_cast<int>(std::strlen(v.plain))) << v.encoded;
        EXPECT_EQ(bytes, v.plain) << "API decoder, \"" << v.encoded << "\"";
        EXPECT_EQ(base_decode(v.encoded), v.plain) << "framework decoder, \"" << v.encoded << "\"";
    }
}

TEST(Base64, EveryByteValueRoundTripsAndEncodersAgree) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (size_t len = 0; len <= all.size(); len += 37) {
        const std::string bytes = all.substr(256 - len);
        const std::string text = api_encode(bytes);
        EXPECT_EQ(text.size(), 4 * ((len + 2) / 3));
        EXPECT_EQ(base_encode(bytes), text) << "length " << len;
        std::string back;
        EXPECT_EQ(api_decode(text.c_str(), &back), static_cast<int>(len));
        EXPECT_EQ(back, bytes) << "API decoder, length " << len;
        EXPECT_EQ(base_decode(text.c_str()), bytes) << "framework decoder, length " << len;
    }
    // Bytes that use the last two alphabet characters.
    EXPECT_EQ(api_encode("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(base_decode("+/+/"), "\xfb\xff\xbf");
}

TEST(Base64, FrameworkEncoderGivesEmptyTextForNoBytes) {
    char out[4] = {'#', '#', '#', '#'};
    QOR::Base::base64_encode(reinterpret_cast<const unsigned char*>("abc"), out, -5);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#');
}

TEST(Base64, ApiDecoderSkipsLineBreaksAndSpacesOnly) {
    struct Row {
        const char* text;
        int result;
        const char* bytes;  // what the output holds afterwards
    } rows[] = {
        {"Zm9v\nYmFy", 6, "foobar"},
        {"Zm9v\r\nYmFy\r\n", 6, "foobar"},
        {" Z m 9 v Y m F y ", 6, "foobar"},
        {"Zm9vYmE=\n", 5, "fooba"},
        {"Zm9v\tYmFy", -1, "foo"},  // a tab is foreign; what came before stays
        {"Zm9vYm-y", -1, "foo"},    // URL-safe alphabet is foreign
        {"Zm9v\x80", -1, "foo"},    // a byte above 127
        {"!Zm9v", -1, ""},
        {"Zm9vYg", 3, "foo"},  // unfinished last group is dropped
        {"Zm9vY", 3, "foo"},
        {"Zg==Zm9v", 2, "ff"},  // an "=" shortens every later group too
    };
    for (const auto& row : rows) {
        std::string bytes;
        EXPECT_EQ(api_decode(row.text, &bytes), row.result) << "text \"" << row.text << "\"";
        EXPECT_EQ(bytes, row.bytes) << "text \"" << row.text << "\"";
    }
}

TEST(Base64, FrameworkDecoderStopsAtPaddingAndNeverReadsPastTheText) {
    struct Row {
        const char* text;
        std::string bytes;
    } rows[] = {
        {"Zg==Zm9v", "f"},  // a group with "=" ends the decoding
        {"Zm8=Zm9v", "fo"},
        {"Zm9vY", "foo"},  // a group cut short by the NUL is dropped
        {"Zm9vYmF", "foo"},
        {"A!AA", std::string("\x03\xf0\x00", 3)},  // a foreign character counts as all ones
    };
    for (const auto& row : rows) {
        // The text sits at the very end of a heap block, so a read past its NUL shows under ASan.
        const size_t n = std::strlen(row.text) + 1;
        std::unique_ptr<char[]> text(new char[n]);
        std::memcpy(text.get(), row.text, n);
        EXPECT_EQ(base_decode(text.get()), row.bytes) << "text \"" << row.text << "\"";
    }
}

}  // namespace
