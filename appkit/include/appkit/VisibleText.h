// Text from outside (a connector, a terminal) as a widget must show it: every
// character readable and in its place. Only CR LF breaks a line; whatever else
// would break, wrap, reorder or hide text is shown as a visible stand-in.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace appkit {

// `text` is 8-bit text in the locale's encoding, decoded with the same C
// library converter that encoded it. CR LF becomes '\n'; a lone CR or LF and the
// other C0 controls but TAB become their control pictures (U+240D, U+240A, ...);
// the C1 controls, other line and paragraph separators, Qt's frame markers,
// bidirectional controls and U+FFFC become "<U+XXXX>".
QString VisibleText(const std::string& text);
QString VisibleText(std::u16string_view text);

} // namespace appkit
