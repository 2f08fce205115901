// Norbex.xml's elements through pugixml.
#include "Xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <string_view>

namespace standin {

namespace {

// pugixml reports offsets; people want line numbers.
int lineAt(const std::string& text, ptrdiff_t offset)
{
    if (offset < 0)
        return 0;
    const auto end = text.begin() + std::min<ptrdiff_t>(offset, static_cast<ptrdiff_t>(text.size()));
    return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
}

// Copies an element and its descendants by recursion. Text must be the same string that was
// parsed, because the node offsets are counted from its start. Only child elements are kept;
// character data and comments are dropped.
XmlElement convert(const pugi::xml_node node, const std::string& text)
{
    XmlElement e;
    e.name = node.name();
    e.line = lineAt(text, node.offset_debug());
    for (const pugi::xml_attribute a : node.attributes())
        e.attributes.emplace_back(a.name(), a.value());
    for (const pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element)
            e.children.push_back(convert(child, text));
    return e;
}

} // namespace

XmlDocument parseXml(const std::string& text)
{
    XmlDocument document;
    pugi::xml_document doc;
    // The default options discard comments, so parse_comments is added to keep them in the tree
    // for the check below.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_comments);
    if (!parsed) {
        document.error = parsed.description();
        document.errorLine = lineAt(text, parsed.offset);
        return document;
    }
    // What XML forbids and pugixml lets pass, refused as XmlLite refuses it, so
    // that both builds give one verdict on a file.
    if (const pugi::xml_node bad = doc.find_node([](const pugi::xml_node node) {
            // For a comment the value is what stands between its delimiters, so "a--b" and "a-"
            // are both refused.
            const std::string_view value = node.value();
            return node.type() == pugi::node_comment &&
                   (value.find("--") != std::string_view::npos || value.ends_with('-'));
        })) {
        document.error = "Error parsing comment";
        document.errorLine = lineAt(text, bad.offset_debug());
        return document;
    }
    if (const pugi::xml_node root = doc.document_element())
        document.root = convert(root, text);
    else
        document.error = "no root element";
    return document;
}

} // namespace standin
