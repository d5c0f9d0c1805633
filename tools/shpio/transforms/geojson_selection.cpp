/*
 * Turns the text of the geojson selection options into checked values once, then answers per field
 * and per record from them. The constructor parses the range, the field list and the box in that
 * order and throws ToolError at the first that is wrong, so a constructed filter needs no further
 * checks. Record numbers run from First() up to but not including End(). KeepsShape does not look
 * at the range: the caller walks it and asks about each shape it has read.
 */
#include "transforms/geojson_selection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sources/layer.h"

namespace shpio_tool {

namespace {

// The whole text must be a number: from_chars takes no leading space or plus sign, and the pointer
// test refuses trailing characters. A value too large for int64_t fails as well.
bool ParseIndex(std::string_view s, int64_t &v) {
    if (s.empty())
        return false;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    return res.ec == std::errc() && res.ptr == s.data() + s.size() && v >= 0;
}

// Records [first, end) of "A:B", "A:", ":B" or "A", as dump reads them.
void ParseRange(const std::string &text, int64_t nRecords, int64_t &nFirst, int64_t &nEnd) {
    nFirst = 0;
    nEnd = nRecords;
    if (text.empty())
        return;
    const std::string bad = "--range " + text + ": ";
    const size_t nColon = text.find(':');
    if (nColon == std::string::npos) {
        if (!ParseIndex(text, nFirst))
            throw ToolError(bad + "expected A:B, A:, :B or A with record numbers from 0");
        nEnd = nFirst + 1;
    } else {
        const std::string_view a = std::string_view(text).substr(0, nColon);
        const std::string_view b = std::string_view(text).substr(nColon + 1);
        if ((!a.empty() && !ParseIndex(a, nFirst)) || (!b.empty() && !ParseIndex(b, nEnd)))
            throw ToolError(bad + "expected A:B, A:, :B or A with record numbers from 0");
    }
    // With 10 records, "3:" gives 3 .. 10 and "5" gives 5 .. 6, while "12:" ends here since its
    // end defaults to 10. "3:3" passes as an empty range.
    if (nFirst > nEnd)
        throw ToolError(bad + "the start lies after the end");
    if (nFirst >= nRecords && nFirst < nEnd)
        throw ToolError(bad + "the layer has " + std::to_string(nRecords) + " records (0 to " +
                        std::to_string(nRecords - 1) + ")");
    // An end beyond the table is cut, not refused: "8:20" of 10 records gives 8 .. 10.
    nEnd = std::min(nEnd, nRecords);
}

// Keeps empty parts and returns at least one: "a,,b" gives three, "a," gives "a" and an empty one.
// The callers rely on that to refuse stray commas.
std::vector<std::string> SplitCommas(const std::string &s) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t n = s.find(',', at);
        parts.push_back(s.substr(at, n == std::string::npos ? std::string::npos : n - at));
        if (n == std::string::npos)
            return parts;
        at = n + 1;
    }
}

bool SameIgnoringCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

GeoJsonFilter::GeoJsonFilter(const GeoJsonSelection &selection, const std::vector<FieldInfo> &fields, int nRecords)
    : bLines_(selection.bLines) {
    int64_t nFirst = 0, nEnd = 0;
    ParseRange(selection.range, nRecords, nFirst, nEnd);
    nFirst_ = static_cast<int>(nFirst);
    nEnd_ = static_cast<int>(nEnd);

    if (!selection.fields.empty()) {
        // From here on fields are dropped unless named; an empty keep_ means that all are kept.
        // Naming a field twice does no harm, and the order of the names has no effect.
        keep_.assign(fields.size(), false);
        for (const std::string &name : SplitCommas(selection.fields)) {
            // The exact name first, then one that differs in letter case.
            size_t i = 0;
            while (i < fields.size() && fields[i].name != name)
                i++;
            if (i == fields.size())
                for (i = 0; i < fields.size() && !SameIgnoringCase(fields[i].name, name); i++) {
                }
            if (i == fields.size()) {
                std::string list;
                for (const FieldInfo &f : fields)
                    list += (list.empty() ? "" : ", ") + f.name;
                throw ToolError("--fields: the table has no field \"" + name + "\" (its fields: " +
                                (list.empty() ? std::string("none") : list) + ")");
            }
            keep_[i] = true;
        }
    }

    if (!selection.bbox.empty()) {
        const std::vector<std::string> parts = SplitCommas(selection.bbox);
        const std::string bad = "--bbox " + selection.bbox + ": expected xmin,ymin,xmax,ymax";
        if (parts.size() != 4)
            throw ToolError(bad);
        for (size_t k = 0; k < 4; k++) {
            const std::string &p = parts[k];
            char *pszEnd = nullptr;
            box_[k] = std::strtod(p.c_str(), &pszEnd);
            // An empty part needs its own test, because strtod stops at its start, which is also
            // its end, and returns 0. The finite test refuses "inf", "nan" and overflowing
            // numbers, which strtod accepts.
            if (p.empty() || pszEnd != p.c_str() + p.size() || !std::isfinite(box_[k]))
                throw ToolError(bad);
        }
        // Equal limits are allowed, so the box may be a line or a point.
        if (box_[0] > box_[2] || box_[1] > box_[3])
            throw ToolError(bad + " with xmin <= xmax and ymin <= ymax");
        bBox_ = true;
        bExact_ = selection.bBoxExact;
    } else if (selection.bBoxExact) {
        throw ToolError("--bbox-exact tests the features against the box of --bbox, which is missing");
    }
}

// Without a box even an unreadable record (null) is kept; with one, whatever has no position is
// dropped.
bool GeoJsonFilter::KeepsShape(const SHPObject *obj) const {
    if (!bBox_)
        return true;
    if (obj == nullptr || obj->nSHPType == SHPT_NULL || obj->nVertices == 0)
        return false;
    // The box of a point is the point (the library leaves it as read).
    double xmin = obj->dfXMin, ymin = obj->dfYMin, xmax = obj->dfXMax, ymax = obj->dfYMax;
    if (IsPointType(obj->nSHPType)) {
        xmin = xmax = obj->padfX[0];
        ymin = ymax = obj->padfY[0];
    }
    // Boxes that only touch count as meeting.
    if (!(xmin <= box_[2] && xmax >= box_[0] && ymin <= box_[3] && ymax >= box_[1]))
        return false;
    // The exact test runs only on shapes whose extent passed, and any result but 1 drops the
    // record. A diagonal line can have an extent that meets the box while the line itself misses
    // it.
    return !bExact_ || SHPObjectIntersectsBox(obj, box_, box_ + 2) == 1;
}

} // namespace shpio_tool
