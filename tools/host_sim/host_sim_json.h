// One JSON object built field by field and printed as one line, on nlohmann-json (insertion order kept).
// Texts from the wire may hold any byte: each byte is stored as the code point of the same value, so the
// line printed with ASCII escapes shows control characters and bytes above 0x7f as \u00XX (\n, \t and the
// like as their short escapes) and every escaped character maps back to exactly one byte. Single-threaded
// value type.
#ifndef QOR_TOOLS_HOST_SIM_JSON_H_
#define QOR_TOOLS_HOST_SIM_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hostsim {

typedef nlohmann::ordered_json JsonTree;

// Bytes to UTF-8 with one code point per byte (U+0000 to U+00FF).
inline std::string byte_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// One line of JSON: ASCII only, no spaces.
inline std::string json_line(const JsonTree& j) {
    return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

class Json {
  public:
    Json() : tree_(JsonTree::object()) {}
    Json& str(const std::string& key, const std::string& value) { return set(key, byte_text(value)); }
    Json& num(const std::string& key, int64_t value) { return set(key, value); }
    Json& unum(const std::string& key, uint64_t value) { return set(key, value); }
    Json& flag(const std::string& key, bool value) { return set(key, value); }
    Json& obj(const std::string& key, const Json& value) { return set(key, value.tree_); }
    Json& strs(const std::string& key, const std::vector<std::string>& values) {
        JsonTree a = JsonTree::array();
        for (const auto& v : values)
            a.push_back(byte_text(v));
        return set(key, std::move(a));
    }
    Json& nums(const std::string& key, const std::vector<uint64_t>& values) {
        return set(key, JsonTree(values));
    }
    Json& objs(const std::string& key, const std::vector<Json>& values) {
        JsonTree a = JsonTree::array();
        for (const auto& v : values)
            a.push_back(v.tree_);
        return set(key, std::move(a));
    }
    // A value given as JSON text (null when it does not parse).
    Json& raw(const std::string& key, const std::string& json) {
        JsonTree v = JsonTree::parse(json, nullptr, false);
        return set(key, v.is_discarded() ? JsonTree() : std::move(v));
    }
    bool empty() const { return tree_.empty(); }
    std::string text() const { return json_line(tree_); }
    const JsonTree& tree() const { return tree_; }

  private:
    Json& set(const std::string& key, JsonTree value) {
        tree_[byte_text(key)] = std::move(value);
        return *this;
    }
    JsonTree tree_;
};

}  // namespace hostsim

#endif  // QOR_TOOLS_HOST_SIM_JSON_H_
