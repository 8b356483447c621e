// Byte helpers for tests: fixtures written as hex text, results shown as hex.
#pragma once

#include <string>
#include <string_view>

#include "common/binary.hpp"

namespace testing_support {

// "C1 02 03 04" → {0xC1, 0x02, 0x03, 0x04}; spaces are ignored.
common::Bytes hex(std::string_view text);
// {0xC1, 0x02} → "C1 02".
std::string to_hex(common::ByteSpan bytes);

}  // namespace testing_support
