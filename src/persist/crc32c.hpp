// CRC-32C (the Castagnoli polynomial, reflected 0x82F63B78; initial value and
// final xor 0xFFFFFFFF), the checksum that closes the saved-model byte buffer.
// It detects every error of up to three flipped bits and every burst of up to
// 32 bits in buffers of the sizes saved here.  On x86-64 processors with
// AVX-512 and VPCLMULQDQ a buffer of 256 bytes or more is folded with
// carry-less products; with SSE4.2 alone it runs on the crc32 instruction;
// elsewhere a portable table-driven form gives the same values.
#pragma once

#include <cstdint>
#include <span>

namespace quarn {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// The ways crc32c computes, exposed so tests can hold them to the same
// values.  crc32c_hardware returns crc32c_portable's value where the
// instruction is missing (crc32c_has_hardware() false); crc32c_folding
// returns crc32c_hardware's where the folding instructions are missing
// (crc32c_has_folding() false) or the buffer is shorter than 256 bytes.
std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes);
std::uint32_t crc32c_hardware(std::span<const std::uint8_t> bytes);
bool crc32c_has_hardware();
std::uint32_t crc32c_folding(std::span<const std::uint8_t> bytes);
bool crc32c_has_folding();

}  // namespace quarn
