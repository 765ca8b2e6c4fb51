// Flags by position (an axis seen, a channel kept, a memo entry read back). std::vector<bool>
// packs its flags into words, and its operator[] is left unchecked by _GLIBCXX_ASSERTIONS, so a
// read one past the end would go unseen; a byte per flag keeps every index checked, as in the
// library's other containers.
#pragma once

#include <vector>

namespace oxa {

using Flags = std::vector<char>;

}  // namespace oxa
