// CRC-32C (the Castagnoli polynomial, reflected 0x82F63B78; initial value and
// final xor 0xFFFFFFFF), the checksum that closes the saved-model byte buffer.
// It detects every error of up to three flipped bits and every burst of up to
// 32 bits in buffers of the sizes saved here.  Portable C++: table-driven,
// eight bytes per step.
#pragma once

#include <cstdint>
#include <span>

namespace quarn {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

}  // namespace quarn
