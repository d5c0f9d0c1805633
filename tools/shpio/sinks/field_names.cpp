/*
 * Turns property names into short field names that stay distinct within a table. UniqueFieldName
 * both reads and extends the caller's list, so the same list has to be passed for every field of
 * one table.
 */
#include "sinks/field_names.h"

#include <algorithm>

namespace shpio_tool {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

bool Taken(std::string_view name, const std::vector<std::string> &taken) {
    for (const std::string &t : taken)
        if (SameName(name, t))
            return true;
    return false;
}

} // namespace

std::string_view CutUtf8(std::string_view s, size_t n) {
    if (s.size() <= n)
        return s;
    size_t k = n;
    // s[k] is the first byte to be dropped; while it continues a character, the cut moves back.
    // With n = 10 and a two-byte character at bytes 9 and 10, 9 bytes remain.
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
        k--;
    return s.substr(0, k);
}

std::string UniqueFieldName(std::string_view key, std::vector<std::string> &taken) {
    std::string base(key);
    // A NUL would end the name for every reader.
    std::replace(base.begin(), base.end(), '\0', '_');
    if (base.empty())
        base = "FIELD";
    std::string name(CutUtf8(base, 10));
    for (int n = 1; Taken(name, taken); n++) {
        const std::string suffix = "_" + std::to_string(n);
        // Cut from base each time, so suffixes do not pile up: "population" becomes "populati_1",
        // and later "populat_10".
        name = std::string(CutUtf8(base, 10 - suffix.size())) + suffix;
    }
    taken.push_back(name);
    return name;
}

} // namespace shpio_tool
