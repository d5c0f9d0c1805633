/*
 * Reads CSV text into features: a geometry from a WKT column or a pair of coordinate columns, and
 * a typed property for each other column. The constructor settles the delimiter, the column names
 * and the geometry columns from the header, and keeps in first_ where the data begin. Read then
 * takes one record at a time through ParseRecord, MakeGeometry and MakeProperties to the sink.
 * Cells are views into the input or into owned_, so they last only until the next ParseRecord.
 * Faults in a record go to Fail, which turns a pointer into the input into a line and column.
 */
#include "sources/csv_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sinks/table.h"
#include "sources/layer.h"
#include "sources/wkt_reader.h"

namespace shpio_tool {

namespace {

// Changes ASCII letters only; the bytes of other UTF-8 characters pass as they are.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The column with one of these names (without regard to case), or -1.
int FindColumn(const std::vector<std::string> &names, std::initializer_list<const char *> wanted) {
    // The order of wanted outranks that of the columns: with columns "geom" and "wkt", "wkt" is
    // tried first and wins. Wanted names must be lower case, as only the column's name is lowered
    // here.
    for (const char *w : wanted)
        for (size_t i = 0; i < names.size(); i++)
            if (Lower(names[i]) == w)
                return static_cast<int>(i);
    return -1;
}

int NamedColumn(const std::vector<std::string> &names, const std::string &name, const char *option) {
    // The exact name goes first, so that in a file with both "x" and "X" the option can pick
    // either.
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
        it = std::find_if(names.begin(), names.end(), [&](const std::string &n) { return Lower(n) == Lower(name); });
    if (it == names.end()) {
        std::string list;
        for (const std::string &n : names)
            list += (list.empty() ? "" : ", ") + n;
        throw ToolError(std::string(option) + " " + name + ": the CSV has no such column (its columns: " + list + ")");
    }
    return static_cast<int>(it - names.begin());
}

bool IsBool(std::string_view t, bool &b) {
    const std::string l = Lower(t);
    if (l == "true" || l == "false") {
        b = l == "true";
        return true;
    }
    return false;
}

} // namespace

CsvReader::CsvReader(const InputBuffer &input, const CsvInputOptions &options)
    : input_(input), end_(input.Data() + input.Size()) {
    if (!options.encoding.empty()) {
        EncodingChoice choice;
        choice.name = CodePageFromCpg(options.encoding);
        if (choice.name.empty())
            choice.name = options.encoding;
        choice.source = "--encoding";
        decoder_ = std::make_unique<TextDecoder>(choice, "the CSV");
    }
    const char *p = input.Data();
    if (input.Size() >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3; // a byte order mark
    const char *header = p;
    // The delimiter: the header's most frequent of comma, semicolon, tab
    // outside quotes.
    size_t counts[3] = {0, 0, 0};
    // A doubled quote flips bQuoted twice and so changes nothing; a line break inside quotes does
    // not end the count.
    bool bQuoted = false;
    for (const char *q = p; q < end_ && (bQuoted || (*q != '\n' && *q != '\r')); q++) {
        if (*q == '"')
            bQuoted = !bQuoted;
        else if (!bQuoted)
            counts[0] += *q == ',', counts[1] += *q == ';', counts[2] += *q == '\t';
    }
    // On a tie the comma beats both others, and the semicolon beats the tab. "a;b;c,d" has two
    // semicolons and one comma, so ';' is chosen.
    delim_ = counts[1] > counts[0] && counts[1] >= counts[2] ? ';' : counts[2] > counts[0] && counts[2] > counts[1] ? '\t' : ',';
    while (header < end_ && (*header == '\n' || *header == '\r'))
        header++;
    if (header == end_)
        throw InputError("line 1, column 1: no header line (the input is empty)");
    std::vector<Cell> cells;
    first_ = ParseRecord(header, cells);
    for (const Cell &c : cells) {
        std::string name(c.text);
        std::string unique = name;
        // Suffixes are tried until one is free: "a", "a_2", "a" become a, a_2 and a_3.
        for (int k = 2; std::find(names_.begin(), names_.end(), unique) != names_.end(); k++)
            unique = name + "_" + std::to_string(k); // two columns of one name stay two
        names_.push_back(unique);
    }

    if (!options.wkt.empty()) {
        wktCol_ = NamedColumn(names_, options.wkt, "--wkt-column");
    } else if (!options.x.empty() || !options.y.empty()) {
        if (options.x.empty() || options.y.empty())
            throw ToolError("--x and --y name the coordinates' columns together");
        xCol_ = NamedColumn(names_, options.x, "--x");
        yCol_ = NamedColumn(names_, options.y, "--y");
        // The list has one name, so a match gives 0; the x column's name alone decides.
        bLonLat_ = FindColumn({names_[static_cast<size_t>(xCol_)]}, {"lon", "long", "lng", "longitude"}) == 0;
    } else if ((wktCol_ = FindColumn(names_, {"wkt", "wkt_geom", "geometry", "geom", "the_geom"})) < 0) {
        // Longitude and latitude count only as a pair: with "lon" but no "lat", both columns are
        // sought anew as x and y, so "lon" is not joined with "northing".
        xCol_ = FindColumn(names_, {"longitude", "lon", "lng", "long"});
        yCol_ = FindColumn(names_, {"latitude", "lat"});
        bLonLat_ = xCol_ >= 0 && yCol_ >= 0;
        if (!bLonLat_) {
            xCol_ = FindColumn(names_, {"x", "easting"});
            yCol_ = FindColumn(names_, {"y", "northing"});
        }
        if (xCol_ < 0 || yCol_ < 0) {
            std::string list;
            for (const std::string &n : names_)
                list += (list.empty() ? "" : ", ") + n;
            throw ToolError("the CSV has no column of WKT and no pair of coordinates (lon and lat, x and y, ...) "
                            "among its columns (" + list + "); --wkt-column, or --x and --y, name them");
        }
    }
}

CsvReader::~CsvReader() = default;

std::string CsvReader::GeometryColumns() const {
    if (wktCol_ >= 0)
        return names_[static_cast<size_t>(wktCol_)];
    return names_[static_cast<size_t>(xCol_)] + ", " + names_[static_cast<size_t>(yCol_)];
}

// Lines are counted from the start of the input only when an error is raised. at must point into
// the input, not into owned_; columns are bytes, counted from 1.
void CsvReader::Fail(const char *at, const std::string &what) const {
    int64_t line = 1;
    const char *lineStart = input_.Data();
    for (const char *q = input_.Data(); q < at; q++)
        if (*q == '\n') {
            line++;
            lineStart = q + 1;
        }
    throw InputError("line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) + ": " + what);
}

// A value in UTF-8: decoded from the code page --encoding names, else
// checked.
std::string_view CsvReader::Text(std::string_view raw, const char *at) {
    // The caller gets only a view, so the decoded copy lives in owned_. Its elements must not move
    // when later values are added, or earlier cells would dangle.
    if (decoder_) {
        owned_.emplace_back(decoder_->Decode(raw));
        return owned_.back();
    }
    size_t i = 0;
    while (i < raw.size() && Utf8SequenceLength(raw, i) > 0)
        i += Utf8SequenceLength(raw, i);
    if (i < raw.size())
        Fail(at + i, "bytes that are not UTF-8 (--encoding names the file's code page)");
    return raw;
}

// One record from p: its cells, unquoted; returns where the next begins.
const char *CsvReader::ParseRecord(const char *p, std::vector<Cell> &cells) {
    cells.clear();
    owned_.clear();
    const char *recordStart = p;
    for (;;) {
        // Stays on the start of the cell, opening quote included; MakeGeometry looks for that
        // quote when it places a WKT error.
        const char *at = p;
        if (p < end_ && *p == '"') {
            // Quoted: "" is one quote; the value may hold line breaks.
            std::string value;
            p++;
            // Each pass copies up to the next quote. For "x""y" the first pass takes x, finds a
            // second quote, adds one and goes on; the next takes y and leaves.
            for (;;) {
                const char *q = static_cast<const char *>(std::memchr(p, '"', static_cast<size_t>(end_ - p)));
                if (q == nullptr)
                    Fail(at, "a quoted value that is not closed");
                value.append(p, static_cast<size_t>(q - p));
                p = q + 1;
                if (p < end_ && *p == '"') {
                    value += '"';
                    p++;
                    continue;
                }
                break;
            }
            if (p < end_ && *p != delim_ && *p != '\n' && *p != '\r')
                Fail(p, "a character after the closing quote of a value (quotes inside a value are doubled)");
            // Moved to owned_ before Text sees it, because without a decoder Text returns a view
            // of its argument, and value ends with this block.
            owned_.push_back(std::move(value));
            cells.push_back({Text(owned_.back(), at + 1), at});
        } else {
            const char *q = p;
            while (q < end_ && *q != delim_ && *q != '\n' && *q != '\r')
                q++;
            cells.push_back({Text(std::string_view(p, static_cast<size_t>(q - p)), at), at});
            p = q;
        }
        // A delimiter promises another cell, even at the end of a line: "a,b," gives three cells,
        // the last one empty.
        if (p < end_ && *p == delim_) {
            p++;
            continue;
        }
        record_ = std::string_view(recordStart, static_cast<size_t>(p - recordStart));
        if (p < end_ && *p == '\r')
            p++;
        if (p < end_ && *p == '\n')
            p++;
        return p;
    }
}

void CsvReader::MakeProperties(const std::vector<Cell> &cells, std::vector<Property> &out) {
    out.clear();
    for (size_t i = 0; i < names_.size(); i++) {
        const int c = static_cast<int>(i);
        if (c == xCol_ || c == yCol_ || c == wktCol_)
            continue;
        Property p;
        p.key = names_[i];
        // A record may have fewer cells than the header has names; the missing ones read as empty
        // and become null.
        const std::string_view t = i < cells.size() ? cells[i].text : std::string_view();
        PropertyValue &v = p.value;
        // What no earlier test takes stays a string. "007" and "+5" are no JSON numbers, so codes
        // keep their zeros; "1e400" passes the grammar but reads as infinity. Quoted cells are
        // typed the same way, as their text no longer shows the quotes.
        if (t.empty()) {
            v.kind = PropertyValue::kNull;
        } else if (IsBool(t, v.bValue)) {
            v.kind = PropertyValue::kBool;
        } else if (IsJsonNumber(t) && std::isfinite(v.dfValue = std::strtod(std::string(t).c_str(), nullptr))) {
            // Decided by spelling, not by value: "12" is an integer, "12.0" a number.
            v.kind = t.find_first_of(".eE") == std::string_view::npos ? PropertyValue::kInteger
                                                                        : PropertyValue::kNumber;
            v.text = t;
        } else {
            v.kind = PropertyValue::kString;
            v.text = t;
        }
        out.push_back(p);
    }
}

void CsvReader::MakeGeometry(const std::vector<Cell> &cells, Geometry &g) {
    // Cleared first, so that the early returns below hand on a null geometry and not the last
    // record's.
    g.Clear();
    if (wktCol_ >= 0) {
        const auto c = static_cast<size_t>(wktCol_);
        if (c >= cells.size() || cells[c].text.empty())
            return;
        bool bHadM = false;
        try {
            ParseWkt(cells[c].text, g, bHadM);
        } catch (const WktError &e) {
            // The place in the input when the value was not quoted (or
            // quoted without doubled quotes before the fault).
            const char *at = cells[c].at + (*cells[c].at == '"' ? 1 : 0);
            Fail(at + std::min(e.Offset(), cells[c].text.size()), std::string("in the WKT: ") + e.what());
        }
        if (bHadM && !bToldM_) {
            std::fprintf(stderr, "shpio: the WKT holds M values, which are left out\n");
            bToldM_ = true;
        }
        return;
    }
    const auto xc = static_cast<size_t>(xCol_), yc = static_cast<size_t>(yCol_);
    const std::string_view xt = xc < cells.size() ? cells[xc].text : std::string_view();
    const std::string_view yt = yc < cells.size() ? cells[yc].text : std::string_view();
    // If just one of the two is empty, the record fails below, since a blank is not kNumber.
    if (xt.empty() && yt.empty())
        return; // no position: a null geometry
    double v[2] = {0, 0};
    const size_t cols[2] = {xc, yc};
    for (int k = 0; k < 2; k++) {
        const std::string_view t = k == 0 ? xt : yt;
        if (ParseNumberText(t, v[k]) != NumberText::kNumber)
            Fail(cols[k] < cells.size() ? cells[cols[k]].at : record_.data(),
                 "column " + names_[cols[k]] + " holds \"" + std::string(t) + "\", which is not a number");
    }
    g.kind = GeometryKind::kPoint;
    g.x.push_back(v[0]);
    g.y.push_back(v[1]);
    // z gets an entry too, so that the three arrays stay equally long.
    g.z.push_back(0);
}

void CsvReader::Read(FeatureSink &sink) {
    int64_t index = 0;
    const char *p = first_;
    while (p < end_) {
        if (*p == '\n' || *p == '\r') { // blank lines are passed over
            p++;
            continue;
        }
        const char *start = p;
        input_.Release(start);
        p = ParseRecord(p, cells_);
        // Too few values are let through, but a surplus one has no column to go to.
        if (cells_.size() > names_.size())
            Fail(start, std::to_string(cells_.size()) + " values, and the header names " +
                            std::to_string(names_.size()) + " columns");
        MakeGeometry(cells_, geometry_);
        MakeProperties(cells_, properties_);
        // Both objects are filled again for the next record, so a sink that needs them longer must
        // keep copies.
        sink.Feature(index++, geometry_, properties_);
    }
}

const std::vector<Property> &CsvReader::ParseProperties(std::string_view text) {
    std::vector<Cell> cells;
    // text must lie within the input, as ParseRecord stops at a line's end or at end_, not at the
    // end of text. The call also replaces owned_, record_ and properties_, so cells from an
    // earlier record are no longer valid, and the returned list lasts until the next one is made.
    ParseRecord(text.data(), cells);
    MakeProperties(cells, properties_);
    return properties_;
}

} // namespace shpio_tool
