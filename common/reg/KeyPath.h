// A registry key path kept in normal form (no backslash at either end; inside, of each pair of
// neighbouring backslashes the first is dropped, scanning once from the left), compared without
// regard to ASCII case as the registry compares names.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace okvlib::reg {

class key_path {
public:
    key_path() = default;
    key_path(const std::string& text);  // NOLINT: a path converts from its text
    key_path(const char* text);         // NOLINT: as above; null is taken as empty
    key_path& operator=(const std::string& text);
    key_path& operator=(const char* text);

    const std::string& str() const noexcept { return m_path; }
    const char* c_str() const noexcept { return m_path.c_str(); }
    bool empty() const noexcept { return m_path.empty(); }
    std::size_t size() const noexcept { return m_path.size(); }

    // Case-insensitive three-way comparison; a path compared with itself is equal at once.
    int compare(std::string_view other) const noexcept;
    int compare(const key_path& other) const noexcept;

    key_path& operator/=(const key_path& right);

    // The normal form of a text.
    static std::string normalize(std::string_view text);

private:
    std::string m_path;
};

bool operator==(const key_path& a, const key_path& b) noexcept;
bool operator==(const key_path& a, const char* b) noexcept;
std::strong_ordering operator<=>(const key_path& a, const key_path& b) noexcept;
std::strong_ordering operator<=>(const key_path& a, const char* b) noexcept;

// The right side is normalised; an empty side yields the other, else one backslash joins them.
key_path operator/(const key_path& left, const key_path& right);

// Whether `path` is `prefix` or continues it after a backslash (case-insensitive).
bool is_subkey_path_of(const key_path& path, const key_path& prefix) noexcept;
// Whether `path` is `suffix` or ends with it right after a backslash (case-insensitive).
bool ends_with_path(const key_path& path, const key_path& suffix) noexcept;
// The part after the first backslash; the part before it goes to *first. A path without a
// backslash goes whole to *first and gives an empty result.
key_path split_first(const key_path& path, std::string* first = nullptr);
// The part before the last backslash; the part after it goes to *last. A path without a
// backslash goes whole to *last and gives an empty result.
key_path split_last(const key_path& path, std::string* last = nullptr);

// Value and key names compared without regard to case, for ordered containers.
struct name_less {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
// Case-insensitive equality of two names.
bool names_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace okvlib::reg
