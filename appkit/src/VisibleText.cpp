/*
 * Decodes 8-bit text to UTF-16 first, so both overloads end in the same pintext::visible pass.
 */
#include <appkit/VisibleText.h>

#include <comrt/WideText.h>
#include <pintext/Visible.h>

namespace appkit {

QString VisibleText(const std::string& text) { return VisibleText(comrt::fromLocal8Bit(text)); }

QString VisibleText(std::u16string_view wide) { return QString::fromStdU16String(pintext::visible(wide)); }

} // namespace appkit
