/*
 * Cuts a span of positions into ranges, lets worker threads format them into a ring of slots and
 * has the calling thread write the slots in range order. Workers loop over Claim, format and
 * Formatted; the caller loops over AwaitFormatted, write and Written. One mutex guards the
 * counters, flags and errors the two sides share, and Written must come after write because it
 * frees the slot for a later range. With one thread or one range, no thread is started.
 */
#include "plumbing/ordered_ranges.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace shpio_tool {

namespace {

int gThreads = 0; // 0: every available core

} // namespace

void SetFormattingThreads(int nThreads) { gThreads = std::max(nThreads, 0); }

int AvailableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    // hardware_concurrency may return 0 when the count is unknown, so 1 is the floor.
    return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

int FormattingThreads() { return gThreads > 0 ? gThreads : AvailableCores(); }

int RangeRecords(int64_t nAverageBytes) {
    if (nAverageBytes <= 0)
        return kMaxRangeRecords;
    // An average of 100 bytes gives 262144 / 100 = 2621 records; an average above 262144 bytes
    // divides to 0 and is raised to 1.
    return static_cast<int>(std::clamp<int64_t>(kRangeBytes / nAverageBytes, 1, kMaxRangeRecords));
}

int FormattersFor(int nPositions, int nRangeRecords) {
    // Rounds up in 64 bits so that the sum cannot overflow: 10000 positions in ranges of 4096 make
    // 14095 / 4096 = 3 ranges, so at most 3 formatters.
    const int64_t nRanges = (static_cast<int64_t>(nPositions) + nRangeRecords - 1) / std::max(nRangeRecords, 1);
    return static_cast<int>(std::clamp<int64_t>(nRanges, 1, FormattingThreads()));
}

namespace detail {

namespace {

// What the formatting threads and the writing thread share.
class Schedule {
  public:
    Schedule(int64_t nRanges, int nWindow)
        : nRanges_(nRanges), nWindow_(nWindow), ready_(static_cast<size_t>(nWindow), 0),
          errors_(static_cast<size_t>(nWindow)) {}

    // The next range to format, or -1 when there is none or the run stops.
    // Waits while nWindow ranges are formatted and not yet written.
    int64_t Claim() {
        std::unique_lock lock(m_);
        // A range may start only when the range nWindow_ before it is written, since both use the
        // same slot. With nWindow_ 4 and nWritten_ 2, range 5 may start but range 6 waits, because
        // slot 2 still belongs to range 2.
        free_.wait(lock, [&] { return bStop_ || nNext_ >= nRanges_ || nNext_ < nWritten_ + nWindow_; });
        if (bStop_ || nNext_ >= nRanges_)
            return -1;
        return nNext_++;
    }

    void Formatted(int64_t r, std::exception_ptr error) {
        {
            std::lock_guard lock(m_);
            errors_[Slot(r)] = std::move(error);
            ready_[Slot(r)] = 1;
        }
        ready_cv_.notify_one();
    }

    // Waits for range r (the next to write); its error, if it had one.
    std::exception_ptr AwaitFormatted(int64_t r) {
        std::unique_lock lock(m_);
        ready_cv_.wait(lock, [&] { return ready_[Slot(r)] != 0; });
        // Cleared before the slot is used again, or the range nWindow_ later would seem formatted
        // before it was.
        ready_[Slot(r)] = 0;
        return std::move(errors_[Slot(r)]);
    }

    void Written() {
        {
            std::lock_guard lock(m_);
            nWritten_++;
        }
        free_.notify_one();
    }

    void Stop() {
        {
            std::lock_guard lock(m_);
            // Set under the mutex so that a worker between testing its condition and going to
            // sleep cannot miss the wake-up.
            bStop_ = true;
        }
        free_.notify_all();
    }

    size_t Slot(int64_t r) const { return static_cast<size_t>(r % nWindow_); }

  private:
    const int64_t nRanges_;
    const int nWindow_;
    std::mutex m_;
    std::condition_variable free_, ready_cv_;
    int64_t nNext_ = 0, nWritten_ = 0;
    bool bStop_ = false;
    std::vector<char> ready_;
    std::vector<std::exception_ptr> errors_;
};

// Stops the formatting threads and waits for them, however the writing
// ends.
class Crew {
  public:
    explicit Crew(Schedule &schedule) : schedule_(schedule) {}
    // Stop has to precede the joins: when write throws, the window no longer moves, and a worker
    // waiting in Claim would otherwise never return.
    ~Crew() {
        schedule_.Stop();
        for (std::thread &t : threads_)
            t.join();
    }
    // Starts up to n threads; fewer when the system gives fewer.
    void Start(int n, const std::function<void(int)> &body) {
        for (int t = 0; t < n; t++) {
            try {
                threads_.emplace_back(body, t);
            } catch (const std::system_error &) {
                break;
            }
        }
    }
    size_t Size() const { return threads_.size(); }

  private:
    Schedule &schedule_;
    std::vector<std::thread> threads_;
};

} // namespace

void RunRanges(int nPositions, int nRangeRecords, int nThreads, int nWindow,
               const std::function<void(int thread, int slot, int kFirst, int kEnd)> &format,
               const std::function<void(int slot, int kFirst, int kEnd)> &write) {
    const int64_t nRange = std::max(nRangeRecords, 1);
    const int64_t nRanges = (std::max(nPositions, 0) + nRange - 1) / nRange;
    auto first = [&](int64_t r) { return static_cast<int>(r * nRange); };
    auto end = [&](int64_t r) { return static_cast<int>(std::min<int64_t>((r + 1) * nRange, nPositions)); };
    if (nThreads <= 1 || nRanges <= 1) {
        for (int64_t r = 0; r < nRanges; r++) {
            format(0, 0, first(r), end(r));
            write(0, first(r), end(r));
        }
        return;
    }
    Schedule schedule(nRanges, nWindow);
    // Declared after schedule so that it is destroyed first: the workers are joined while the
    // schedule they refer to still exists.
    Crew crew(schedule);
    crew.Start(nThreads, [&](int thread) {
        for (int64_t r; (r = schedule.Claim()) >= 0;) {
            std::exception_ptr error;
            try {
                format(thread, static_cast<int>(schedule.Slot(r)), first(r), end(r));
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it is stored
                // for the caller.
                error = std::current_exception();
            }
            schedule.Formatted(r, std::move(error));
        }
    });
    if (crew.Size() == 0) {
        // No thread could be started: the calling thread formats alone.
        for (int64_t r = 0; r < nRanges; r++) {
            format(0, 0, first(r), end(r));
            write(0, first(r), end(r));
        }
        return;
    }
    for (int64_t r = 0; r < nRanges; r++) {
        if (std::exception_ptr error = schedule.AwaitFormatted(r))
            std::rethrow_exception(error);
        write(static_cast<int>(schedule.Slot(r)), first(r), end(r));
        schedule.Written();
    }
}

} // namespace detail

} // namespace shpio_tool
