#include "LineText.h"

#include <cstdint>
#include <cstdio>

namespace ravaviza::linetext {

namespace {

// One character of UTF-8 text: its code point and length, or, for a byte that starts no valid
// sequence, that byte alone (valid false).
struct Unit {
    uint32_t code = 0;
    size_t length = 1;
    bool valid = false;
};

Unit unitAt(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1, true};
    // The length of the sequence, the bits its lead byte carries and the smallest code point
    // that needs that length (a smaller one is an overlong form, which decoders disagree on).
    size_t length = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, code = lead & 0x1fu, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, code = lead & 0x0fu, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, code = lead & 0x07u, least = 0x10000;
    } else {
        return {lead, 1, false};
    }
    if (text.size() - i < length) return {lead, 1, false};
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return {lead, 1, false};
        code = (code << 6) | (next & 0x3fu);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return {lead, 1, false};
    return {code, length, true};
}

// C0 and C1 controls (NEL among them), DEL, and the line and paragraph separators.
bool control(uint32_t code) {
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

}  // namespace

bool lineSafe(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const Unit unit = unitAt(text, i);
        if (!unit.valid || control(unit.code)) return false;
        i += unit.length;
    }
    return true;
}

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Unit unit = unitAt(text, i);
        if (unit.valid && !control(unit.code)) {
            out.append(text.substr(i, unit.length));
        } else if (unit.valid && unit.code == '\n') {
            out += "\\n";
        } else if (unit.valid && unit.code == '\r') {
            out += "\\r";
        } else if (unit.valid && unit.code == '\t') {
            out += "\\t";
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, unit.code > 0xff ? "\\u%04x" : "\\x%02x",
                          static_cast<unsigned>(unit.code));
            out += escape;
        }
        i += unit.length;
    }
    return out;
}

std::string clipped(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // Back off over at most three continuation bytes, so a character is never split.
    size_t cut = maxBytes;
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++k) --cut;
    std::string out(text.substr(0, cut));
    out += " ... [" + std::to_string(text.size() - cut) + " bytes cut]";
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace ravaviza::linetext
