// Up to eight code points of a str as the bytes of one word, and ASCII
// lowered in all eight at once: what text.word_counts builds its keys from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text_ops {

// The bytes of `count` (at most 8) code points at `at`, byte j being code
// point j, the rest zero; false in `ascii` when one is not ASCII. `end` is
// the end of the text: where eight code points can be read whole, they are,
// and masked, rather than one by one: over 2 MB of bench_text.py's corpus,
// text.word_counts' lowering went from 39 to 17 million instructions
// (callgrind), the op from 160 to 151 million.
template <typename Char>
std::uint64_t ascii_bytes(const Char* at, std::size_t count, const Char* end, bool& ascii) {
    const std::uint64_t keep =
        count >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
    constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if constexpr (little_endian && sizeof(Char) == 1) {
        if (end - at >= 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, at, 8);
            bytes &= keep;
            ascii = ascii && (bytes & 0x8080808080808080ULL) == 0;
            return bytes;
        }
    } else if constexpr (little_endian && sizeof(Char) == 2) {
        if (end - at >= 8) {
            std::uint64_t low;
            std::uint64_t high;
            std::memcpy(&low, at, 8);
            std::memcpy(&high, at + 4, 8);
            const auto lanes = [](std::size_t n) { // the first n of four 16-bit lanes
                return n >= 4 ? ~std::uint64_t{0} : (std::uint64_t{1} << (16 * n)) - 1;
            };
            low &= lanes(count);
            high &= lanes(count > 4 ? count - 4 : 0);
            // Each code point's two bytes as one: ASCII has a zero high byte.
            ascii = ascii && ((low | high) & 0xFF80FF80FF80FF80ULL) == 0;
            const auto narrow = [](std::uint64_t four) {
                four = (four | (four >> 8)) & 0x0000FFFF0000FFFFULL;
                return (four | (four >> 16)) & 0x00000000FFFFFFFFULL;
            };
            return narrow(low) | (narrow(high) << 32);
        }
    }
    std::uint64_t bytes = 0;
    for (std::size_t j = 0; j < count && j < 8; ++j) {
        ascii = ascii && at[j] < 0x80;
        bytes |= std::uint64_t{static_cast<std::uint8_t>(at[j])} << (8 * j);
    }
    return bytes;
}

// A-Z lowered in eight ASCII bytes at once: a byte's top bit is set by adding
// 0x3F when it is 'A' or more, by adding 0x25 when it is past 'Z'.
inline std::uint64_t lower_ascii_bytes(std::uint64_t bytes) {
    const std::uint64_t from_a = bytes + 0x3F3F3F3F3F3F3F3FULL;
    const std::uint64_t past_z = bytes + 0x2525252525252525ULL;
    const std::uint64_t upper = from_a & ~past_z & 0x8080808080808080ULL;
    return bytes | (upper >> 2);
}

} // namespace text_ops
