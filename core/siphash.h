#pragma once
// SipHash-1-3 with a key of 128 zero bits: the stable 64-bit fingerprint that cache names and
// render cache keys are built from. It is the same function Python's hash() of bytes uses under
// PYTHONHASHSEED=0, which makes an outside check easy.
#include <cstdint>
#include <string_view>

namespace corvane {

std::uint64_t siphash13(std::string_view bytes);

}  // namespace corvane
