// Reply bytes built by hand, so that counts far beyond what the schema classes would hold stay
// cheap and malformed shapes can be made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravaviza::testwire {

inline void appendVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void appendField(std::string& out, int number, const std::string& payload) {
    appendVarint(out, static_cast<uint64_t>(number) << 3 | 2);
    appendVarint(out, payload.size());
    out += payload;
}

// A root message whose reply body carries extension `extension` with the given inner bytes;
// built by hand so that counts far beyond what the schema classes would hold stay cheap.
inline std::vector<uint8_t> replyWith(int extension, const std::string& inner) {
    std::string body;
    appendField(body, extension, inner);
    std::string root;
    appendField(root, 1, std::string("\x08\xe8\x07\x58\x00", 5));  // head: action 1000, retcode 0
    appendField(root, 3, body);
    return {root.begin(), root.end()};
}

inline std::string repeatedItems(size_t count, const std::string& item) {
    std::string out;
    out.reserve(count * (item.size() + 2));
    for (size_t i = 0; i < count; ++i) appendField(out, 1, item);
    return out;
}

}  // namespace ravaviza::testwire
