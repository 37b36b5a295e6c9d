#pragma once
// Numbers as the system writes them in text: JSON records, CSV files and generated scripts.
// Never locale-dependent (the window's toolkit calls setlocale): digits come from std::to_chars only.
#include <string>

namespace pelmora {

enum class F32Style {
  Json,  // whole numbers keep a fractional part: 10.0, -0.0
  File,  // as a person writes them: 10, -0; non-finite as NaN, inf, -inf
};

// The shortest decimal digits that read back as the same f32, laid out without an exponent
// (1e-7 is 0.0000001, 123456789 is 123456790). Non-finite values give NaN, inf and -inf in both
// styles; the JSON writer puts null in their place.
std::string f32_text(float v, F32Style style);

}  // namespace pelmora
