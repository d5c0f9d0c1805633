/*
 * Works out which records a command visits. Without a box or without shapes the bounds of the
 * filter are enough; otherwise the spatial index is searched, its unreadable records are merged
 * in, and the list is cut to the range.
 */
#include "transforms/box_records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace shpio_tool {

namespace {

struct IndexDestroyer {
    void operator()(SHPSpatialIndex *p) const { SHPDestroySpatialIndex(p); }
};
// The search result is released with free, not delete.
struct FreeDeleter {
    void operator()(int *p) const { std::free(p); }
};

} // namespace

RecordOrder::RecordOrder(const Layer &layer, SHPHandle hSHP, const GeoJsonFilter &filter)
    : nFirst_(filter.First()), nEnd_(filter.End()) {
    if (filter.BoxMin() == nullptr || hSHP == nullptr)
        return;
    // Set before the search, so that a box with no hits gives a size of 0 and not the whole range.
    bList_ = true;
    const std::unique_ptr<SHPSpatialIndex, IndexDestroyer> index(SHPOpenSpatialIndex(hSHP, layer.Base().c_str()));
    if (!index)
        throw ToolError(LibraryReason("cannot make the spatial index of " + layer.Name(".shp")));
    if (const char *pszNote = SHPGetSpatialIndexNote(index.get()); *pszNote != '\0')
        std::fprintf(stderr, "shpio: %s\n", pszNote);
    int nFound = 0;
    const std::unique_ptr<int, FreeDeleter> found(
        SHPSearchSpatialIndex(index.get(), filter.BoxMin(), filter.BoxMax(), &nFound));
    if (!found)
        throw ToolError(LibraryReason("cannot search the spatial index of " + layer.Name(".shp")));
    int nUnreadable = 0;
    const int *panUnreadable = SHPGetSpatialIndexUnreadable(index.get(), &nUnreadable);
    std::vector<int> all;
    all.reserve(static_cast<size_t>(nFound) + static_cast<size_t>(nUnreadable));
    // Both inputs must be ascending for the merge, and the binary searches below rely on its
    // sorted result.
    std::merge(found.get(), found.get() + nFound, panUnreadable, panUnreadable + nUnreadable,
               std::back_inserter(all));
    // The range includes nFirst_ and excludes nEnd_: from 3, 7, 9 with a range of 5 to 9, only 7
    // remains.
    const auto first = std::lower_bound(all.begin(), all.end(), nFirst_);
    const auto end = std::lower_bound(first, all.end(), nEnd_);
    records_.assign(first, end);
}

} // namespace shpio_tool
