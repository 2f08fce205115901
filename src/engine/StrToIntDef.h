#pragma once

#include <cstdint>
#include <string_view>

// The integer text rule of the window's number fields: leading spaces, one
// optional sign, then decimal digits or a hex number after "$", "x", "X", "0x"
// or "0X"; nothing may follow. Decimal must fit int32; hex must fit 32 bits and
// is read as two's complement. Anything else gives `fallback`.
int32_t StrToIntDef(std::string_view text, int32_t fallback);
// Whether the rule reads `text` as a number at all (any other text gives the default).
inline bool IsIntegerText(std::string_view text) { return StrToIntDef(text, 0) == StrToIntDef(text, 1); }
