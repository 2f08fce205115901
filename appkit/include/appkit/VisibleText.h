// Text from outside (a connector, a terminal) as a widget must show it: every
// character readable and in its place. Only CR LF breaks a line; whatever else
// would break, wrap, reorder or hide text is shown as a visible stand-in.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace appkit {

// `text` is 8-bit text in the locale's encoding, decoded with the same C
// library converter that encoded it, then made visible as pintext::visible says.
QString VisibleText(const std::string& text);
QString VisibleText(std::u16string_view text);

} // namespace appkit
