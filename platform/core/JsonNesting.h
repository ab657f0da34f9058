// A bound on how deeply JSON text nests, checked before it is parsed. Parsers, printers and the
// converters to our own values walk nested values recursively, so text from the network or a
// peer that nests deeper than any real document could exhaust a thread's stack or, printed with
// indentation, grow with the square of its depth.
#pragma once

#include <cstddef>
#include <string_view>

namespace ravaviza::jsontext {

// Deeper than any document the product reads or writes.
inline constexpr size_t kMaxNesting = 64;

// Whether text's arrays and objects nest at most maxDepth deep; brackets inside strings do not
// count. Says nothing else about whether text is JSON.
bool nestingWithin(std::string_view text, size_t maxDepth = kMaxNesting);

// Json::parse(text) without exceptions for text that nests at most kMaxNesting deep, and a
// discarded value (as for text that is not JSON) for deeper text. Json is an nlohmann::json type.
template <typename Json>
Json parse(std::string_view text) {
    if (!nestingWithin(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace ravaviza::jsontext
