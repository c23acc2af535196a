#pragma once

#include <type_traits>

// Two's-complement arithmetic without signed overflow, for sequence numbers, send times and
// counters that come off the wire and may be anything: a crafted packet must not reach undefined
// behaviour. Each result is the exact one modulo 2^N, N the width of T, as a counter of that
// width wraps. The second operand takes the first's type, so a literal fits any width.

template <typename T>
constexpr T WrappingAdd(T a, std::common_type_t<T> b)
{
    static_assert(std::is_integral_v<T>, "integers only");
    using Unsigned = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<Unsigned>(static_cast<Unsigned>(a) + static_cast<Unsigned>(b)));
}

template <typename T>
constexpr T WrappingSub(T a, std::common_type_t<T> b)
{
    static_assert(std::is_integral_v<T>, "integers only");
    using Unsigned = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<Unsigned>(static_cast<Unsigned>(a) - static_cast<Unsigned>(b)));
}

// How far b lies behind a going forward round the counter's circle: 0..2^N-1, unsigned.
template <typename T>
constexpr std::make_unsigned_t<T> WrappingDistance(T a, std::common_type_t<T> b)
{
    static_assert(std::is_integral_v<T>, "integers only");
    using Unsigned = std::make_unsigned_t<T>;
    return static_cast<Unsigned>(static_cast<Unsigned>(a) - static_cast<Unsigned>(b));
}

// The low bits of a value as a narrower counter (for instance a 64-bit difference counted in
// 32 bits): the value modulo 2^N, N the width of Narrow.
template <typename Narrow, typename T>
constexpr Narrow WrappedTo(T value)
{
    static_assert(std::is_integral_v<Narrow> && std::is_integral_v<T>, "integers only");
    return static_cast<Narrow>(static_cast<std::make_unsigned_t<Narrow>>(value));
}
