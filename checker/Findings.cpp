/*
 * Gathers the verdicts of the checks and writes them out as text lines or as JUnit XML. Repeats
 * and follow-on failures are settled when a finding is added, so the order of adding decides which
 * one stays a FAIL. Both outputs take their list from the same ordering step, which follows the
 * caller's default lines; a finding whose check has no default line appears in neither, though it
 * still counts in the queries for failures.
 */
#include "Findings.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace check {

namespace {

std::string codeOf(HRESULT hr)
{
    // Room for "0x", eight digits and the terminator, 11 bytes in all.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return code;
}

} // namespace

std::string statusText(HRESULT hr)
{
    const char* text = CoGetStatusText(hr);
    return codeOf(hr) + " " + (text ? text : "(no text for this code)");
}

void Findings::add(Finding f)
{
    for (const Finding& earlier : m_all) {
        // The verdict, code and hint are not compared: the first finding with this check, call and
        // text wins, and a later one is dropped even if it is worse.
        if (earlier.check == f.check && earlier.call == f.call && earlier.what == f.what)
            return;
        // Once lowered, `f` is no longer a FAIL, so the hint keeps naming the earliest failure.
        // The loop still goes on, because a later entry may yet prove `f` a repeat. Example: a
        // FAIL of call X under check A turns a FAIL of X under check B into a WARN pointing to A.
        if (f.verdict == "FAIL" && earlier.verdict == "FAIL" && earlier.check != f.check && earlier.call == f.call) {
            f.verdict = "WARN";
            f.hint = "follows from the " + earlier.check + " failure of this call";
        }
    }
    m_all.push_back(std::move(f));
}

bool Findings::has(const std::string& check) const
{
    return std::any_of(m_all.begin(), m_all.end(), [&](const Finding& f) { return f.check == check; });
}

bool Findings::failed() const
{
    // Lowering a follow-on failure to WARN cannot hide a failed run, since the FAIL it points to
    // stays in the list.
    return std::any_of(m_all.begin(), m_all.end(), [](const Finding& f) { return f.verdict == "FAIL"; });
}

bool Findings::failed(const std::string& check) const
{
    return std::any_of(m_all.begin(), m_all.end(),
                       [&](const Finding& f) { return f.verdict == "FAIL" && f.check == check; });
}

namespace {

std::vector<Finding> ordered(const std::vector<Finding>& all, const std::vector<Finding>& defaults)
{
    // Walks the defaults outside and the findings inside, so checks come in the defaults' order
    // and the findings of one check in the order they were added.
    std::vector<Finding> out;
    for (const Finding& fallback : defaults) {
        bool any = false;
        for (const Finding& f : all)
            if (f.check == fallback.check) {
                out.push_back(f);
                any = true;
            }
        if (!any)
            out.push_back(fallback);
    }
    return out;
}

// The status only where a call failed: a success code says nothing a line needs.
// The 32-bit codes by their number alone: the line's own sentence names each
// missing part and its fix, which their text would say again.
std::string statusPart(HRESULT hr)
{
    if (hr == COMRT_E_NO_32BIT_KERNEL || hr == COMRT_E_NO_WINE32)
        return " [" + codeOf(hr) + "]";
    return FAILED(hr) ? " [" + statusText(hr) + "]" : "";
}

std::string xml(const std::string& text)
{
    std::string out;
    // Unsigned on purpose: as signed chars, the UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be turned into spaces.
    for (const unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // Control characters, line feeds among them, become spaces; only the tab is kept.
        default: out += c < 0x20 && c != '\t' ? ' ' : static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

void Findings::print(const std::vector<Finding>& defaults) const
{
    for (const Finding& f : ordered(m_all, defaults))
        std::printf("%s  %s: %s: %s%s%s%s\n", f.verdict.c_str(), f.check.c_str(), f.call.c_str(), f.what.c_str(),
                    statusPart(f.hr).c_str(), f.hint.empty() ? "" : "; hint: ", f.hint.c_str());
}

bool Findings::writeJUnit(const std::string& path, const std::vector<Finding>& defaults) const
{
    const std::vector<Finding> all = ordered(m_all, defaults);
    // Counted on the ordered list, default lines included, so the totals agree with the test cases
    // written below.
    const auto failures = std::count_if(all.begin(), all.end(), [](const Finding& f) { return f.verdict == "FAIL"; });
    const auto skipped = std::count_if(all.begin(), all.end(), [](const Finding& f) { return f.verdict == "SKIP"; });
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites>\n<testsuite name=\"norbex-check\" tests=\"" << all.size() << "\" failures=\"" << failures
        << "\" skipped=\"" << skipped << "\">\n";
    for (const Finding& f : all) {
        out << "  <testcase classname=\"" << xml(f.check) << "\" name=\"" << xml(f.call + ": " + f.what) << "\">";
        const std::string status = FAILED(f.hr) ? statusText(f.hr) : "";
        // Joins only the parts that exist: code and hint give "0x... text; hint: ...", a hint
        // alone gives "hint: ...", and neither gives an empty string.
        const std::string text = status + (f.hint.empty() ? "" : (status.empty() ? "hint: " : "; hint: ") + f.hint);
        if (f.verdict == "FAIL")
            out << "<failure message=\"" << xml(f.what) << "\">" << xml(text) << "</failure>";
        else if (f.verdict == "WARN")
            out << "<system-out>WARN " << xml(f.what + (text.empty() ? "" : " [" + text + "]")) << "</system-out>";
        else if (f.verdict == "SKIP")
            out << "<skipped message=\"" << xml(f.what) << "\"/>";
        out << "</testcase>\n";
    }
    out << "</testsuite>\n</testsuites>\n";
    return static_cast<bool>(out);
}

} // namespace check
