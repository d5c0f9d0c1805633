// Records of a fixed size, kept in memory up to a bound and in a temporary
// file beyond it (unlinked as soon as it is made, so that nothing is left
// behind whatever ends the program), read back in the order they came.
// What a pass keeps for each feature of an input of any size costs disk,
// not memory.
#ifndef SHPIO_TOOL_SPILL_LOG_H
#define SHPIO_TOOL_SPILL_LOG_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace shpio_tool {

// The file half: bytes appended, then read back from the start.
class SpillFile {
  public:
    SpillFile() = default;
    ~SpillFile();
    SpillFile(const SpillFile &) = delete;
    SpillFile &operator=(const SpillFile &) = delete;

    // Throws ToolError when the file cannot be made or written.
    void Append(const void *p, size_t n);
    // Read up to n bytes at offset; the number read.  Throws ToolError on
    // a failed read.
    size_t ReadAt(uint64_t offset, void *p, size_t n) const;
    uint64_t Size() const { return size_; }
    void Clear();

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

template <typename T> class SpillLog {
    static_assert(std::is_trivially_copyable_v<T>, "records are written as their bytes");

  public:
    explicit SpillLog(size_t nInMemory = size_t(1) << 16) : nInMemory_(nInMemory) {}

    void Add(const T &t) {
        tail_.push_back(t);
        if (tail_.size() >= nInMemory_) {
            file_.Append(tail_.data(), tail_.size() * sizeof(T));
            tail_.clear();
        }
    }
    uint64_t Size() const { return file_.Size() / sizeof(T) + tail_.size(); }
    void Clear() {
        file_.Clear();
        tail_.clear();
    }
    // f(record) for every record, in order.
    template <typename F> void ForEach(F f) const {
        std::vector<T> chunk(nInMemory_);
        for (uint64_t at = 0; at < file_.Size();) {
            const size_t n = file_.ReadAt(at, chunk.data(), chunk.size() * sizeof(T)) / sizeof(T);
            if (n == 0)
                break;
            for (size_t i = 0; i < n; i++)
                f(chunk[i]);
            at += n * sizeof(T);
        }
        for (const T &t : tail_)
            f(t);
    }

  private:
    size_t nInMemory_;
    std::vector<T> tail_;
    SpillFile file_;
};

} // namespace shpio_tool

#endif
