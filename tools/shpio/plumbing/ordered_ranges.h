// Records formatted on several threads and written in order.
//
// A command that turns records into output one after the other (geojson,
// csv, convert) hands that work to RunInOrder as a range function: each
// thread formats ranges of positions [kFirst, kEnd) through handles of its
// own, and the calling thread takes the ranges' results strictly in order
// and writes them.  Whatever a range says (warnings, notes) travels with
// its result and is said by the calling thread when that range's turn
// comes, so standard error reads as it would with one thread.  With one
// thread the ranges are formatted on the calling thread itself, through
// the very same functions, so one thread and many write the same bytes.
//
// Memory: at most kRangesInFlightPerThread results per thread wait to be
// written; a range covers a few hundred kilobytes of input at most (one
// record when a record is larger), so what waits is bounded by the thread
// count times a few records, however large the layer.
#ifndef SHPIO_TOOL_ORDERED_RANGES_H
#define SHPIO_TOOL_ORDERED_RANGES_H

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shpio_tool {

// The threads the formatting commands use: -j N, by default every core
// this process may run on.
void SetFormattingThreads(int nThreads);
int FormattingThreads();
// The cores this process may run on (at least 1).
int AvailableCores();

// Positions per range for a layer whose records average nAverageBytes
// bytes: about kRangeBytes of input, from 1 to kMaxRangeRecords records.
constexpr int64_t kRangeBytes = 256 * 1024;
constexpr int kMaxRangeRecords = 4096;
int RangeRecords(int64_t nAverageBytes);

// A message a range wants said, in the order the range met it: nKind is
// the command's own code, or kDecoderNote for what a text decoder met
// (nFlags, for TextDecoder::Tell).
struct RangeNote {
    int nKind = 0;
    int nFlags = 0;
    std::string text;
};
constexpr int kDecoderNote = -1;

// The notes of the range a formatter is formatting.
class RangeNotes {
  public:
    void Begin(std::vector<RangeNote> &notes) {
        notes_ = &notes;
        nDecoded_ = 0;
    }
    void Say(int nKind, std::string text) { notes_->push_back({nKind, 0, std::move(text)}); }
    // A decoder's flags: each kind once a range is enough, since the
    // writing thread's decoder tells each once in all, at the first range
    // that met it.
    void Decoded(int nFlags) {
        const int nNew = nFlags & ~nDecoded_;
        if (nNew == 0)
            return;
        nDecoded_ |= nNew;
        notes_->push_back({kDecoderNote, nNew, std::string()});
    }

  private:
    std::vector<RangeNote> *notes_ = nullptr;
    int nDecoded_ = 0;
};

// A range whose result is text: its bytes, its notes and how many items
// (features, lines) the bytes hold.
struct TextRange {
    std::string bytes;
    std::vector<RangeNote> notes;
    int64_t nItems = 0;
    void Reset() {
        bytes.clear();
        notes.clear();
        nItems = 0;
    }
};

// Formats ranges on one thread.  Made (and destroyed) on the calling
// thread; Format runs on one formatting thread at a time.
template <class Result> class RangeFormatter {
  public:
    virtual ~RangeFormatter() = default;
    // The positions [kFirst, kEnd) into result, which comes cleared of its
    // last contents by Reset (its buffers kept for reuse).  An exception
    // ends the run: it is raised on the calling thread when this range's
    // turn to be written comes, after every range before it was written.
    virtual void Format(int kFirst, int kEnd, Result &result) = 0;
};

namespace detail {

// The scheduling, the same for every kind of result: ranges are claimed
// in order by the formatting threads, at most nWindow ahead of the one
// being written.  format(slot, kFirst, kEnd) fills slot (on a formatting
// thread); write(slot, kFirst, kEnd) takes it (on the calling thread).
void RunRanges(int nPositions, int nRangeRecords, int nThreads, int nWindow,
               const std::function<void(int thread, int slot, int kFirst, int kEnd)> &format,
               const std::function<void(int slot, int kFirst, int kEnd)> &write);

} // namespace detail

constexpr int kRangesInFlightPerThread = 2;

// Format the positions [0, nPositions) in ranges of nRangeRecords with the
// formatters (one per thread; their number is the thread count), and hand
// each range's result to write, on the calling thread, in order.  Result
// needs a default constructor and Reset().
template <class Result>
void RunInOrder(int nPositions, int nRangeRecords, std::vector<std::unique_ptr<RangeFormatter<Result>>> &formatters,
                const std::function<void(Result &, int kFirst, int kEnd)> &write) {
    const int nThreads = static_cast<int>(formatters.size());
    const int nWindow = nThreads > 1 ? nThreads * kRangesInFlightPerThread : 1;
    std::vector<Result> slots(static_cast<size_t>(nWindow));
    detail::RunRanges(
        nPositions, nRangeRecords, nThreads, nWindow,
        [&](int thread, int slot, int kFirst, int kEnd) {
            Result &r = slots[static_cast<size_t>(slot)];
            r.Reset();
            formatters[static_cast<size_t>(thread)]->Format(kFirst, kEnd, r);
        },
        [&](int slot, int kFirst, int kEnd) { write(slots[static_cast<size_t>(slot)], kFirst, kEnd); });
}

// How many formatters to make for nPositions positions in ranges of
// nRangeRecords: FormattingThreads(), but no more than there are ranges.
int FormattersFor(int nPositions, int nRangeRecords);

} // namespace shpio_tool

#endif
