#include "platform/folder_access.h"

#include <grp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/system.h"
#include "platform/text.h"

namespace platform {

namespace {

// The access list as the kernel hands it out: a little-endian header (the version) and entries
// of a tag, the permissions and the user or group the entry is for.
constexpr const char* kAccessListAttribute = "system.posix_acl_access";
constexpr std::uint32_t kAccessListVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint16_t kTagUser = 0x02;
constexpr std::uint16_t kTagGroupObj = 0x04;
constexpr std::uint16_t kTagGroup = 0x08;
constexpr std::uint16_t kWrite = 02;
// Big enough for the group entries of ordinary systems; a larger entry is retried with more room.
constexpr std::size_t kEntryRoom = 4096;

struct AccessEntry {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
};

struct AccessList {
    bool readable = false;
    int error = 0;                     // why not, when it cannot be read
    std::vector<AccessEntry> entries;  // empty when the folder has none
};

std::uint32_t LittleEndian(const unsigned char* bytes, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

std::optional<std::vector<AccessEntry>> Parsed(const unsigned char* bytes, std::size_t size) {
    if (size < kHeaderSize || (size - kHeaderSize) % kEntrySize != 0 ||
        LittleEndian(bytes, 4) != kAccessListVersion) {
        return std::nullopt;
    }
    std::vector<AccessEntry> entries;
    for (std::size_t at = kHeaderSize; at < size; at += kEntrySize) {
        entries.push_back({static_cast<std::uint16_t>(LittleEndian(bytes + at, 2)),
                           static_cast<std::uint16_t>(LittleEndian(bytes + at + 2, 2)),
                           LittleEndian(bytes + at + 4, 4)});
    }
    return entries;
}

// The folder's access list, read through its descriptor's own path (an O_PATH descriptor has
// no attribute calls of its own), so that it is the opened folder's and no other.
AccessList ReadAccessList(int fd) {
    const std::string path = Format("/proc/self/fd/%d", fd);
    AccessList list;
    std::vector<unsigned char> room(kHeaderSize + 32 * kEntrySize);
    ssize_t size = 0;
    while ((size = getxattr(path.c_str(), kAccessListAttribute, room.data(), room.size())) < 0 &&
           errno == ERANGE) {
        const ssize_t needed = getxattr(path.c_str(), kAccessListAttribute, nullptr, 0);
        if (needed < 0) {
            break;
        }
        room.resize(static_cast<std::size_t>(needed) + kEntrySize);
    }
    if (size < 0) {
        list.error = errno;
        list.readable = list.error == ENODATA || list.error == ENOTSUP;  // none kept
        return list;
    }
    std::optional<std::vector<AccessEntry>> entries =
        Parsed(room.data(), static_cast<std::size_t>(size));
    if (!entries) {
        list.error = EINVAL;
        return list;
    }
    list.readable = true;
    list.entries = std::move(*entries);
    return list;
}

// A group's entry in the group database: whether it has one, its name and its listed members.
struct GroupRecord {
    bool exists = false;
    std::string name;
    std::vector<std::string> members;
};

// The group's entry; nothing when the database cannot be asked.
std::optional<GroupRecord> LookUpGroup(gid_t group) {
    std::vector<char> room(kEntryRoom);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = getgrgid_r(group, &entry, room.data(), room.size(), &found);
        if (error == ERANGE) {
            room.resize(room.size() * 2);
            continue;
        }
        if (error != 0) {
            return std::nullopt;
        }
        GroupRecord record;
        if (found == nullptr) {
            return record;
        }
        record.exists = true;
        record.name = found->gr_name != nullptr ? found->gr_name : "";
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
            record.members.emplace_back(*member);
        }
        return record;
    }
}

// Root's group, or this process's own group where it is named after its user (a user private
// group), while the group database names no member of it but trusted users.
bool IsTrustedGroup(gid_t group) {
    if (group != 0 && group != getegid()) {
        return false;
    }
    const std::optional<GroupRecord> entry = LookUpGroup(group);
    const std::optional<UserRecord> self = FindUser(static_cast<std::uint32_t>(geteuid()));
    if (!entry || (group != 0 && (!entry->exists || !self || entry->name != self->name))) {
        return false;
    }
    const std::optional<UserRecord> root = FindUser(0);
    for (const std::string& member : entry->members) {
        if (!(root && root->name == member) && !(self && self->name == member)) {
            return false;
        }
    }
    return true;
}

std::string UntrustedGroup(gid_t group, const char* why) {
    return IsTrustedGroup(group) ? std::string()
                                 : Format("group %u (%s)", static_cast<unsigned>(group), why);
}

// The first writer besides the owner that is not trusted; empty when there is none. With an
// access list the group bits of the mode are its mask, which every entry but the owner's and
// the others' is narrowed by: without group write in the mode, no entry lets anyone write.
std::string UntrustedWriter(int fd, const struct stat& info) {
    if ((info.st_mode & S_IWOTH) != 0) {
        return "every user (its mode)";
    }
    if ((info.st_mode & S_IWGRP) == 0) {
        return {};
    }
    const AccessList list = ReadAccessList(fd);
    if (!list.readable) {
        return Format("whoever its access list names (it cannot be read: errno %d)", list.error);
    }
    if (list.entries.empty()) {
        return UntrustedGroup(info.st_gid, "its group write bit");
    }
    for (const AccessEntry& entry : list.entries) {
        if ((entry.permissions & kWrite) == 0) {
            continue;
        }
        std::string who;
        if (entry.tag == kTagUser && !IsTrustedUser(static_cast<uid_t>(entry.id))) {
            who = Format("user %u (its access list)", static_cast<unsigned>(entry.id));
        } else if (entry.tag == kTagGroup) {
            who = UntrustedGroup(static_cast<gid_t>(entry.id), "its access list");
        } else if (entry.tag == kTagGroupObj) {
            who = UntrustedGroup(info.st_gid, "its group write bit");
        }
        if (!who.empty()) {
            return who;
        }
    }
    return {};
}

}  // namespace

bool IsTrustedUser(uid_t user) {
    return user == 0 || user == geteuid();
}

FolderJudgement WhoMayChange(int fd, const struct stat& info) {
    if (!IsTrustedUser(info.st_uid)) {
        return {FolderChanges::eOthers,
                Format("user %u (its owner)", static_cast<unsigned>(info.st_uid))};
    }
    std::string who = UntrustedWriter(fd, info);
    if (who.empty()) {
        return {FolderChanges::eNobody, {}};
    }
    const bool sticky = (info.st_mode & S_ISVTX) != 0;
    return {sticky ? FolderChanges::eOwnEntries : FolderChanges::eOthers, std::move(who)};
}

}  // namespace platform
