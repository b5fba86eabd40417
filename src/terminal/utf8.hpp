// The UTF-8 helpers of the base floor, under the names the character-set
// decoders and the screen model's text rendering use.
#pragma once

#include "base/utf8.hpp"

namespace pelorix::terminal {

using pelorix::append_utf8;
using pelorix::kReplacementChar;

}  // namespace pelorix::terminal
