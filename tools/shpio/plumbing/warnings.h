// Warnings on standard error, at most 20 of them and then a count, so that
// a layer with a million faults says so in a screenful.
#ifndef SHPIO_TOOL_WARNINGS_H
#define SHPIO_TOOL_WARNINGS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace shpio_tool {

class Warnings {
  public:
    Warnings() = default;
    Warnings(const Warnings &) = delete;
    Warnings &operator=(const Warnings &) = delete;
    ~Warnings() {
        if (count_ > kMax)
            std::fprintf(stderr, "shpio: ... and %lld more like these\n", static_cast<long long>(count_ - kMax));
    }

    void Say(const std::string &text) {
        if (++count_ <= kMax)
            std::fprintf(stderr, "shpio: %s\n", text.c_str());
    }
    // All of them, said or not.
    int64_t Count() const { return count_; }

  private:
    static constexpr int64_t kMax = 20;
    int64_t count_ = 0;
};

} // namespace shpio_tool

#endif
