// Text from outside (a connector, a terminal) as a display must show it: every
// character readable and in its place. Only CR LF breaks a line; whatever else
// would break, wrap, reorder or hide text is shown as a visible stand-in. The
// window's log and pinpad-check's output show a line alike.
#pragma once

#include <string>
#include <string_view>

namespace pintext {

// CR LF becomes '\n'; a lone CR or LF and the other C0 controls but TAB become
// their control pictures (U+240D, U+240A, ...), DEL U+2421; the C1 controls,
// other line and paragraph separators, Qt's frame markers, bidirectional
// controls and U+FFFC become "<U+XXXX>".
std::u16string visible(std::u16string_view text);

} // namespace pintext
