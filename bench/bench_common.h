// What the benchmarks share: the workloads (their records made the same
// way on every run, so that every benchmark reads the same bytes) and the
// timing of medians.
#ifndef SHPIO_BENCH_COMMON_H
#define SHPIO_BENCH_COMMON_H

#include <shpio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace benchcommon {

// ---------------------------------------------------------------------------
// Workloads

struct FieldDef {
    // Not owned: the text must outlive the FieldDef, which string literals do and ThirtyFields
    // arranges with a static vector.
    const char *pszName;
    DBFFieldType eType;
    int nWidth;
    int nDecimals;
};

struct Workload {
    std::string sName;     // short name, for --only and file names
    std::string sTitle;    // what the table calls it
    int nShapeType;
    long nRecords;
    // 0 for single points, where PartStarts then gives an empty list.
    int nParts;            // per record (multi-part types)
    int nVertices;         // per record
    std::vector<FieldDef> aFields;
};

inline std::vector<FieldDef> ThreeFields() {
    return {{"ID", DBFT_INTEGER, 10, 0}, {"VALUE", DBFT_DOUBLE, 16, 4}, {"NAME", DBFT_STRING, 24, 0}};
}

// Names, types and widths cycle in threes: i = 4 gives k = 1, so "D4", a double 18 wide with 6
// decimals. The FieldDefs point into the static names, which the next call clears, so a result is
// good only until then.
inline std::vector<FieldDef> ThirtyFields() {
    static std::vector<std::string> names;
    std::vector<FieldDef> a;
    names.clear();
    names.reserve(30);
    for (int i = 0; i < 30; i++)
        names.push_back((i % 3 == 0 ? "I" : i % 3 == 1 ? "D" : "S") + std::to_string(i));
    // The pointers are taken in a second loop, once names is complete, because a vector that grows
    // may move its strings.
    for (int i = 0; i < 30; i++) {
        const int k = i % 3;
        a.push_back({names[static_cast<size_t>(i)].c_str(), k == 0 ? DBFT_INTEGER : k == 1 ? DBFT_DOUBLE : DBFT_STRING,
                     k == 0 ? 10 : k == 1 ? 18 : 12, k == 1 ? 6 : 0});
    }
    return a;
}

inline std::vector<Workload> AllWorkloads(double dfScale) {
    // Rounds the scaled count and keeps at least one record: a scale of 0.001 turns 200000 into
    // 200, and 0.000001 gives 1 rather than 0.
    auto n = [&](long nDefault) { return std::max(1L, static_cast<long>(std::llround(nDefault * dfScale))); };
    return {
        {"points", "2 M points, 3 fields", SHPT_POINT, n(2000000), 0, 1, ThreeFields()},
        {"polygons", "200 k polygons, 20 M vertices", SHPT_POLYGON, n(200000), 1, 100, ThreeFields()},
        {"arcz", "100 k ArcZ", SHPT_ARCZ, n(100000), 2, 40, ThreeFields()},
        {"points30", "500 k points, 30 fields", SHPT_POINT, n(500000), 0, 1, ThirtyFields()},
    };
}

// The values of record i: deterministic, different per record.
inline void MakeVertices(const Workload &w, long i, std::vector<double> &x, std::vector<double> &y, std::vector<double> &z,
                  std::vector<double> &m) {
    const int n = w.nVertices;
    x.resize(static_cast<size_t>(n));
    y.resize(static_cast<size_t>(n));
    z.resize(static_cast<size_t>(n));
    m.resize(static_cast<size_t>(n));
    // Centres lie on a grid 1000 wide with a step of 1.5, so circles of radius 0.5 never touch.
    // Record 2500 is in column 500, row 2: cx = 750.123456789, cy = 3.987654321.
    const double cx = static_cast<double>(i % 1000) * 1.5 + 0.123456789;
    const double cy = static_cast<double>(i / 1000) * 1.5 + 0.987654321;
    for (int k = 0; k < n; k++) {
        // Dividing by n - 1 makes the last vertex complete the full turn; a single vertex divides
        // by 1 instead of 0.
        const double a = 6.283185307179586 * k / (n > 1 ? n - 1 : 1);
        x[static_cast<size_t>(k)] = n == 1 ? cx : cx + std::cos(a) * 0.5;
        // Subtracting the sine runs the ring clockwise, the direction of an outer ring in a
        // shapefile.
        y[static_cast<size_t>(k)] = n == 1 ? cy : cy - std::sin(a) * 0.5;
        z[static_cast<size_t>(k)] = static_cast<double>(k) * 0.25;
        m[static_cast<size_t>(k)] = static_cast<double>(i) + k;
    }
    // A ring must end exactly where it starts, and rounding in cos and sin does not promise that,
    // so the first vertex is copied over the last.
    if (w.nShapeType == SHPT_POLYGON && n > 1) {
        x[static_cast<size_t>(n - 1)] = x[0];
        y[static_cast<size_t>(n - 1)] = y[0];
    }
}

// The modulo comes before the cast, so the result stays below 1000000000 and fits both an int and
// a field 10 wide. Record 200000 with f = 0 gives 583800000.
inline int IntValue(long i, int f) { return static_cast<int>((i * 7919 + f * 104729) % 1000000000); }
// Dividing by 64 is exact in binary, so no rounding enters here: i = 2, f = 1 gives 63 / 64 - 1000
// = -999.015625.
inline double DoubleValue(long i, int f) { return static_cast<double>((i * 31 + f) % 100000000) / 64.0 - 1000.0; }
inline void TextValue(long i, int f, char *psz, size_t nCap) { std::snprintf(psz, nCap, "n%ld_%d", i, f); }

// Index of each part's first vertex: 2 parts of 40 vertices start at 0 and 20. With no parts the
// loop is never entered, so nothing is divided by zero.
inline std::vector<int> PartStarts(const Workload &w) {
    std::vector<int> a;
    for (int p = 0; p < w.nParts; p++)
        a.push_back(p * (w.nVertices / w.nParts));
    return a;
}

// ---------------------------------------------------------------------------
// Timing

inline double Now() {
    // A steady clock does not jump when the system time is set; only differences between two calls
    // mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; an even
// count averages the middle two, so 4, 1, 2, 3 gives 2.5.
inline double Median(std::vector<double> a) {
    std::sort(a.begin(), a.end());
    const size_t n = a.size();
    return n % 2 ? a[n / 2] : 0.5 * (a[n / 2 - 1] + a[n / 2]);
}

inline double TimeMedian(int nRuns, const std::function<void()> &f) {
    std::vector<double> a;
    for (int r = 0; r < nRuns; r++) {
        const double t0 = Now();
        f();
        a.push_back(Now() - t0);
    }
    return Median(a);
}

// Medians of several tasks run in turn, so that what the page cache and
// the writeback of earlier runs cost falls on each of them alike.
inline std::vector<double> TimeMediansInTurn(int nRuns, const std::vector<std::function<void()>> &aTasks) {
    std::vector<std::vector<double>> aTimes(aTasks.size());
    // Runs are the outer loop: two tasks and three runs go A B A B A B. The medians come back in
    // the order of aTasks, and nRuns must be at least 1.
    for (int r = 0; r < nRuns; r++) {
        for (size_t k = 0; k < aTasks.size(); k++) {
            const double t0 = Now();
            aTasks[k]();
            aTimes[k].push_back(Now() - t0);
        }
    }
    std::vector<double> aMedians;
    for (const auto &a : aTimes)
        aMedians.push_back(Median(a));
    return aMedians;
}

} // namespace benchcommon

#endif
