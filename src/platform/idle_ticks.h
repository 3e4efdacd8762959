// Arithmetic on the Windows input tick counter, kept apart so it is tested on every platform.
#pragma once

#include <cstdint>

namespace corvane::platform {

// Milliseconds from last_input to now on the 32-bit millisecond counter. Unsigned 32-bit
// subtraction stays right across the counter's wrap-around every 2^32 ms.
constexpr std::uint32_t ticks_since(std::uint32_t now, std::uint32_t last_input) {
  return static_cast<std::uint32_t>(now - last_input);
}

}  // namespace corvane::platform
