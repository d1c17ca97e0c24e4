/*
 * Names a registry key by root handle, view and path and works on it without keeping it open: an
 * operation opens or creates the key through the api layer, makes its calls on that handle and
 * lets a reg_key_holder close it. The api's outcomes become the caller's optional flags. When an
 * open, create, delete or existence test finds the key deleted, m_bRemoved is set on this object,
 * and later registry operations on it return false with their flags at 0. Forms that return a
 * result directly wrap the bool forms.
 */
#include "common/reg/RegKey.h"

#include "common/MallocBuffer.h"
#include "common/RegLog.h"
#include "common/reg/RegApi.h"
#include "platform/registry/RegistryTypes.h"
#include "platform/text.h"

namespace okvlib::reg {

using platform::registry::REG_NONE;

namespace {

// Flags are optional, so null is accepted here and in Raise. Methods clear first and raise later,
// so a flag does not keep the outcome of an earlier call.
void Clear(std::uint32_t* flag) {
    if (flag != nullptr) {
        *flag = 0;
    }
}

void Raise(std::uint32_t* flag) {
    if (flag != nullptr) {
        *flag = 1;
    }
}

// Maps the access layer's three outcomes onto the caller's flags, the first one that is set
// winning; true when the call succeeded.
bool Outcome(std::uint32_t failed, std::uint32_t notFound, std::uint32_t deleted,
             std::uint32_t* pFailed, std::uint32_t* pNotFound, std::uint32_t* pKeyMissing) {
    // At most one flag is raised: failed and notFound both at 1 raise pFailed alone. A null flag
    // pointer drops the report, but the result is still false.
    if (failed != 0) {
        Raise(pFailed);
        return false;
    }
    if (notFound != 0) {
        Raise(pNotFound);
        return false;
    }
    if (deleted != 0) {
        Raise(pKeyMissing);
        return false;
    }
    return true;
}

}  // namespace

key::key(HKEY root, std::uint32_t x64Mapping, const key_path& path) {
    // A constructor has no result to return, so a refused argument is logged and the members keep
    // their initial values. Both checks come before the first assignment, so a key is not left
    // half filled.
    if (root == nullptr) {
        log(0, "okvlib::reg::key::key: hRootKey is NULL. dwX64Mapping=%#x(%s), Path=\"%s\"",
            x64Mapping, x64_mapping_name(x64Mapping), path.c_str());
        return;
    }
    if (!is_valid_x64_mapping(x64Mapping)) {
        log(0,
            "okvlib::reg::key::key: Invalid parameter dwX64Mapping=%#x(%s). hRootKey=%s(%s), "
            "Path=\"%s\"",
            x64Mapping, x64_mapping_name(x64Mapping), platform::PointerText(root).c_str(),
            root_key_name(root), path.c_str());
        return;
    }
    m_hRoot = root;
    m_nX64Mapping = x64Mapping;
    m_path = path;
}

key::~key() = default;

bool key::operator==(const key& other) const {
    // Roots are compared as handles, so two handles opened on the same key make unequal keys.
    // m_bRemoved takes no part.
    return m_hRoot == other.m_hRoot && m_nX64Mapping == other.m_nX64Mapping &&
           m_path == other.m_path;
}

bool key::operator!=(const key& other) const {
    return !(*this == other);
}

bool key::is_defined() const {
    return m_hRoot != nullptr;
}

bool key::is_full_key() const {
    return is_predefined_root(m_hRoot);
}

bool key::is_removed() const {
    // Tells what this object has seen so far, without asking the registry. A successful delete_key
    // or delete_tree does not set it.
    return m_bRemoved;
}

HKEY key::get_root() const {
    return m_hRoot;
}

std::uint32_t key::get_x64_mapping() const {
    return m_nX64Mapping;
}

const key_path& key::get_path() const {
    return m_path;
}

std::string key::get_name() const {
    std::string name;
    // split_last returns the parent path and writes the last part through its second argument;
    // get_parent_path uses the other half.
    split_last(m_path, &name);
    return name;
}

key_path key::get_parent_path() const {
    return split_last(m_path);
}

key key::get_parent() const {
    // With an empty path the key is the root handle itself, and nothing above that handle can be
    // named. The undefined key returned here fails is_defined.
    if (m_bRemoved || m_path.empty()) {
        return key();
    }
    return key(m_hRoot, m_nX64Mapping, get_parent_path());
}

key_path key::get_subkey_path(const key_path& name) const {
    return m_path / name;
}

key key::get_subkey(const key_path& name) const {
    if (m_bRemoved) {
        return key();
    }
    // The new object has not been checked against the registry, and it keeps its own removed state
    // from here on.
    return key(m_hRoot, m_nX64Mapping, m_path / name);
}

// The result says whether an answer was obtained, and *pExists is that answer: an absent key gives
// true with *pExists false. A result of false with pFailed at 0 means that the key was found
// deleted.
bool key::exists(bool* pExists, std::uint32_t* pFailed) const {
    if (pExists != nullptr) {
        *pExists = false;
    }
    Clear(pFailed);
    if (m_bRemoved) {
        return false;
    }
    std::uint32_t found = 0;
    std::uint32_t failed = 0;
    std::uint32_t deleted = 0;
    api().check_key_existence(m_hRoot, m_path.c_str(), m_nX64Mapping, &found, &failed, &deleted);
    if (deleted != 0) {
        m_bRemoved = true;
        return false;
    }
    if (failed != 0) {
        Raise(pFailed);
        return false;
    }
    if (pExists != nullptr) {
        *pExists = found != 0;
    }
    return true;
}

bool key::exists() const {
    bool found = false;
    // A failed test and a removed key give false here, just as an absent key does.
    return exists(&found, nullptr) && found;
}

// The caller owns the handle and has to close it. Null covers failure, absence and removal; the
// flags tell the first two apart.
HKEY key::open(std::uint32_t* pFailed, std::uint32_t* pNotFound) const {
    HKEY opened = nullptr;
    open(&opened, pFailed, pNotFound);
    return opened;
}

bool key::open(HKEY* phKey, std::uint32_t* pFailed, std::uint32_t* pNotFound) const {
    return OpenKey(false, phKey, pFailed, pNotFound);
}

// Both opens: a key seen deleted once stays removed for this object.
bool key::OpenKey(bool readWrite, HKEY* phKey, std::uint32_t* pFailed,
                  std::uint32_t* pNotFound) const {
    Clear(pFailed);
    Clear(pNotFound);
    if (phKey != nullptr) {
        *phKey = nullptr;
    }
    // Both flags stay at 0 here, whereas the call that first discovers the deletion raises
    // pNotFound below.
    if (m_bRemoved) {
        return false;
    }
    std::uint32_t deleted = 0;
    if (readWrite) {
        api().open_key_rw(m_hRoot, m_path.c_str(), m_nX64Mapping, phKey, pFailed, pNotFound,
                          &deleted);
    } else {
        api().open_key(m_hRoot, m_path.c_str(), m_nX64Mapping, phKey, pFailed, pNotFound, &deleted);
    }
    // Deleted and not found are one outcome for the caller, but the deletion alone is remembered.
    // A key that was merely absent may be created later, so the next call tries it again.
    if (deleted != 0) {
        m_bRemoved = true;
        Raise(pNotFound);
    }
    return phKey != nullptr && *phKey != nullptr;
}

HKEY key::open_rw(std::uint32_t* pFailed, std::uint32_t* pNotFound) const {
    HKEY opened = nullptr;
    open_rw(&opened, pFailed, pNotFound);
    return opened;
}

bool key::open_rw(HKEY* phKey, std::uint32_t* pFailed, std::uint32_t* pNotFound) const {
    return OpenKey(true, phKey, pFailed, pNotFound);
}

bool key::create(HKEY* phKey, std::uint32_t* pFailed) const {
    Clear(pFailed);
    if (phKey != nullptr) {
        *phKey = nullptr;
    }
    if (m_bRemoved) {
        return false;
    }
    // The holder owns the handle until release, so the handle is closed when the caller passed no
    // phKey or when the deleted flag is set.
    reg_key_holder created;
    std::uint32_t deleted = 0;
    api().create_key(m_hRoot, m_path.c_str(), m_nX64Mapping, created.out(), pFailed, &deleted);
    if (deleted != 0) {
        m_bRemoved = true;
        return false;
    }
    if (created.get() == nullptr) {
        return false;
    }
    if (phKey != nullptr) {
        *phKey = created.release();
    }
    return true;
}

HKEY key::create(std::uint32_t* pFailed) const {
    HKEY created = nullptr;
    create(&created, pFailed);
    return created;
}

bool key::delete_key(std::uint32_t* pFailed, std::uint32_t* pNotFound) const {
    // The member pointer selects the api call; the flag handling is shared in DeleteWith.
    return DeleteWith(&api::delete_key, pFailed, pNotFound);
}

bool key::delete_tree(std::uint32_t* pFailed, std::uint32_t* pNotFound) const {
    return DeleteWith(&api::delete_tree, pFailed, pNotFound);
}

bool key::DeleteWith(DeleteCall call, std::uint32_t* pFailed, std::uint32_t* pNotFound) const {
    Clear(pFailed);
    Clear(pNotFound);
    if (m_bRemoved) {
        return false;
    }
    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    std::uint32_t deleted = 0;
    (api().*call)(m_hRoot, m_path.c_str(), m_nX64Mapping, &failed, &notFound, &deleted);
    // A key that was already deleted gives false with both flags at 0, unlike OpenKey, which
    // raises pNotFound for it. Since the case ends here, Outcome gets 0 for it.
    if (deleted != 0) {
        m_bRemoved = true;
        return false;
    }
    return Outcome(failed, notFound, 0, pFailed, pNotFound, nullptr);
}

bool key::open_for_use(bool write, HKEY* phKey, std::uint32_t* pFailed,
                       std::uint32_t* pKeyMissing) const {
    // The outcomes go into locals because the flags mean something else one level up: an absent
    // key becomes pKeyMissing, which leaves pNotFound free for an absent value. The callers clear
    // their flags and test m_bRemoved before they come here.
    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    const bool opened =
        write ? open_rw(phKey, &failed, &notFound) : open(phKey, &failed, &notFound);
    if (opened) {
        return true;
    }
    Raise(failed != 0 ? pFailed : pKeyMissing);
    return false;
}

std::list<std::string> key::enum_subkey_names(std::uint32_t* pFailed,
                                              std::uint32_t* pKeyMissing) const {
    std::list<std::string> names;
    enum_subkey_names(names, pFailed, pKeyMissing);
    return names;
}

bool key::enum_subkey_names(std::list<std::string>& out, std::uint32_t* pFailed,
                            std::uint32_t* pKeyMissing) const {
    return EnumNamesWith(&api::enum_key_names, out, pFailed, pKeyMissing);
}

// Shared by the subkey and value name listings. After a failure out keeps the names gathered so
// far, while a key deleted during the listing leaves it empty. That deletion raises pKeyMissing
// but does not set m_bRemoved, which the opens alone do on this path.
bool key::EnumNamesWith(EnumNamesCall call, std::list<std::string>& out, std::uint32_t* pFailed,
                        std::uint32_t* pKeyMissing) const {
    out.clear();
    Clear(pFailed);
    Clear(pKeyMissing);
    if (m_bRemoved) {
        return false;
    }
    reg_key_holder opened;
    if (!open_for_use(false, opened.out(), pFailed, pKeyMissing)) {
        return false;
    }
    std::uint32_t failed = 0;
    std::uint32_t deleted = 0;
    (api().*call)(opened.get(), out, &failed, &deleted);
    return Outcome(failed, 0, deleted, pFailed, nullptr, pKeyMissing);
}

std::list<key> key::enum_subkeys(std::uint32_t* pFailed, std::uint32_t* pKeyMissing) const {
    std::list<key> subkeys;
    enum_subkeys(subkeys, pFailed, pKeyMissing);
    return subkeys;
}

bool key::enum_subkeys(std::list<key>& out, std::uint32_t* pFailed,
                       std::uint32_t* pKeyMissing) const {
    out.clear();
    // The names go into a local list, so after a failure out is empty instead of holding part of
    // the subkeys.
    std::list<std::string> names;
    if (!enum_subkey_names(names, pFailed, pKeyMissing)) {
        return false;
    }
    for (const std::string& name : names) {
        out.push_back(get_subkey(name));
    }
    return true;
}

// True means that the test was made; an absent value shows in *pExists and raises no flag.
bool key::value_exists(const std::string& name, bool* pExists, std::uint32_t* pFailed,
                       std::uint32_t* pKeyMissing) const {
    if (pExists != nullptr) {
        *pExists = false;
    }
    Clear(pFailed);
    Clear(pKeyMissing);
    if (m_bRemoved) {
        return false;
    }
    reg_key_holder opened;
    if (!open_for_use(false, opened.out(), pFailed, pKeyMissing)) {
        return false;
    }
    std::uint32_t found = 0;
    std::uint32_t failed = 0;
    std::uint32_t deleted = 0;
    api().check_value_existence(opened.get(), name.c_str(), &found, &failed, &deleted);
    if (!Outcome(failed, 0, deleted, pFailed, nullptr, pKeyMissing)) {
        return false;
    }
    if (pExists != nullptr) {
        *pExists = found != 0;
    }
    return true;
}

bool key::value_exists(const std::string& name, std::uint32_t* pFailed,
                       std::uint32_t* pKeyMissing) const {
    bool found = false;
    // The flags are needed to tell an absent value from a failed test, since both give false here.
    return value_exists(name, &found, pFailed, pKeyMissing) && found;
}

data key::get_value(const std::string& name, std::uint32_t* pFailed, std::uint32_t* pNotFound,
                    std::uint32_t* pKeyMissing) const {
    data value;
    get_value(name, value, pFailed, pNotFound, pKeyMissing);
    return value;
}

bool key::get_value(const std::string& name, data& out, std::uint32_t* pFailed,
                    std::uint32_t* pNotFound, std::uint32_t* pKeyMissing) const {
    // Cleared first and filled last, so after any failure out is undefined instead of holding an
    // old value.
    out.clear();
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyMissing);
    if (m_bRemoved) {
        return false;
    }
    reg_key_holder opened;
    if (!open_for_use(false, opened.out(), pFailed, pKeyMissing)) {
        return false;
    }
    api access;
    std::uint32_t type = REG_NONE;
    std::uint32_t size = 0;
    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    std::uint32_t deleted = 0;
    // The null buffer makes this call measure the value; the second call fills a block of that
    // size. A value that grows between the two no longer fits, which query_value treats as a
    // failure, so it ends in pFailed without another try.
    access.query_value(opened.get(), name.c_str(), &type, nullptr, &size, &failed, &notFound,
                       &deleted);
    if (!Outcome(failed, notFound, deleted, pFailed, pNotFound, pKeyMissing)) {
        return false;
    }
    fmalloc_buffer<256> buffer;
    auto* const bytes = static_cast<std::uint8_t*>(buffer.malloc(size));
    if (bytes == nullptr) {
        log(0, "okvlib::reg::key::get_value: Failed to call fmBuff.malloc(%u). %s", size,
            describe().c_str());
        Raise(pFailed);
        return false;
    }
    access.query_value(opened.get(), name.c_str(), &type, bytes, &size, &failed, &notFound,
                       &deleted);
    if (!Outcome(failed, notFound, deleted, pFailed, pNotFound, pKeyMissing)) {
        return false;
    }
    // set_data refuses types outside its supported list, so a REG_EXPAND_SZ value, for instance,
    // is reported as failed although the registry read succeeded.
    if (!out.set_data(type, bytes, size)) {
        Raise(pFailed);
        return false;
    }
    return true;
}

value_map key::get_values(const std::list<std::string>& names, std::uint32_t* pFailed,
                          std::uint32_t* pKeyMissing) const {
    value_map values;
    get_values(names, values, pFailed, pKeyMissing);
    return values;
}

bool key::get_values(const std::list<std::string>& names, value_map& out, std::uint32_t* pFailed,
                     std::uint32_t* pKeyMissing) const {
    out.clear();
    Clear(pFailed);
    Clear(pKeyMissing);
    // Each name is read through an open of its own, so the result is not a snapshot of one moment.
    // An empty list of names succeeds without touching the registry.
    for (const std::string& name : names) {
        data value;
        std::uint32_t failed = 0;
        std::uint32_t notFound = 0;
        std::uint32_t missing = 0;
        if (get_value(name, value, &failed, &notFound, &missing)) {
            out[name] = value;
            continue;
        }
        // Absent values are no error: asking for a, b and c where b does not exist gives true with
        // a and c in out.
        if (notFound != 0) {
            continue;  // absent from out
        }
        if (failed != 0) {
            Raise(pFailed);
        }
        // A missing key empties out, while an ordinary failure keeps the values read before it.
        if (missing != 0) {
            Raise(pKeyMissing);
            out.clear();
        }
        return false;
    }
    return true;
}

bool key::set_value(const std::string& name, const data& rData, std::uint32_t* pFailed) const {
    Clear(pFailed);
    if (m_bRemoved) {
        return false;
    }
    // Tested before create, so that an undefined value does not leave a new, empty key behind.
    if (rData.get_type() == REG_NONE) {
        log(0, "okvlib::reg::key::set_value: rData is not defined. %s", describe().c_str());
        Raise(pFailed);
        return false;
    }
    reg_key_holder created;
    // Creating instead of opening lets a value be set under a key that does not exist yet.
    if (!create(created.out(), pFailed)) {
        return false;
    }
    std::uint32_t type = REG_NONE;
    std::uint32_t size = 0;
    // Without a copy argument get_data lends rData's own block, so rData must stay unchanged until
    // the api call below has returned.
    const auto* const bytes =
        static_cast<const std::uint8_t*>(rData.get_data(&type, &size, nullptr));
    std::uint32_t failed = 0;
    std::uint32_t deleted = 0;
    api().set_value(created.get(), name.c_str(), type, bytes, size, &failed, &deleted);
    // There is no separate flag for a missing key here, so a deletion after create is logged and
    // raised as pFailed. m_bRemoved stays as it is, and the next call tries to create the key
    // again.
    if (deleted != 0) {
        log(0,
            "okvlib::reg::key::set_value: The key was removed from the registry before "
            "setting the data. %s",
            describe().c_str());
    }
    if (failed != 0 || deleted != 0) {
        Raise(pFailed);
        return false;
    }
    return true;
}

bool key::set_values(const value_map& values, std::uint32_t* pFailed) const {
    Clear(pFailed);
    // Stops at the first failure without undoing anything: values set before it stay in the
    // registry. An empty map succeeds without creating the key.
    for (const auto& [name, value] : values) {
        if (!set_value(name, value, pFailed)) {
            return false;
        }
    }
    return true;
}

bool key::delete_value(const std::string& name, std::uint32_t* pFailed, std::uint32_t* pNotFound,
                       std::uint32_t* pKeyMissing) const {
    Clear(pFailed);
    Clear(pNotFound);
    Clear(pKeyMissing);
    if (m_bRemoved) {
        return false;
    }
    reg_key_holder opened;
    // Opened for writing but not created, so an absent key raises pKeyMissing instead of coming
    // into being.
    if (!open_for_use(true, opened.out(), pFailed, pKeyMissing)) {
        return false;
    }
    std::uint32_t failed = 0;
    std::uint32_t notFound = 0;
    std::uint32_t deleted = 0;
    api().delete_value(opened.get(), name.c_str(), &failed, &notFound, &deleted);
    return Outcome(failed, notFound, deleted, pFailed, pNotFound, pKeyMissing);
}

bool key::delete_values(const std::list<std::string>& names, std::uint32_t* pFailed,
                        std::uint32_t* pKeyMissing) const {
    Clear(pFailed);
    Clear(pKeyMissing);
    for (const std::string& name : names) {
        std::uint32_t failed = 0;
        std::uint32_t notFound = 0;
        std::uint32_t missing = 0;
        // A value that is already absent counts as deleted. Any other outcome stops the loop, and
        // the values deleted before it stay deleted.
        if (delete_value(name, &failed, &notFound, &missing) || notFound != 0) {
            continue;
        }
        if (failed != 0) {
            Raise(pFailed);
        }
        if (missing != 0) {
            Raise(pKeyMissing);
        }
        return false;
    }
    return true;
}

std::list<std::string> key::enum_value_names(std::uint32_t* pFailed,
                                             std::uint32_t* pKeyMissing) const {
    std::list<std::string> names;
    enum_value_names(names, pFailed, pKeyMissing);
    return names;
}

bool key::enum_value_names(std::list<std::string>& out, std::uint32_t* pFailed,
                           std::uint32_t* pKeyMissing) const {
    return EnumNamesWith(&api::enum_value_names, out, pFailed, pKeyMissing);
}

value_map key::enum_values(std::uint32_t* pFailed, std::uint32_t* pKeyMissing) const {
    value_map values;
    enum_values(values, pFailed, pKeyMissing);
    return values;
}

bool key::enum_values(value_map& out, std::uint32_t* pFailed, std::uint32_t* pKeyMissing) const {
    out.clear();
    Clear(pFailed);
    Clear(pKeyMissing);
    if (m_bRemoved) {
        return false;
    }
    reg_key_holder opened;
    if (!open_for_use(false, opened.out(), pFailed, pKeyMissing)) {
        return false;
    }
    api access;
    // The loop has no bound of its own and relies on the no-more outcome: with two values, index 2
    // ends it with true. Each index is read twice, first for the size and then for the bytes.
    for (std::uint32_t index = 0;; ++index) {
        std::string name;
        std::uint32_t type = REG_NONE;
        std::uint32_t size = 0;
        std::uint32_t noMore = 0;
        std::uint32_t failed = 0;
        std::uint32_t deleted = 0;
        access.enum_value(opened.get(), index, name, &type, nullptr, &size, &noMore, &failed,
                          &deleted);
        if (noMore != 0) {
            return true;
        }
        // Entries already read stay in out, even when the key was deleted; get_values clears them
        // in that case.
        if (!Outcome(failed, 0, deleted, pFailed, nullptr, pKeyMissing)) {
            return false;
        }
        fmalloc_buffer<256> buffer;
        auto* const bytes = static_cast<std::uint8_t*>(buffer.malloc(size));
        if (bytes == nullptr) {
            log(0, "okvlib::reg::key::enum_values: Failed to call fmBuff.malloc(%u). %s", size,
                describe().c_str());
            Raise(pFailed);
            return false;
        }
        access.enum_value(opened.get(), index, name, &type, bytes, &size, &noMore, &failed,
                          &deleted);
        if (noMore != 0) {
            return true;  // the last value went away between the two reads
        }
        if (!Outcome(failed, 0, deleted, pFailed, nullptr, pKeyMissing)) {
            return false;
        }
        // The second read fills the name again, so name and bytes belong together even if the
        // indexes shifted after the first. A value of an unsupported type gets an entry whose data
        // is undefined, where get_value would report a failure.
        out[name] = data(type, bytes, size);
    }
}

// Goes depth first, a subkey before its own subkeys: with A holding A1 and a sibling B, pred sees
// A, A1, B. This key itself is not passed to pred. The listing is complete and its handle closed
// before pred runs for the first time at this level.
key::Search key::search(const predicate& pred, bool recursive) const {
    std::list<key> subkeys;
    std::uint32_t failed = 0;
    std::uint32_t missing = 0;
    if (!enum_subkeys(subkeys, &failed, &missing)) {
        return failed != 0 ? Search::Failed : Search::Missing;
    }
    for (const key& subkey : subkeys) {
        int err = 0;
        // An accepted subkey wins even if pred also set err; otherwise a nonzero err ends the
        // whole search, not just this branch.
        if (pred(subkey, &err)) {
            return Search::Found;
        }
        if (err != 0) {
            return Search::Failed;
        }
        // pred may have worked on the subkey and so found it deleted.
        if (subkey.is_removed()) {
            return Search::Removed;
        }
        if (!recursive) {
            continue;
        }
        const Search below = subkey.search(pred, true);
        // These three results pass up unchanged through all levels of the recursion.
        if (below == Search::Found || below == Search::Failed || below == Search::Removed) {
            return below;
        }
        // If opening the subkey for its listing finds it deleted, the search below returns Missing
        // but the subkey is now marked removed. This test tells that case from a subkey that was
        // simply not found, which is skipped.
        if (subkey.is_removed()) {
            return Search::Removed;
        }
        // None, or Missing: the subkey went away since it was listed; on with its siblings.
    }
    return Search::None;
}

bool key::find_subkey(const predicate& pred, std::uint32_t* pFailed,
                      std::uint32_t* pNotFound) const {
    return find(pred, false, pFailed, pNotFound);
}

bool key::find_subkey_recursive(const predicate& pred, std::uint32_t* pFailed,
                                std::uint32_t* pNotFound) const {
    return find(pred, true, pFailed, pNotFound);
}

bool key::find(const predicate& pred, bool recursive, std::uint32_t* pFailed,
               std::uint32_t* pNotFound) const {
    Clear(pFailed);
    Clear(pNotFound);
    // As elsewhere, a key already known to be removed gives false with both flags at 0, not
    // pNotFound.
    if (m_bRemoved) {
        return false;
    }
    return report(search(pred, recursive), pFailed, pNotFound);
}

bool key::report(Search result, std::uint32_t* pFailed, std::uint32_t* pNotFound) {
    switch (result) {
        case Search::Found:
            return true;
        case Search::Failed:
            Raise(pFailed);
            return false;
        case Search::Removed:
            return false;      // a subkey found removed ends the search quietly
        case Search::Missing:  // this key is gone, or holds no accepted subkey
        case Search::None:
            Raise(pNotFound);
            return false;
    }
    return false;
}

// Built from the members alone, so the log text can be made even when the key cannot be opened.
std::string key::describe() const {
    return platform::Format("hRootKey=%s(%s), dwX64Mapping=%#x(%s), Path=\"%s\"",
                            platform::PointerText(m_hRoot).c_str(), root_key_name(m_hRoot),
                            m_nX64Mapping, x64_mapping_name(m_nX64Mapping), m_path.c_str());
}

}  // namespace okvlib::reg
