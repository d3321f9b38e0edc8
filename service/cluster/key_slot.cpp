#include "cluster/key_slot.h"

#include <array>

namespace bwl {

namespace {

// CRC16 with polynomial 0x1021 and a zero start, one table lookup a byte.
constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kTable = MakeTable();

}  // namespace

std::uint16_t Crc16(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (char c : bytes)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xff]);
    return crc;
}

std::string_view HashTag(std::string_view key) {
    auto open = key.find('{');
    if (open == std::string_view::npos)
        return key;
    auto close = key.find('}', open + 1);
    // "{}" (or no '}' at all) names no tag: the whole key counts, so that
    // keys like "{}a" and "{}b" still spread over the slots.
    if (close == std::string_view::npos || close == open + 1)
        return key;
    return key.substr(open + 1, close - open - 1);
}

std::uint16_t KeySlot(std::string_view key) { return static_cast<std::uint16_t>(Crc16(HashTag(key)) % kSlots); }

}  // namespace bwl
