// CRC-32C (the Castagnoli polynomial, reflected 0x82F63B78; initial value and
// final xor 0xFFFFFFFF), the checksum that closes the saved-model byte buffer.
// It detects every error of up to three flipped bits and every burst of up to
// 32 bits in buffers of the sizes saved here.  On x86-64 processors with
// VPCLMULQDQ a buffer of 256 bytes or more is folded with carry-less
// products, on 512-bit registers with AVX-512 and on 256-bit ones with AVX2;
// with SSE4.2 alone it runs on the crc32 instruction; elsewhere a portable
// table-driven form gives the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// The CRC-32C of a buffer carried on over the bytes that follow it:
// crc32c_extend(crc32c(a), b) == crc32c(a ‖ b), and crc32c_extend(0, b) ==
// crc32c(b).
std::uint32_t crc32c_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Called by crc32c_copy as the copy advances, with the number of bytes
// already in place at the destination.
using CopyProgress = void (*)(void* context, std::size_t copied);

// Copies src to dst (src.size() bytes; the two do not overlap) and returns
// crc32c_extend(crc, src), reading each source byte once.  With a stride
// and a progress callback, progress(context, copied) is called, with counts
// that never decrease, at least once each time another multiple of stride
// bytes is in place and last with copied == src.size(); the bytes in place
// are still in cache then, so a caller can examine them cheaply.
std::uint32_t crc32c_copy(std::uint32_t crc, std::uint8_t* dst, std::span<const std::uint8_t> src,
                          std::size_t stride = 0, CopyProgress progress = nullptr, void* context = nullptr);

// crc32c_copy of a square row-major matrix of doubles with dim >= 8 rows
// (src.size() == 8·dim·dim), which also finds sound_covariance's verdict on
// it (every entry finite and equal bit for bit to its mirror), comparing
// the entries while the copy waits on memory.  It runs only where
// crc32c_has_square_copy() (AVX-512 with carry-less multiply); elsewhere
// the caller copies with crc32c_copy and checks the copy.
struct CopiedSquare {
  std::uint32_t crc;
  bool sound;
};
bool crc32c_has_square_copy();
CopiedSquare crc32c_copy_square(std::uint32_t crc, double* dst, std::span<const std::uint8_t> src, std::size_t dim);

// The ways crc32c computes, exposed so tests can hold them to the same
// values (crc32c_copy folds when crc32c_folding would).  crc32c_hardware returns crc32c_portable's value where the
// instruction is missing (crc32c_has_hardware() false); crc32c_folding
// returns crc32c_hardware's where the folding instructions are missing
// (crc32c_has_folding() false) or the buffer is shorter than 256 bytes.
std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes);
std::uint32_t crc32c_hardware(std::span<const std::uint8_t> bytes);
bool crc32c_has_hardware();
std::uint32_t crc32c_folding(std::span<const std::uint8_t> bytes);
bool crc32c_has_folding();
// The 256-bit folding kernel itself, which processors with AVX-512 do not
// otherwise run: crc32c_hardware's value where AVX2 with VPCLMULQDQ is
// missing or the buffer is shorter than 256 bytes.
std::uint32_t crc32c_folding_ymm(std::span<const std::uint8_t> bytes);
bool crc32c_has_folding_ymm();

}  // namespace quarn
