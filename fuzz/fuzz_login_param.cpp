// The login parameter string reader on arbitrary text, with destinations of exactly the sizes it is told,
// and the writer against the reader: any values written by format_login_param read back unchanged.
//   input: u8 expected count (0..5), five u8 destination sizes (0..255), then the text (up to a NUL).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "qbase_login.h"
#include "qbase_session.h"

namespace {

using QOR::Base::Session;
using qor_fuzz::Bytes;
using qor_fuzz::Input;

const int kMaxParams = 5;

void check_reader(Input& in) {
    int expected = in.u8() % (kMaxParams + 1);
    int sizes[kMaxParams];
    std::unique_ptr<char[]> owned[kMaxParams];
    char* dests[kMaxParams];
    for (int i = 0; i < kMaxParams; ++i) {
        sizes[i] = in.u8();
        owned[i].reset(new char[sizes[i]]);  // exactly the size given, so overruns are caught
        dests[i] = owned[i].get();
    }
    Bytes rest = in.rest();
    std::string text(rest.begin(), rest.end());
    text = text.c_str();  // up to the first NUL

    bool ok = Session::parse_login_param(text.c_str(), expected, dests, sizes);
    if (!ok)
        return;
    // Every value is terminated inside its destination, and writing the values again gives a string no
    // longer than the input (which may spell its numbers with leading zeros) plus one digit per value (an
    // empty count or length field reads as 0).
    std::vector<const char*> values;
    for (int i = 0; i < expected; ++i) {
        FUZZ_CHECK(memchr(dests[i], '\0', static_cast<size_t>(sizes[i])) != nullptr, text.c_str());
        values.push_back(dests[i]);
    }
    std::vector<char> again(text.size() + kMaxParams + 1);
    int n = QOR::Base::format_login_param(again.data(), again.size(), expected, values.data());
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= text.size() + static_cast<size_t>(expected) + 1,
               text.c_str());
}

void check_round_trip(const uint8_t* data, size_t size) {
    // Values cut from the input at each 0x00 byte (at most five; the text format has no NUL in a value).
    std::vector<std::string> values;
    std::string current;
    for (size_t i = 0; i < size && values.size() < kMaxParams; ++i) {
        if (data[i] == 0) {
            values.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (values.size() < kMaxParams)
        values.push_back(current);
    std::vector<const char*> params;
    for (const std::string& v : values)
        params.push_back(v.c_str());
    int count = static_cast<int>(params.size());

    std::vector<char> buf(size + 64);
    int n = QOR::Base::format_login_param(buf.data(), buf.size(), count, params.data());
    FUZZ_CHECK(n > 0, "format_login_param refused a buffer large enough");

    std::vector<std::vector<char>> out;
    std::vector<char*> dests;
    std::vector<int> sizes;
    for (const std::string& v : values) {
        out.emplace_back(v.size() + 1, 'x');
        sizes.push_back(static_cast<int>(v.size() + 1));
    }
    for (auto& o : out)
        dests.push_back(o.data());
    FUZZ_CHECK(Session::parse_login_param(buf.data(), count, dests.data(), sizes.data()), buf.data());
    for (int i = 0; i < count; ++i)
        FUZZ_CHECK(values[i] == out[i].data(), buf.data());
    // One byte less room for any value with text is refused.
    for (int i = 0; i < count; ++i) {
        if (values[i].empty())
            continue;
        sizes[i] -= 1;
        FUZZ_CHECK(!Session::parse_login_param(buf.data(), count, dests.data(), sizes.data()), buf.data());
        sizes[i] += 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    check_reader(in);
    check_round_trip(data, size);
    return 0;
}
