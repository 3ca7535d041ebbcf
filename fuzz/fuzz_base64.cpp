// Both base64 decoders on arbitrary text, with output buffers of exactly the documented size so that a
// write past it is caught; and both encoders on arbitrary bytes, whose text must decode back to the bytes
// with either decoder.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "qapi_encrypt_helper.h"
#include "qbase_crypto_pk.h"

namespace {

void check_decoders(const uint8_t* data, size_t size) {
    // The text ends at the first NUL, as for any C string.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const size_t bound = 3 * (text.size() / 4);
    std::vector<char> in(text.begin(), text.end());
    in.push_back('\0');

    // new[] of exactly `bound` bytes (also of 0): AddressSanitizer reports any byte written beyond.
    std::unique_ptr<unsigned char[]> out_base(new unsigned char[bound]);
    int n_base = QOR::Base::base64_decode(in.data(), out_base.get());
    FUZZ_CHECK(n_base >= 0 && static_cast<size_t>(n_base) <= bound, text.c_str());

    std::unique_ptr<unsigned char[]> out_api(new unsigned char[bound]);
    int n_api = QOR::API::base64_decode(reinterpret_cast<const unsigned char*>(in.data()), out_api.get());
    FUZZ_CHECK(n_api >= -1 && n_api <= static_cast<int>(bound), text.c_str());
}

void check_round_trip(const uint8_t* data, size_t size) {
    const size_t text_len = 4 * ((size + 2) / 3);
    std::vector<char> text_base(text_len + 1, 'x');
    QOR::Base::base64_encode(data, text_base.data(), static_cast<int>(size));
    FUZZ_CHECK(strlen(text_base.data()) == text_len, "base encoder length");

    std::vector<unsigned char> text_api(text_len + 1, 'x');
    int n = QOR::API::base64_encode(data, size, text_api.data());
    FUZZ_CHECK(static_cast<size_t>(n) == text_len, "api encoder length");
    FUZZ_CHECK(memcmp(text_api.data(), text_base.data(), text_len + 1) == 0, "the two encoders differ");

    std::vector<unsigned char> back(size > 0 ? 3 * (text_len / 4) : 1);
    int got = QOR::Base::base64_decode(text_base.data(), back.data());
    FUZZ_CHECK(static_cast<size_t>(got) == size && memcmp(back.data(), data, size) == 0, "base decoder");
    std::fill(back.begin(), back.end(), 0);
    got = QOR::API::base64_decode(text_api.data(), back.data());
    FUZZ_CHECK(static_cast<size_t>(got) == size && memcmp(back.data(), data, size) == 0, "api decoder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_decoders(data, size);
    if (size <= 3000)
        check_round_trip(data, size);
    return 0;
}
