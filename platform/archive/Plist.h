// Property lists in XML and binary form, over libplist.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "Value.h"
#include "platform/core/Result.h"

namespace ravaviza::archive {

enum class PlistFormat { Xml, Binary };

// Parses XML or binary plist bytes (the form is detected). Null and Object values cannot occur;
// a UID reads as {"CF$UID": n}. Nesting beyond 512 levels, cycles, and more values (shared
// references counted at each use) than maxValues, or than the input has bytes, are refused: a
// small file whose references fan out cannot take more memory than a file of that many values.
// A failure's text is a short reason.
inline constexpr size_t kMaxPlistValues = 1u << 21;
core::Result<Value> parsePlist(std::span<const uint8_t> bytes, size_t maxValues = kMaxPlistValues);

// Serialises a value; fails (nothing) for values a plist cannot hold (Null, Object, strings
// that are not UTF-8 or hold a NUL, dates beyond libplist's 32-bit seconds).
std::optional<Data> serializePlist(const Value& value, PlistFormat format);

// File forms: read takes a regular file of at most maxBytes and does not follow a symlink at
// path; write is atomic (temporary file, fsync, rename).
core::Result<Value> readPlistFile(const std::string& path, size_t maxBytes = 16u << 20);
bool writePlistFile(const Value& value, const std::string& path, PlistFormat format = PlistFormat::Xml);

}  // namespace ravaviza::archive
