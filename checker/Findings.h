// What the checks found, a line each, for a person and as JUnit XML.
#pragma once

#include <comrt/comrt.h>

#include <string>
#include <vector>

namespace check {

struct Finding {
    std::string verdict; // PASS, FAIL, WARN, or SKIP for a check that could not run
    std::string check;
    std::string call; // the interface and method, or what was looked at
    HRESULT hr = S_OK;
    std::string what;
    std::string hint;
};

class Findings {
public:
    // Adds `f`; a second FAIL of a call that failed in another check already
    // follows from the first, so it is a warning that points there.
    void add(Finding f);
    bool has(const std::string& check) const;
    bool failed() const;
    // Whether `check` has a FAIL.
    bool failed(const std::string& check) const;

    // In the order of `defaults`, a check each: its findings, or its default line when it has none.
    void print(const std::vector<Finding>& defaults) const;
    bool writeJUnit(const std::string& path, const std::vector<Finding>& defaults) const;

private:
    std::vector<Finding> m_all;
};

// "0x80004005 Unspecified error"
std::string statusText(HRESULT hr);

} // namespace check
