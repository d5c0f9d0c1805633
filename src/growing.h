// A growing array of plain values from the library's allocator, for code
// built without exceptions: growth reports failure instead of throwing.
// Internal to the library.
#ifndef SHPIO_GROWING_H
#define SHPIO_GROWING_H

#include <cstddef>
#include <cstring>
#include <utility>

#include "common.h"

namespace shpio {

// Keeps n_ elements in one block with room for cap_; Push and Assign both grow it through Reserve,
// which may move the block, so pointers and references into it do not outlast a growth.
template <class T> class Array {
  public:
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { MemFree(p_); }
    bool Push(const T &v) {
        // The first growth makes room for 1024 elements, later ones add half: 1024, 1536, 2304.
        if (n_ == cap_ && !Reserve(cap_ ? cap_ + cap_ / 2 : 1024))
            return false;
        p_[n_++] = v;
        return true;
    }
    bool Reserve(size_t nCap) {
        if (nCap <= cap_)
            return true;
        const size_t nBytes = ArrayBytes(static_cast<int64_t>(nCap), sizeof(T));
        // A byte count of 0 is taken as failure, and the members change only after success.
        void *q = nBytes ? GrowBuffer(p_, nBytes) : nullptr;
        if (q == nullptr)
            return false;
        p_ = static_cast<T *>(q);
        cap_ = nCap;
        return true;
    }
    bool Assign(const T *p, size_t n) {
        if (!Reserve(n))
            return false;
        // With n at 0 both pointers may be null, which memcpy does not allow.
        if (n > 0)
            std::memcpy(p_, p, n * sizeof(T));
        n_ = n;
        return true;
    }
    void Swap(Array &o) {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
    }
    // Capacity stays, so refilling needs no new allocation.
    void Truncate(size_t n) {
        if (n < n_)
            n_ = n;
    }
    T *Data() { return p_; }
    const T *Data() const { return p_; }
    size_t Size() const { return n_; }
    bool Empty() const { return n_ == 0; }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }
    // Needs a non-empty array: at n_ 0 the index wraps around.
    T &Back() { return p_[n_ - 1]; }

  private:
    T *p_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
};

} // namespace shpio

#endif
