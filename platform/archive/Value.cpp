#include "Value.h"

#include <cmath>
#include <limits>

namespace ravaviza::archive {

bool Object::operator==(const Object& other) const {
    return className == other.className && fields == other.fields;
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const Object* Value::object() const {
    auto p = std::get_if<std::shared_ptr<const Object>>(&v_);
    return p ? p->get() : nullptr;
}

std::shared_ptr<const Object> Value::sharedObject() const {
    auto p = std::get_if<std::shared_ptr<const Object>>(&v_);
    return p ? *p : nullptr;
}

std::optional<Date> Value::date() const {
    if (auto d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}

std::optional<int64_t> Value::integer() const {
    if (auto i = std::get_if<int64_t>(&v_)) return *i;
    if (auto b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    if (auto d = std::get_if<double>(&v_)) {
        // Truncates toward zero like longLongValue; saturates instead of overflowing.
        if (std::isnan(*d)) return std::nullopt;
        if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (*d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> Value::real() const {
    if (auto d = std::get_if<double>(&v_)) return *d;
    if (auto i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    if (auto b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<bool> Value::boolean() const {
    if (auto b = std::get_if<bool>(&v_)) return *b;
    if (auto i = std::get_if<int64_t>(&v_)) return *i != 0;
    if (auto d = std::get_if<double>(&v_)) return *d != 0.0;
    return std::nullopt;
}

const Value* Value::find(const std::string& key) const {
    auto d = std::get_if<Dictionary>(&v_);
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& other) const {
    if (v_.index() != other.v_.index()) return false;
    if (isObject()) {
        // Objects compare by content: a decoded archive yields new instances.
        const Object* a = object();
        const Object* b = other.object();
        if (a == b) return true;
        return a && b && *a == *b;
    }
    return v_ == other.v_;
}

namespace {

// A text in quotes, with quotes, backslashes and control characters escaped, so a server's or a
// user's text cannot start a line of its own in a log.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char* const kHex = "0123456789abcdef";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string logDescription(const Value& value, size_t level) {
    const std::string inner(4 * (level + 1), ' ');
    const std::string outer(4 * level, ' ');
    if (const std::string* text = value.string()) return quoted(*text);
    if (auto number = value.integer()) return std::to_string(*number);
    if (const Array* items = value.array()) {
        std::string out = "(";
        for (size_t i = 0; i < items->size(); ++i)
            out += std::string(i ? "," : "") + "\n" + inner + logDescription((*items)[i], level + 1);
        return out + "\n" + outer + ")";
    }
    if (const Dictionary* entries = value.dictionary()) {
        std::string out = "{";
        for (const auto& [key, item] : *entries)
            out += "\n" + inner + quoted(key) + " = " + logDescription(item, level + 1) + ";";
        return out + "\n" + outer + "}";
    }
    return "(null)";
}

}  // namespace ravaviza::archive
