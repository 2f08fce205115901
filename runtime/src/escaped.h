// What the exception being handled is, for a message: "std::runtime_error: why",
// or its type alone when it is no std::exception. Only inside a handler.
#pragma once

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <typeinfo>

namespace comrt::detail {

inline std::string currentException()
{
    std::string type = "an unknown type";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* readable = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
        type = status == 0 && readable ? readable : info->name();
        std::free(readable);
    }
    try {
        throw;
    } catch (const std::exception& e) {
        return type + ": " + e.what();
    } catch (...) {
        return type;
    }
}

} // namespace comrt::detail
