/*
 * Holds one registry value as a type, a size and a malloc'd byte block, and converts between that
 * image and C++ strings, lists, integers and raw bytes. A setter completes a new block before
 * adopt frees the old one, so a failed setter leaves the previous value intact. The typed getters
 * check the type before they decode; the UTF-8 ones are layered on the UTF-16 ones through the api
 * conversions. Throughout, m_pData is null exactly when the type is REG_NONE, because a defined
 * value owns a block even at size 0.
 */
#include "common/reg/RegData.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "common/MallocBuffer.h"
#include "common/RegLog.h"
#include "common/reg/RegApi.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTypes.h"

namespace okvlib::reg {

using platform::registry::REG_BINARY;
using platform::registry::REG_DWORD;
using platform::registry::REG_MULTI_SZ;
using platform::registry::REG_NONE;
using platform::registry::REG_QWORD;
using platform::registry::REG_SZ;

namespace {

// The largest image a value can have, since m_nSize counts bytes in 32 bits. Sizes are computed in
// 64 bits and compared with this before they are narrowed.
constexpr std::uint64_t kMaxImage = std::numeric_limits<std::uint32_t>::max();

// Joins two bytes as little-endian, whatever the host's byte order or the alignment: 41 00 gives
// 0x0041. The caller keeps 2 * index + 1 inside the buffer.
char16_t UnitAt(const std::uint8_t* bytes, std::size_t index) {
    return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

// Returns the position behind the NUL, so that texts can be laid end to end. The caller provides
// (length + 1) * 2 bytes; "ab" takes 6.
std::uint8_t* PutUnits(std::uint8_t* out, const std::u16string& text) {
    for (const char16_t unit : text) {
        *out++ = static_cast<std::uint8_t>(unit & 0xFF);
        *out++ = static_cast<std::uint8_t>(unit >> 8);
    }
    *out++ = 0;  // the terminating NUL
    *out++ = 0;
    return out;
}

// A malloc'd block of at least one byte, so that a value of no bytes still owns a block.
std::uint8_t* Block(std::uint64_t size) {
    return static_cast<std::uint8_t*>(std::malloc(size != 0 ? static_cast<std::size_t>(size) : 1));
}

}  // namespace

// The store names the types for its own tools; the library's messages use the same names.
const char* value_type_name(std::uint32_t type) noexcept {
    return platform::registry::ValueTypeName(type);
}

data::data() = default;
// The constructors delegate to the default one first, so the members already describe an empty
// value when the assignment or setter frees the old block. If that setter fails, the object stays
// undefined.
data::data(const data& other) : data() {
    *this = other;
}
data::data(data&& other) noexcept : data() {
    *this = std::move(other);
}
data::data(const std::string& text) : data() {
    set(text);
}
data::data(const std::u16string& text) : data() {
    set(text);
}
data::data(const std::list<std::string>& texts) : data() {
    set(texts);
}
data::data(const std::list<std::u16string>& texts) : data() {
    set(texts);
}
data::data(std::uint32_t value) : data() {
    set(value);
}
data::data(std::uint64_t value) : data() {
    set(value);
}
data::data(const char* text) : data() {
    set(text);
}
data::data(const char16_t* text) : data() {
    set(text);
}
data::data(const void* bytes, std::uint32_t size) : data() {
    set(bytes, size);
}
data::data(std::uint32_t type, const void* bytes, std::uint32_t size) : data() {
    set_data(type, bytes, size);
}

data::~data() {
    std::free(m_pData);
}

void data::clear() {
    std::free(m_pData);
    m_pData = nullptr;
    m_nType = REG_NONE;
    m_nSize = 0;
}

data& data::operator=(data&& other) noexcept {
    // Without this test, clear would destroy the value that is about to be moved. The exchanges
    // below leave the source undefined, so the block keeps a single owner.
    if (this == &other) {
        return *this;
    }
    clear();
    m_nType = std::exchange(other.m_nType, REG_NONE);
    m_pData = std::exchange(other.m_pData, nullptr);
    m_nSize = std::exchange(other.m_nSize, 0);
    return *this;
}

data& data::operator=(const data& other) {
    if (this != &other) {
        set(other);
    }
    return *this;
}

data::operator std::uint32_t() const {
    std::uint32_t value = 0;
    // A wrong type or an oversized value gives 0, just like a stored zero; get tells them apart.
    return get(value) ? value : 0;
}

data::operator std::uint64_t() const {
    std::uint64_t value = 0;
    return get(value) ? value : 0;
}

data::operator std::u16string() const {
    std::u16string value;
    return get(value) ? value : std::u16string();
}

data::operator std::string() const {
    std::string value;
    return get(value) ? value : std::string();
}

data::operator std::list<std::u16string>() const {
    std::list<std::u16string> value;
    get(value);
    return value;
}

data::operator std::list<std::string>() const {
    std::list<std::string> value;
    get(value);
    return value;
}

bool data::operator==(const data& other) const {
    if (this == &other) {
        return true;
    }
    if (m_nType != other.m_nType || m_nSize != other.m_nSize) {
        return false;
    }
    // Size 0 is answered without memcmp because the pointers of two undefined values are null.
    return m_nSize == 0 || std::memcmp(m_pData, other.m_pData, m_nSize) == 0;
}

bool data::operator!=(const data& other) const {
    return !(*this == other);
}

// set_data uses this list to keep other types out, REG_EXPAND_SZ for instance, so the getters
// never meet one.
bool data::is_supported_type(std::uint32_t type) const {
    return type == REG_NONE || type == REG_SZ || type == REG_BINARY || type == REG_DWORD ||
           type == REG_MULTI_SZ || type == REG_QWORD;
}

bool data::is_defined() const {
    return m_nType != REG_NONE;
}

std::uint32_t data::get_type() const {
    return m_nType;
}

// The copy is made before the type and size are written, so after a failed malloc *ppCopy is null
// and the other outputs are untouched. For an undefined value the plain call returns null, while a
// requested copy is a one-byte block with size 0.
const void* data::get_data(std::uint32_t* pType, std::uint32_t* pSize, void** ppCopy) const {
    if (ppCopy != nullptr) {
        *ppCopy = nullptr;
        std::uint8_t* const copy = Block(m_nSize);
        if (copy == nullptr) {
            log(0, "okvlib::reg::data::get_data: Failed to call malloc(%u). ValueType=%s", m_nSize,
                value_type_name(m_nType));
            return nullptr;
        }
        if (m_nSize != 0) {
            std::memcpy(copy, m_pData, m_nSize);
        }
        *ppCopy = copy;
    }
    if (pType != nullptr) {
        *pType = m_nType;
    }
    if (pSize != nullptr) {
        *pSize = m_nSize;
    }
    return ppCopy != nullptr ? *ppCopy : m_pData;
}

bool data::set_data(std::uint32_t type, const void* bytes, std::uint32_t size) {
    if (!is_supported_type(type)) {
        log(0, "okvlib::reg::data::set_data: Registry value type is not supported. ValueType=%s",
            value_type_name(type));
        return false;
    }
    if (bytes == nullptr && size != 0) {
        log(0,
            "okvlib::reg::data::set_data: pData is NULL but cbData is not NULL. ValueType=%s, "
            "cbData=%u",
            value_type_name(type), size);
        return false;
    }
    if (type == REG_NONE) {
        clear();  // a value without a type holds nothing this library can read
        return true;
    }
    // The bytes are copied before adopt frees the old block, so the source may lie inside this
    // object's own block.
    std::uint8_t* const copy = Block(size);
    if (copy == nullptr) {
        log(0, "okvlib::reg::data::set_data: Failed to call malloc(%u). ValueType=%s", size,
            value_type_name(type));
        return false;
    }
    if (size != 0) {
        std::memcpy(copy, bytes, size);
    }
    adopt(type, copy, size);
    return true;
}

bool data::get(data& out) const {
    return out.set(*this);
}

bool data::get(std::list<std::string>& out) const {
    std::list<std::u16string> wide;
    if (!get(wide)) {
        return false;
    }
    // Cleared after the wide list has been read, so a type mismatch leaves out as it was. A failed
    // conversion, by contrast, returns with the elements converted so far.
    out.clear();
    api converter;
    for (const std::u16string& text : wide) {
        std::uint32_t failed = 0;
        out.emplace_back();
        converter.wstring_to_string(text, out.back(), &failed);
        if (failed != 0) {
            return false;
        }
    }
    return true;
}

bool data::get(std::list<std::u16string>& out) const {
    if (m_nType != REG_MULTI_SZ) {
        return mismatch(REG_MULTI_SZ);
    }
    // Rounds up to whole characters: 5 bytes give 3, and the missing high byte is 0 from the
    // memset below.
    const std::uint64_t n = (std::uint64_t{m_nSize} + 1) / 2;
    fmalloc_buffer<1024> scratch;
    const std::uint64_t bytes = (n + 2) * 2;
    auto* const buffer = static_cast<std::uint8_t*>(scratch.malloc(bytes));
    if (buffer == nullptr) {
        log(0, "okvlib::reg::data::get: Failed to call malloc(%u). ValueType=%s",
            static_cast<std::uint32_t>(bytes), value_type_name(m_nType));
        return false;
    }
    std::memset(buffer, 0, static_cast<std::size_t>(bytes));
    if (m_nSize != 0) {
        std::memcpy(buffer, m_pData, m_nSize);
    }
    // An unterminated list is ended by the two zero characters behind the copy.
    std::uint64_t count = n;
    // count must cover the NUL of the last string and the NUL of the list. For A alone n is 1 and
    // count becomes 3; for A NUL n is 2 and count becomes 3; for A NUL NUL count stays 3.
    if (n >= 1 && UnitAt(buffer, n - 1) != 0) {
        count = n + 2;
    } else if (n >= 2 && UnitAt(buffer, n - 2) != 0) {
        count = n + 1;
    }
    out.clear();
    std::uint64_t at = 0;
    // A single character left over is the NUL that ends the list, so an element needs two. A NUL
    // NUL B NUL NUL yields A, an empty string and B, and stops at 5 of 6. The inner loop needs no
    // bound because the character at count - 1 is zero.
    while (count - at >= 2) {
        std::u16string text;
        while (UnitAt(buffer, at) != 0) {
            text.push_back(UnitAt(buffer, at++));
        }
        ++at;  // past its NUL
        out.push_back(std::move(text));
    }
    return true;
}

bool data::get(std::string& out) const {
    std::u16string wide;
    if (!get(wide)) {
        return false;
    }
    std::string narrow;
    std::uint32_t failed = 0;
    api().wstring_to_string(wide, narrow, &failed);
    if (failed != 0) {
        return false;
    }
    out = std::move(narrow);
    return true;
}

bool data::get(std::u16string& out) const {
    if (m_nType == REG_MULTI_SZ) {
        std::list<std::u16string> texts;
        if (!get(texts)) {
            return false;
        }
        std::u16string joined;
        // The last string gets its line feed too: a and b give "a\nb\n", and an empty list gives
        // an empty text.
        for (const std::u16string& text : texts) {
            joined += text;
            joined += u'\n';
        }
        out = std::move(joined);
        return true;
    }
    if (m_nType != REG_SZ) {
        log(0,
            "okvlib::reg::data::get: Registry value type does not match. "
            "RequiredType=[%s|%s], CurrentType=%s",
            value_type_name(REG_SZ), value_type_name(REG_MULTI_SZ), value_type_name(m_nType));
        return false;
    }
    // An odd last byte is the low half of a last character; an unterminated text ends with
    // the value.
    std::u16string text;
    // Rounded up to whole characters; with 3 bytes the second character takes 0 as its high byte
    // instead of reading past the block.
    const std::size_t units = (std::size_t{m_nSize} + 1) / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint8_t low = m_pData[2 * i];
        const std::uint8_t high = 2 * i + 1 < m_nSize ? m_pData[2 * i + 1] : 0;
        const auto unit = static_cast<char16_t>(low | (high << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    out = std::move(text);
    return true;
}

// With the right type the result is non-null even for zero bytes, so null means a wrong type or no
// memory.
const void* data::get(std::uint32_t* pSize, void** ppCopy) const {
    if (m_nType != REG_BINARY) {
        mismatch(REG_BINARY);
        return nullptr;
    }
    if (ppCopy == nullptr) {
        if (pSize != nullptr) {
            *pSize = m_nSize;
        }
        return m_pData;
    }
    *ppCopy = nullptr;
    std::uint8_t* const copy = Block(m_nSize);
    if (copy == nullptr) {
        log(0, "okvlib::reg::data::get: Failed to call malloc(%u). ValueType=%s", m_nSize,
            value_type_name(m_nType));
        return nullptr;
    }
    if (m_nSize != 0) {
        std::memcpy(copy, m_pData, m_nSize);
    }
    *ppCopy = copy;
    if (pSize != nullptr) {
        *pSize = m_nSize;
    }
    return copy;
}

template <typename T>
bool data::get_integer(std::uint32_t type, T& out) const {
    if (m_nType != type) {
        return mismatch(type);
    }
    // This limit also keeps the shift below within the width of T. Bytes count from the lowest: 01
    // 02 03 in a REG_DWORD gives 0x00030201, and no bytes give 0.
    if (m_nSize > sizeof(T)) {
        log(0,
            "okvlib::reg::data::get: Registry value is longer than its type. ValueType=%s, "
            "Size=%u",
            value_type_name(m_nType), m_nSize);
        return false;
    }
    T value = 0;
    for (std::uint32_t i = 0; i < m_nSize; ++i) {
        value |= static_cast<T>(m_pData[i]) << (8 * i);
    }
    out = value;
    return true;
}

bool data::get(std::uint64_t& out) const {
    return get_integer(REG_QWORD, out);
}

bool data::get(std::uint32_t& out) const {
    return get_integer(REG_DWORD, out);
}

bool data::set(const data& other) {
    if (this == &other) {
        return true;
    }
    // An undefined source has no block to copy; this object becomes undefined too, and that counts
    // as success.
    if (!other.is_defined()) {
        clear();
        return true;
    }
    std::uint8_t* const copy = allocate("set", other.m_nSize, other.m_nType);
    if (copy == nullptr) {
        return false;
    }
    if (other.m_nSize != 0) {
        std::memcpy(copy, other.m_pData, other.m_nSize);
    }
    adopt(other.m_nType, copy, other.m_nSize);
    return true;
}

bool data::set(const std::list<std::string>& texts) {
    // All texts are converted before the wide overload touches this object, so a failed conversion
    // keeps the old value.
    std::list<std::u16string> wide;
    api converter;
    for (const std::string& text : texts) {
        std::uint32_t failed = 0;
        wide.emplace_back();
        converter.string_to_wstring(text, wide.back(), &failed);
        if (failed != 0) {
            return false;
        }
    }
    return set(wide);
}

bool data::set(const std::list<std::u16string>& texts) {
    // Counts two bytes for each character and each NUL: "ab" and "c" need 6 + 4 + 2 = 12 bytes, an
    // empty list 2.
    std::uint64_t size = 2;  // the NUL that ends the list
    for (const std::u16string& text : texts) {
        size += (std::uint64_t{text.size()} + 1) * 2;
    }
    std::uint8_t* const image = allocate("set", size, REG_MULTI_SZ);
    if (image == nullptr) {
        return false;
    }
    std::uint8_t* at = image;
    for (const std::u16string& text : texts) {
        at = PutUnits(at, text);
    }
    at[0] = 0;
    at[1] = 0;
    adopt(REG_MULTI_SZ, image, static_cast<std::uint32_t>(size));
    return true;
}

bool data::set(const char* text) {
    return set(std::string(text != nullptr ? text : ""));
}

bool data::set(const char16_t* text) {
    return set(std::u16string(text != nullptr ? text : u""));
}

bool data::set(const std::string& text) {
    std::u16string wide;
    std::uint32_t failed = 0;
    api().string_to_wstring(text, wide, &failed);
    return failed == 0 && set(wide);
}

bool data::set(const std::u16string& text) {
    // A text of 2147483648 characters needs 4294967298 bytes, which would shrink to 2 in 32 bits;
    // in 64 bits allocate sees the real size and refuses it.
    const std::uint64_t size = (std::uint64_t{text.size()} + 1) * 2;
    std::uint8_t* const image = allocate("set", size, REG_SZ);
    if (image == nullptr) {
        return false;
    }
    PutUnits(image, text);
    adopt(REG_SZ, image, static_cast<std::uint32_t>(size));
    return true;
}

bool data::set(const void* bytes, std::uint32_t size) {
    if (bytes == nullptr && size != 0) {
        log(0,
            "okvlib::reg::data::set: pData is NULL but cbData is not NULL. ValueType=%s, "
            "cbData=%u",
            value_type_name(REG_BINARY), size);
        return false;
    }
    std::uint8_t* const image = allocate("set", size, REG_BINARY);
    if (image == nullptr) {
        return false;
    }
    if (size != 0) {
        std::memcpy(image, bytes, size);
    }
    adopt(REG_BINARY, image, size);
    return true;
}

bool data::set(std::uint64_t value) {
    std::uint8_t* const image = allocate("set", 8, REG_QWORD);
    if (image == nullptr) {
        return false;
    }
    // Stored lowest byte first on any host: 0x0102 becomes 02 01 and six zeros, the order
    // get_integer reads.
    for (int i = 0; i < 8; ++i) {
        image[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    adopt(REG_QWORD, image, 8);
    return true;
}

bool data::set(std::uint32_t value) {
    std::uint8_t* const image = allocate("set", 4, REG_DWORD);
    if (image == nullptr) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        image[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    adopt(REG_DWORD, image, 4);
    return true;
}

// The bytes must come from malloc, because clear releases them with free. Call this last, once the
// new image is complete, since the old value is lost here.
void data::adopt(std::uint32_t type, std::uint8_t* bytes, std::uint32_t size) {
    clear();
    m_nType = type;
    m_pData = bytes;
    m_nSize = size;
}

std::uint8_t* data::allocate(const char* op, std::uint64_t size, std::uint32_t type) {
    // Refusing sizes beyond 32 bits here makes the callers' later casts of the size lossless.
    std::uint8_t* const block = size <= kMaxImage ? Block(size) : nullptr;
    if (block == nullptr) {
        log(0, "okvlib::reg::data::%s: Failed to call malloc(%llu). ValueType=%s", op,
            static_cast<unsigned long long>(size), value_type_name(type));
    }
    return block;
}

// The constant false lets a getter log and leave in one statement.
bool data::mismatch(std::uint32_t required) const {
    log(0,
        "okvlib::reg::data::get: Registry value type does not match. RequiredType=%s, "
        "CurrentType=%s",
        value_type_name(required), value_type_name(m_nType));
    return false;
}

}  // namespace okvlib::reg
