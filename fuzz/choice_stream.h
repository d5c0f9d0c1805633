// Reads a fuzz input as a stream of choices: integers in a range, flags,
// picks from a table.  When the input runs out every choice is the lowest
// value, so any input, even an empty one, drives a complete run.
#ifndef SHPIO_CHOICE_STREAM_H
#define SHPIO_CHOICE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace fuzzsupport {

class ChoiceStream {
  public:
    ChoiceStream(const uint8_t *pData, size_t nSize) : pData_(pData), nLeft_(nSize) {}

    size_t remaining_bytes() const { return nLeft_; }

    // Any value of an integer type, from as many bytes as it has.
    template <class T> T ConsumeIntegral() {
        static_assert(std::is_integral_v<T>);
        using U = std::make_unsigned_t<T>;
        U nValue = 0;
        for (size_t i = 0; i < sizeof(T) && nLeft_ > 0; i++, nLeft_--)
            nValue = static_cast<U>((static_cast<uint64_t>(nValue) << 8) | *pData_++);
        return static_cast<T>(nValue);
    }

    // A value from nMin to nMax inclusive, from just the bytes the range needs.
    template <class T> T ConsumeIntegralInRange(T nMin, T nMax) {
        static_assert(std::is_integral_v<T>);
        if (nMax <= nMin)
            return nMin;
        const uint64_t nRange = static_cast<uint64_t>(nMax) - static_cast<uint64_t>(nMin);
        uint64_t nValue = 0;
        for (uint64_t nSpan = nRange; nSpan > 0 && nLeft_ > 0; nSpan >>= 8, nLeft_--)
            nValue = (nValue << 8) | *pData_++;
        if (nRange != UINT64_MAX)
            nValue %= nRange + 1;
        return static_cast<T>(static_cast<uint64_t>(nMin) + nValue);
    }

    bool ConsumeBool() { return (ConsumeIntegral<uint8_t>() & 1) != 0; }

    template <class T, size_t N> T PickValueInArray(const T (&aValues)[N]) {
        return aValues[ConsumeIntegralInRange<size_t>(0, N - 1)];
    }

  private:
    const uint8_t *pData_;
    size_t nLeft_;
};

} // namespace fuzzsupport

#endif
