// Integer types the core's headers share.
#pragma once

namespace kvx {

// Unsigned 128-bit integers (modification times in nanoseconds, exact JSON numbers): the one
// place that names the compiler's own type.
using u128 = unsigned __int128;

}  // namespace kvx
