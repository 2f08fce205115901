#include "LogFormat.h"

#include "UConst.h"

#include <comrt/WideText.h>
#include <pintext/Bound.h>

#include <stdexcept>

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string asText(const FormatArg& arg)
{
    return std::visit(Overloaded{
                          [](char c) { return std::string(1, c); },
                          [](std::string_view text) { return std::string(text); },
                          [](int32_t) -> std::string { throw std::invalid_argument("%s given an integer"); },
                          [](std::u16string_view wide) { return comrt::toLocal8Bit(wide); },
                      },
                      arg.value());
}

std::string asNumber(const FormatArg& arg)
{
    if (const auto* number = std::get_if<int32_t>(&arg.value()))
        return std::to_string(*number);
    throw std::invalid_argument("%d given something that is not an integer");
}

} // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args)
{
    std::string line;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            line.push_back(format[i]);
            continue;
        }
        if (++i == format.size())
            throw std::invalid_argument("format ends in %");
        const char conversion = format[i];
        if (conversion == '%') {
            line.push_back('%');
            continue;
        }
        if (next == args.end())
            throw std::invalid_argument("too few arguments for the format");
        if (conversion == 's')
            line += asText(*next++);
        else if (conversion == 'd')
            line += asNumber(*next++);
        else
            throw std::invalid_argument(std::string("unsupported conversion %") + conversion);
    }
    if (next != args.end())
        throw std::invalid_argument("more arguments than the format uses");
    return line;
}

LogText LogField(std::u16string_view text)
{
    auto bounded = pintext::bound(text, UConst::kLogTextLimit, UConst::kLogTextLimit, comrt::cutMarker());
    return {std::move(bounded.text), comrt::toLocal8Bit(pintext::moreNote(bounded.more))};
}

LogText LogField(const std::string& text) { return LogField(comrt::fromLocal8Bit(text)); }
