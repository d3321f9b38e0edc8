// The hash slot of a Redis key or sharded channel, as Redis Cluster defines
// it: CRC16 (XMODEM) of the key's hash tag, modulo 16384. The tag is what
// stands between the first '{' and the first '}' after it, when that is not
// empty; otherwise the whole key. Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace bwl {

inline constexpr std::uint16_t kSlots = 16384;

std::uint16_t Crc16(std::string_view bytes);
std::string_view HashTag(std::string_view key);
std::uint16_t KeySlot(std::string_view key);

}  // namespace bwl
