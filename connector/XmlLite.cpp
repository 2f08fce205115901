// Norbex.xml's elements through XmlLite, the parser that comes with Windows.
// Its errors are told in pugixml's words, as the Linux build tells them.
#include "Xml.h"

#include <windows.h>

#include <ole2.h>
#include <shlwapi.h>
#include <xmllite.h>

namespace standin {

namespace {

// The first call measures and the second writes. Empty text is answered beforehand because
// WideCharToMultiByte fails on a length of 0.
std::string utf8(const wchar_t* text, UINT size)
{
    if (!text || size == 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), result.data(), n, nullptr, nullptr);
    return result;
}

// Several parser codes share one message; a code not listed is shown in hex, so it can still be
// looked up.
std::string describe(HRESULT error)
{
    switch (static_cast<unsigned long>(error)) {
    case WC_E_ELEMENTMATCH:
    case MX_E_INPUTEND: return "Start-end tags mismatch";
    case WC_E_ROOTELEMENT: return "No document element found";
    case WC_E_COMMENT: return "Error parsing comment";
    case WC_E_CDSECT:
    case WC_E_CDSECTEND: return "Error parsing CDATA section";
    case WC_E_DTDPROHIBITED:
    case WC_E_DECLDOCTYPE: return "Error parsing document type declaration";
    case WC_E_PI:
    case WC_E_XMLDECL: return "Error parsing document declaration/processing instruction";
    case WC_E_QUOTE:
    case WC_E_EQUAL:
    case WC_E_UNIQUEATTRIBUTE: return "Error parsing element attribute";
    case WC_E_GREATERTHAN:
    case WC_E_NAME:
    case WC_E_NAMECHARACTER: return "Error parsing start element tag";
    case static_cast<unsigned long>(E_OUTOFMEMORY): return "Could not allocate memory";
    default: {
        char text[64];
        snprintf(text, sizeof text, "XML error 0x%08lX", static_cast<unsigned long>(error));
        return text;
    }
    }
}

// Owns one COM reference and drops it at the end of the scope. `p` is open so that creating
// functions can fill it. Do not copy a filled one: both copies would release the same reference.
template <class T>
struct Released {
    T* p = nullptr;
    ~Released()
    {
        if (p)
            p->Release();
    }
};

using CreateReader = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

CreateReader createReader()
{
    // Loaded on first use: mingw-w64 has no import library for it.
    static const CreateReader create = [] {
        // Runs once, and a failure is remembered as well: later calls get the same null. The
        // library is not freed, since the function pointer kept here leads into it.
        const HMODULE xmllite = LoadLibraryW(L"xmllite.dll");
        return xmllite ? reinterpret_cast<CreateReader>(
                             reinterpret_cast<void (*)()>(GetProcAddress(xmllite, "CreateXmlReader")))
                       : nullptr;
    }();
    return create;
}

} // namespace

XmlDocument parseXml(const std::string& text)
{
    XmlDocument document;
    Released<IStream> stream;
    Released<IXmlReader> reader;
    const CreateReader create = createReader();
    if (!create || FAILED(create(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader.p), nullptr))) {
        document.error = "XmlLite is not available";
        return document;
    }
    stream.p = SHCreateMemStream(reinterpret_cast<const BYTE*>(text.data()), static_cast<UINT>(text.size()));
    if (!stream.p) {
        document.error = describe(E_OUTOFMEMORY);
        return document;
    }
    // With DTDs prohibited, a document type declaration makes Read fail, and the text is refused
    // as not well-formed.
    reader.p->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    reader.p->SetInput(stream.p);

    // For <Norbex><Terminal/></Norbex>, Norbex is pushed, then Terminal is pushed and closed at
    // once into Norbex's children; the end tag of Norbex empties the stack and makes it the root.
    std::vector<XmlElement> open; // the elements being read, innermost last
    // Needs a non-empty stack. The finished element is taken off first, so that back() then means
    // its parent.
    auto close = [&] {
        XmlElement done = std::move(open.back());
        open.pop_back();
        if (open.empty())
            document.root = std::move(done);
        else
            open.back().children.push_back(std::move(done));
    };
    XmlNodeType type;
    HRESULT status;
    // Read gives S_OK for each node, S_FALSE at the end of the input and a failure code on an
    // error; the last two are told apart after the loop.
    while ((status = reader.p->Read(&type)) == S_OK) {
        if (type == XmlNodeType_Element) {
            // Leaving here keeps status at S_OK with an empty stack, so the checks after the loop
            // accept the root already read.
            if (document.root && open.empty())
                break; // pugixml, too, reads the first document element only
            XmlElement e;
            const wchar_t* name = nullptr;
            UINT size = 0;
            UINT line = 0;
            reader.p->GetQualifiedName(&name, &size);
            e.name = utf8(name, size);
            reader.p->GetLineNumber(&line);
            e.line = static_cast<int>(line);
            // Asked while the reader still stands on the element: after a move to an attribute,
            // the answer would no longer be about the element.
            const bool empty = reader.p->IsEmptyElement();
            for (HRESULT a = reader.p->MoveToFirstAttribute(); a == S_OK; a = reader.p->MoveToNextAttribute()) {
                const wchar_t* value = nullptr;
                UINT valueSize = 0;
                reader.p->GetQualifiedName(&name, &size);
                reader.p->GetValue(&value, &valueSize);
                e.attributes.emplace_back(utf8(name, size), utf8(value, valueSize));
            }
            open.push_back(std::move(e));
            // An element written as <a/> brings no end-element node, so it is closed here;
            // otherwise the elements after it would become its children.
            if (empty)
                close();
        } else if (type == XmlNodeType_EndElement && !open.empty()) {
            close();
        }
    }
    // Input that ends with elements still open counts as an error even if Read reported none. The
    // root is cleared because an error can also come after it was complete, and callers take a
    // present root as success.
    if (FAILED(status) || !open.empty()) {
        UINT line = 0;
        reader.p->GetLineNumber(&line);
        document.root.reset();
        document.error = describe(FAILED(status) ? status : static_cast<HRESULT>(MX_E_INPUTEND));
        document.errorLine = static_cast<int>(line);
    } else if (!document.root) {
        // The error line stays 0 here, so the settings error names the file without a line.
        document.error = describe(WC_E_ROOTELEMENT);
    }
    return document;
}

} // namespace standin
