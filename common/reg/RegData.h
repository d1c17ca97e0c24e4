// A typed registry value: the value type and a private copy of its bytes, with getters that
// refuse a value of another type and setters that build the registry's byte image. Wide text is
// UTF-16 as the REG_SZ and REG_MULTI_SZ images hold it; narrow text is UTF-8 and goes through
// the access layer's conversions. Failures are logged and reported as false (or null); nothing
// is thrown.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace okvlib::reg {

// "REG_NONE" ... "REG_QWORD" for the types 0 to 11, "Unknown" for any other.
const char* value_type_name(std::uint32_t type) noexcept;

class data {
public:
    data();
    data(const data& other);
    data(data&& other) noexcept;
    data(const std::string& text);
    data(const std::u16string& text);
    data(const std::list<std::string>& texts);
    data(const std::list<std::u16string>& texts);
    data(std::uint32_t value);
    data(std::uint64_t value);
    data(const char* text);
    data(const char16_t* text);
    data(const void* bytes, std::uint32_t size);  // REG_BINARY
    data(std::uint32_t type, const void* bytes, std::uint32_t size);

    virtual ~data();
    // Undefined again: REG_NONE, no bytes.
    virtual void clear();
    virtual data& operator=(data&& other) noexcept;
    virtual data& operator=(const data& other);
    // The typed value, or 0 / empty when the type differs.
    virtual operator std::uint32_t() const;
    virtual operator std::uint64_t() const;
    virtual operator std::u16string() const;
    virtual operator std::string() const;
    virtual operator std::list<std::u16string>() const;
    virtual operator std::list<std::string>() const;
    // Same type and the same bytes.
    virtual bool operator==(const data& other) const;
    virtual bool operator!=(const data& other) const;
    // REG_NONE, REG_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ and REG_QWORD.
    virtual bool is_supported_type(std::uint32_t type) const;
    virtual bool is_defined() const;
    virtual std::uint32_t get_type() const;
    // The type, size and bytes of any value. Without ppCopy the object's own bytes (valid until
    // it changes); with it a malloc'd copy, also stored in *ppCopy, that the caller frees.
    virtual const void* get_data(std::uint32_t* pType, std::uint32_t* pSize, void** ppCopy) const;
    // Stores a copy of the bytes under a supported type; the bytes are not checked against it.
    virtual bool set_data(std::uint32_t type, const void* bytes, std::uint32_t size);

    virtual bool get(data& out) const;
    virtual bool get(std::list<std::string>& out) const;
    // REG_MULTI_SZ: the strings, an unterminated last one included; empty strings inside the
    // value become empty elements.
    virtual bool get(std::list<std::u16string>& out) const;
    virtual bool get(std::string& out) const;
    // REG_SZ: the text up to its first NUL; REG_MULTI_SZ: each string followed by a line feed.
    virtual bool get(std::u16string& out) const;
    // REG_BINARY bytes, as get_data gives them.
    virtual const void* get(std::uint32_t* pSize, void** ppCopy) const;
    // REG_QWORD and REG_DWORD, little-endian; fewer bytes than the width are extended with
    // zeros, more are refused.
    virtual bool get(std::uint64_t& out) const;
    virtual bool get(std::uint32_t& out) const;

    virtual bool set(const data& other);
    virtual bool set(const std::list<std::string>& texts);
    virtual bool set(const std::list<std::u16string>& texts);
    virtual bool set(const char* text);      // null is the empty text
    virtual bool set(const char16_t* text);  // null is the empty text
    virtual bool set(const std::string& text);
    virtual bool set(const std::u16string& text);
    virtual bool set(const void* bytes, std::uint32_t size);
    virtual bool set(std::uint64_t value);
    virtual bool set(std::uint32_t value);

private:
    // Stores a new image the object now owns (old bytes freed).
    void adopt(std::uint32_t type, std::uint8_t* bytes, std::uint32_t size);
    // A malloc'd block for a new image of `type`; logs and gives null when none can be had.
    static std::uint8_t* allocate(const char* op, std::uint64_t size, std::uint32_t type);
    // Logs a type mismatch and returns false.
    bool mismatch(std::uint32_t required) const;
    template <typename T>
    bool get_integer(std::uint32_t type, T& out) const;

    std::uint32_t m_nType = 0;
    std::uint8_t* m_pData = nullptr;
    std::uint32_t m_nSize = 0;
};

}  // namespace okvlib::reg
