// The little of XML that Norbex.xml needs, read by the platform's parser
// (pugixml on Linux, XmlLite on Windows): elements with their attributes in
// order (a duplicate kept, to be refused), children, and their lines.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;
    int line = 0;

    const XmlElement* child(const std::string& wanted) const
    {
        for (const XmlElement& c : children)
            if (c.name == wanted)
                return &c;
        return nullptr;
    }
    std::vector<const XmlElement*> childrenNamed(const std::string& wanted) const
    {
        std::vector<const XmlElement*> found;
        for (const XmlElement& c : children)
            if (c.name == wanted)
                found.push_back(&c);
        return found;
    }
    std::optional<std::string> attribute(const std::string& wanted) const
    {
        for (const auto& [name, value] : attributes)
            if (name == wanted)
                return value;
        return std::nullopt;
    }
};

struct XmlDocument {
    std::optional<XmlElement> root; // nothing when the text is not well-formed
    std::string error;
    int errorLine = 0;
};

XmlDocument parseXml(const std::string& text);

} // namespace standin
