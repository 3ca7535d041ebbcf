// One JSON object built field by field and printed as one line. Texts from the wire may hold any byte:
// control characters and bytes above 0x7e are escaped as \u00XX, so every line is plain ASCII and each
// escaped byte maps back to exactly one byte. Single-threaded value type.
#ifndef QOR_TOOLS_HOST_SIM_JSON_H_
#define QOR_TOOLS_HOST_SIM_JSON_H_

#include <cstdint>
#include <string>
#include <vector>

namespace hostsim {

inline std::string json_quote(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c > 0x7e) {
            out += "\\u00";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

class Json {
  public:
    Json& str(const std::string& key, const std::string& value) { return raw(key, json_quote(value)); }
    Json& num(const std::string& key, int64_t value) { return raw(key, std::to_string(value)); }
    Json& unum(const std::string& key, uint64_t value) { return raw(key, std::to_string(value)); }
    Json& flag(const std::string& key, bool value) { return raw(key, value ? "true" : "false"); }
    Json& obj(const std::string& key, const Json& value) { return raw(key, value.text()); }
    Json& strs(const std::string& key, const std::vector<std::string>& values) {
        std::string a = "[";
        for (size_t i = 0; i < values.size(); ++i)
            a += (i ? "," : "") + json_quote(values[i]);
        return raw(key, a + "]");
    }
    Json& nums(const std::string& key, const std::vector<uint64_t>& values) {
        std::string a = "[";
        for (size_t i = 0; i < values.size(); ++i)
            a += (i ? "," : "") + std::to_string(values[i]);
        return raw(key, a + "]");
    }
    Json& raw(const std::string& key, const std::string& json) {
        body_ += (body_.empty() ? "" : ",") + json_quote(key) + ":" + json;
        return *this;
    }
    std::string text() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

}  // namespace hostsim

#endif  // QOR_TOOLS_HOST_SIM_JSON_H_
