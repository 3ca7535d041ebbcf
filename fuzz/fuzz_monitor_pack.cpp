// The monitor pack decoder on arbitrary text: items point into the buffer, never more than the room
// given, and a successful decode is lossless (the items written again give the original text). Items
// written by encode_monitor_pack decode back to themselves.
//   input: u8 item room (0..31), then the text (up to a NUL).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "qbase_util.h"

namespace {

using QOR::Base::monitor_item_t;
using qor_fuzz::Bytes;
using qor_fuzz::Input;

void check_decoder(Input& in) {
    int room = in.u8() % 32;
    Bytes rest = in.rest();
    std::string text(rest.begin(), rest.end());
    text = text.c_str();

    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    std::unique_ptr<monitor_item_t[]> items(new monitor_item_t[room]);
    int count = -7;
    int rc = QOR::Base::decode_monitor_pack(buf.data(), items.get(), room, &count);
    if (rc != 0) {
        FUZZ_CHECK(rc == -1 && count == -7, text.c_str());
        return;
    }
    FUZZ_CHECK(count >= 0 && count <= room, text.c_str());
    std::string again;
    const char* lo = buf.data();
    const char* hi = buf.data() + buf.size();
    for (int i = 0; i < count; ++i) {
        FUZZ_CHECK(items[i].name >= lo && items[i].name < hi, "name outside the buffer");
        FUZZ_CHECK(items[i].value >= lo && items[i].value < hi, "value outside the buffer");
        FUZZ_CHECK(strchr(items[i].name, '=') == nullptr, "name holds '='");
        again += items[i].name;
        again += '=';
        again += items[i].value;
        again += '\x01';
    }
    FUZZ_CHECK(again == text, text.c_str());
}

void check_encoder(const uint8_t* data, size_t size) {
    // Two items cut from the input; names lose '=' and both lose 0x01 and NUL, which the format forbids.
    std::string parts[4];
    size_t part = 0;
    for (size_t i = 0; i < size && part < 4; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            ++part;
            continue;
        }
        if (c == '\0' || c == '\x01' || (c == '=' && part % 2 == 0))
            continue;
        parts[part].push_back(c);
    }
    size_t need = parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + 5;
    std::vector<char> buf(need);
    int rc = QOR::Base::encode_monitor_pack(buf.data(), static_cast<int>(buf.size()), 2, parts[0].c_str(),
                                            parts[1].c_str(), parts[2].c_str(), parts[3].c_str());
    FUZZ_CHECK(rc == 0, "encode refused a buffer of the exact size");
    monitor_item_t items[2];
    int count = 0;
    FUZZ_CHECK(QOR::Base::decode_monitor_pack(buf.data(), items, 2, &count) == 0 && count == 2, "decode");
    FUZZ_CHECK(parts[0] == items[0].name && parts[1] == items[0].value, "first item");
    FUZZ_CHECK(parts[2] == items[1].name && parts[3] == items[1].value, "second item");
    // One byte less is refused.
    std::vector<char> small(need - 1);
    rc = QOR::Base::encode_monitor_pack(small.data(), static_cast<int>(small.size()), 2, parts[0].c_str(),
                                        parts[1].c_str(), parts[2].c_str(), parts[3].c_str());
    FUZZ_CHECK(rc == -1, "encode accepted a buffer one byte short");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    check_decoder(in);
    check_encoder(data, size);
    return 0;
}
