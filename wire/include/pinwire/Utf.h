// UTF-16 (component strings) to and from UTF-8 (the wire), independent of the locale.
#pragma once

#include <string>
#include <string_view>

namespace pinwire {

// An unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view text);
// Expects valid UTF-8 (the decoder checks it); a bad sequence becomes U+FFFD.
std::u16string fromUtf8(std::string_view text);

} // namespace pinwire
