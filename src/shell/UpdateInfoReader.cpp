#include "src/shell/UpdateInfoReader.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace zelk {

namespace {

// The longest piece of character data looked at; longer pieces are cut.
constexpr std::size_t kPieceBytes = 1023;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One "%u" conversion: blanks, an optional sign, at least one digit; the value wraps at 32 bits
// as an unsigned conversion does. Advances `at` past what it read; false when no digit follows.
bool ReadUnsigned(const char*& at, std::uint32_t* value) {
    const char* p = at;
    while (IsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    std::uint32_t number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10u + static_cast<std::uint32_t>(*p - '0');
    }
    *value = negative ? 0u - number : number;
    at = p;
    return true;
}

// Numbers separated by `separator`, as a scanf pattern "%u<sep>%u..." reads them: it stops at the
// first one missing; the numbers not read stay 0.
template <std::size_t N>
void ReadNumbers(const char* text, char separator, std::uint32_t (&numbers)[N]) {
    const char* at = text;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            if (*at != separator) {
                return;
            }
            ++at;
        }
        if (!ReadUnsigned(at, &numbers[i])) {
            return;
        }
    }
}

bool IsLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A date the system calendar accepts (years 1601 to 30827).
bool IsValidDate(unsigned day, unsigned month, unsigned year) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    const unsigned last = month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
    return day <= last;
}

// Days from 1970-01-01 to the date (proleptic Gregorian; negative before 1970).
std::int64_t DaysSinceEpoch(unsigned day, unsigned month, unsigned year) {
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t m = month;
    const std::int64_t dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::string IsoDate(unsigned day, unsigned month, unsigned year) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", year, month, day);
    return text;
}

}  // namespace

std::uint32_t ParseVersionText(std::string_view text) {
    const std::string terminated(text.substr(0, text.find('\0')));
    std::uint32_t numbers[4] = {};
    ReadNumbers(terminated.c_str(), '.', numbers);
    return (numbers[0] & 0xFFu) << 24 | (numbers[1] & 0xFFu) << 16 | (numbers[2] & 0xFFu) << 8 |
           (numbers[3] & 0xFFu);
}

CUpdateInfoReader::CUpdateInfoReader(const char* document, std::size_t length,
                                     std::uint32_t installedVersion, std::string packageName,
                                     DateFormatter formatDate)
    : m_installedVersion(installedVersion),
      m_packageName(std::move(packageName)),
      m_formatDate(formatDate ? std::move(formatDate) : DateFormatter(IsoDate)) {
    // The parser takes a signed length: a document beyond it is refused as a whole.
    if (length <= static_cast<std::size_t>(INT_MAX) && document != nullptr) {
        m_document.assign(document, length);
    }
    m_parser = XML_ParserCreate(nullptr);
    if (m_parser == nullptr) {
        return;
    }
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
    // The whole document comes in one call: nothing is held back for a later one.
    XML_SetReparseDeferralEnabled(m_parser, XML_FALSE);
#endif
    XML_SetUserData(m_parser, this);
    XML_SetCharacterDataHandler(m_parser, &CUpdateInfoReader::CharacterHandler);
    XML_SetElementHandler(m_parser, &CUpdateInfoReader::StartHandler,
                          &CUpdateInfoReader::EndHandler);
}

CUpdateInfoReader::~CUpdateInfoReader() {
    if (m_parser != nullptr) {
        XML_ParserFree(m_parser);
    }
}

void CUpdateInfoReader::StartHandler(void* user, const char* name, const char** /*attributes*/) {
    static_cast<CUpdateInfoReader*>(user)->OnStartElement(name);
}

void CUpdateInfoReader::EndHandler(void* user, const char* /*name*/) {
    static_cast<CUpdateInfoReader*>(user)->OnEndElement();
}

void CUpdateInfoReader::CharacterHandler(void* user, const char* text, int length) {
    static_cast<CUpdateInfoReader*>(user)->OnCharacterData(text, length);
}

void CUpdateInfoReader::OnStartElement(const char* name) {
    m_element = name;
}

void CUpdateInfoReader::OnEndElement() {
    m_element.clear();
}

void CUpdateInfoReader::OnCharacterData(const char* text, int length) {
    char piece[kPieceBytes + 1];
    const std::size_t size = length > 0 ? std::min<std::size_t>(length, kPieceBytes) : 0;
    std::memcpy(piece, text, size);
    piece[size] = '\0';
    OnElementText(piece, length);
}

void CUpdateInfoReader::OnElementText(const char* text, int length) {
    // expat hands every line break over as a piece of its own.
    const bool lineBreak = text[0] == '\n';
    if (m_element == "product") {
        m_productSeen = true;
    }
    if (m_element == "update") {
        m_updateApplies = true;
    }
    if (m_updateApplies && m_element == "origin" && m_accepting && !lineBreak &&
        ParseVersionText(text) > m_installedVersion) {
        m_updateApplies = false;  // this entry cannot be installed over the running version
    }
    if (m_updateApplies && m_element == m_packageName && m_accepting && m_packageFile.empty()) {
        m_packageFile = text;
    }
    if (m_element == "compatible" && m_accepting && !lineBreak && m_compatibleVersion.empty()) {
        m_compatibleVersion = text;
    }
    if (m_element == "version" && m_accepting && !lineBreak) {
        if (ParseVersionText(text) > m_installedVersion) {
            if (m_latestVersion.empty()) {
                m_latestVersion = text;
            }
            if (!m_whatsNew.empty()) {
                m_whatsNew += "\r\n\r\n\r\n";
            }
            m_whatsNew += "Version ";
            m_whatsNew += text;
            m_whatsNew += ". ";
        } else {
            m_accepting = false;  // entries come newest first: nothing after this is newer
        }
    }
    if (m_element == "date" && length != 1 && m_accepting) {
        OnDate(text);
    }
    if (m_element == "buildtime" && !m_buildTimeSeen && length != 1 && m_accepting) {
        const char* at = text;
        std::uint32_t seconds = 0;
        if (ReadUnsigned(at, &seconds)) {
            m_releaseTime = seconds;
        }
        m_buildTimeSeen = true;
    }
    if (m_element == "whatsnew" && m_accepting) {
        if (lineBreak) {
            m_whatsNew += '\r';
        }
        m_whatsNew += text;
    }
}

void CUpdateInfoReader::OnDate(const char* text) {
    std::uint32_t numbers[3] = {};  // day, month, year
    ReadNumbers(text, '/', numbers);
    if (IsValidDate(numbers[0], numbers[1], numbers[2])) {
        if (m_releaseTime == 0) {
            const std::int64_t seconds = DaysSinceEpoch(numbers[0], numbers[1], numbers[2]) * 86400;
            m_releaseTime = static_cast<std::uint64_t>(seconds);
        }
        std::string date = m_formatDate(numbers[0], numbers[1], numbers[2]);
        if (date.size() > 99) {
            date.resize(99);
        }
        m_whatsNew += date;
    }
    m_whatsNew += "\r\n";
}

bool CUpdateInfoReader::Parse(std::string* latestVersion, std::string* whatsNew,
                              std::string* packageFile, std::uint64_t* releaseTime,
                              std::string* compatibleVersion) {
    if (m_document.empty() || m_parser == nullptr) {
        latestVersion->clear();
        whatsNew->clear();
        compatibleVersion->clear();
        return false;
    }
    // One call, not the final piece: a document that stops early is no error; malformed markup
    // in the bytes given is.
    if (XML_Parse(m_parser, m_document.data(), static_cast<int>(m_document.size()), XML_FALSE) ==
        XML_STATUS_ERROR) {
        whatsNew->clear();
        return false;
    }
    *packageFile = m_updateApplies ? m_packageFile : std::string();
    if (releaseTime != nullptr) {
        *releaseTime = m_releaseTime;
    }
    if (m_whatsNew.empty()) {
        latestVersion->clear();
        whatsNew->clear();
        packageFile->clear();
        compatibleVersion->clear();
        return m_productSeen;
    }
    *latestVersion = m_latestVersion;
    *whatsNew = m_whatsNew;
    *compatibleVersion = m_compatibleVersion;
    return true;
}

}  // namespace zelk
