// CUpdateInfoReader: reads the update information document (XML, through expat) into what the
// new-version dialog shows: the newest version, the what's-new text of every newer entry, this
// build's package file, the oldest version that stays compatible, and a release time. It goes by
// element names alone (nesting is not checked, attributes are ignored) and stops reading entries
// at the first version that is not newer than the installed one. Texts stay UTF-8 as expat hands
// them over. One reader per document; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct XML_ParserStruct;

namespace zelk {

// Up to four dotted unsigned numbers, the low 8 bits of each packed first number highest
// (a.b.c.d gives a<<24 | b<<16 | c<<8 | d); missing numbers count as 0, a text that does not
// begin with a number packs to 0. Packed versions compare as unsigned numbers.
std::uint32_t ParseVersionText(std::string_view text);

class CUpdateInfoReader {
public:
    // The date of an entry as the user reads it (day, month, year of a valid date).
    using DateFormatter = std::function<std::string(unsigned day, unsigned month, unsigned year)>;

    // Copies the document. Without a formatter dates read as "YYYY-MM-DD".
    CUpdateInfoReader(const char* document, std::size_t length, std::uint32_t installedVersion,
                      std::string packageName, DateFormatter formatDate = {});
    ~CUpdateInfoReader();
    CUpdateInfoReader(const CUpdateInfoReader&) = delete;
    CUpdateInfoReader& operator=(const CUpdateInfoReader&) = delete;

    // True when a newer version was read (the text results are filled), or when none was but
    // the document has text directly inside "product" (the text results are empty). False for an
    // empty document or malformed markup; a document that merely stops early is read as far as
    // it goes. releaseTime (may be null): seconds since 1970 UTC, 0 when none was given.
    bool Parse(std::string* latestVersion, std::string* whatsNew, std::string* packageFile,
               std::uint64_t* releaseTime, std::string* compatibleVersion);

private:
    static void StartHandler(void* user, const char* name, const char** attributes);
    static void EndHandler(void* user, const char* name);
    static void CharacterHandler(void* user, const char* text, int length);

    void OnStartElement(const char* name);
    void OnEndElement();
    void OnCharacterData(const char* text, int length);
    void OnElementText(const char* text, int length);
    void OnDate(const char* text);

    std::string m_document;
    XML_ParserStruct* m_parser = nullptr;
    std::string m_element;
    std::uint32_t m_installedVersion;
    std::string m_packageName;
    DateFormatter m_formatDate;
    bool m_productSeen = false;
    bool m_updateApplies = false;
    bool m_accepting = true;
    bool m_buildTimeSeen = false;
    std::uint64_t m_releaseTime = 0;
    std::string m_whatsNew;
    std::string m_latestVersion;
    std::string m_packageFile;
    std::string m_compatibleVersion;
};

}  // namespace zelk
