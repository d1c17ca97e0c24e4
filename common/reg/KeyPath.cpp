/*
 * Keeps backslash-separated paths in one normal form and compares, joins and splits them. Text
 * that enters through a constructor or an assignment goes through normalize first, and the results
 * of the splits go back through the constructor. Equality and ordering both rest on compare, which
 * ignores case. The prefix and suffix tests look for a separator at the boundary before they
 * compare text, so a match covers whole path components.
 */
#include "common/reg/KeyPath.h"

#include "platform/text.h"

namespace okvlib::reg {

namespace {

std::strong_ordering Order(int result) noexcept {
    return result < 0 ? std::strong_ordering::less
                      : (result > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

// Both ends are stripped before the scan, so text made only of backslashes comes out empty and the
// scan never meets a separator in first or last place.
std::string key_path::normalize(std::string_view text) {
    while (!text.empty() && text.front() == '\\') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '\\') {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            // The first of the pair goes; the kept one is passed over, so a run of three
            // leaves two and a run of four leaves two.
            out.push_back('\\');
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

key_path::key_path(const std::string& text) : m_path(normalize(text)) {}

key_path::key_path(const char* text) : m_path(normalize(text != nullptr ? text : "")) {}

key_path& key_path::operator=(const std::string& text) {
    m_path = normalize(text);
    return *this;
}

key_path& key_path::operator=(const char* text) {
    m_path = normalize(text != nullptr ? text : "");
    return *this;
}

int key_path::compare(std::string_view other) const noexcept {
    return platform::CompareNoCase(m_path, other);
}

int key_path::compare(const key_path& other) const noexcept {
    return this == &other ? 0 : compare(std::string_view(other.m_path));
}

key_path& key_path::operator/=(const key_path& right) {
    // An empty side is handled before the separator is added; otherwise "a" joined with nothing
    // would become "a\", which is not in normal form.
    if (right.empty()) {
        return *this;
    }
    if (m_path.empty()) {
        m_path = right.m_path;
        return *this;
    }
    m_path += '\\';
    m_path += right.m_path;
    return *this;
}

bool operator==(const key_path& a, const key_path& b) noexcept {
    return a.compare(b) == 0;
}

bool operator==(const key_path& a, const char* b) noexcept {
    return a.compare(std::string_view(b != nullptr ? b : "")) == 0;
}

std::strong_ordering operator<=>(const key_path& a, const key_path& b) noexcept {
    return Order(a.compare(b));
}

std::strong_ordering operator<=>(const key_path& a, const char* b) noexcept {
    return Order(a.compare(std::string_view(b != nullptr ? b : "")));
}

key_path operator/(const key_path& left, const key_path& right) {
    key_path joined(left);
    joined /= right;
    return joined;
}

bool is_subkey_path_of(const key_path& path, const key_path& prefix) noexcept {
    const std::string& p = path.str();
    const std::string& q = prefix.str();
    // The size test comes first because the index and substr below rely on it.
    if (q.size() > p.size()) {
        return false;
    }
    // With prefix "Soft" and path "Software", p[4] is 'w', so the path is rejected although its
    // text starts the same. An empty prefix accepts only an empty path.
    if (p.size() > q.size() && p[q.size()] != '\\') {
        return false;
    }
    return platform::EqualsNoCase(std::string_view(p).substr(0, q.size()), q);
}

bool ends_with_path(const key_path& path, const key_path& suffix) noexcept {
    const std::string& p = path.str();
    const std::string& s = suffix.str();
    if (s.size() > p.size()) {
        return false;
    }
    // For "A\Run" and "Run" the index is 5 - 3 - 1 = 1, the separator. An empty suffix matches
    // only an empty path.
    if (p.size() > s.size() && p[p.size() - s.size() - 1] != '\\') {
        return false;
    }
    return platform::EqualsNoCase(std::string_view(p).substr(p.size() - s.size()), s);
}

key_path split_first(const key_path& path, std::string* first) {
    const std::string& p = path.str();
    const std::size_t at = p.find('\\');
    if (at == std::string::npos) {
        if (first != nullptr) {
            *first = p;
        }
        return key_path();
    }
    if (first != nullptr) {
        *first = p.substr(0, at);
    }
    // The constructor normalises the rest again: with two backslashes between "a" and "b", the
    // remainder "\b" becomes "b".
    return key_path(p.substr(at + 1));
}

key_path split_last(const key_path& path, std::string* last) {
    const std::string& p = path.str();
    const std::size_t at = p.rfind('\\');
    if (at == std::string::npos) {
        if (last != nullptr) {
            *last = p;
        }
        return key_path();
    }
    if (last != nullptr) {
        *last = p.substr(at + 1);
    }
    return key_path(p.substr(0, at));
}

bool name_less::operator()(std::string_view a, std::string_view b) const noexcept {
    return platform::CompareNoCase(a, b) < 0;
}

bool names_equal(std::string_view a, std::string_view b) noexcept {
    return platform::EqualsNoCase(a, b);
}

}  // namespace okvlib::reg
