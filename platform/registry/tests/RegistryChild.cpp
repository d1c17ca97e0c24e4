// A second process for the registry tests: writes in a loop until it is killed, probes what its
// user may do with a key, creates one key (or fills one with values), holds a read transaction open
// on a database file until it is killed, prints a key's string values, or holds read locks on files
// until it is killed.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry/Registry.h"

using namespace platform;
using namespace platform::registry;

namespace {

// Sets v0, v1, ... (each with a blob, so that a kill can land inside a write) and reports every
// commit on standard output.
int WriteLoop(const char* path) {
    HKEY key = nullptr;
    std::uint32_t error = CreateKey(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
    if (error != ERROR_SUCCESS) {
        std::printf("create %u\n", error);
        return 1;
    }
    std::vector<std::uint8_t> blob(16384);
    for (std::uint32_t i = 0;; ++i) {
        std::memset(blob.data(), static_cast<int>(i & 0xFF), blob.size());
        const std::vector<std::uint8_t> number = EncodeDword(i);
        const std::string index = std::to_string(i);
        if ((error = SetValue(key, "v" + index, REG_DWORD, number.data(), 4)) != ERROR_SUCCESS ||
            (error = SetValue(key, "blob", REG_BINARY, blob.data(),
                              static_cast<std::uint32_t>(blob.size()))) != ERROR_SUCCESS) {
            std::printf("set %u\n", error);
            return 1;
        }
        std::printf("committed %u\n", i);
        std::fflush(stdout);
    }
}

// Creates the key with 20 values (V0 ... V19) and then a 64 KiB blob ("Blob"), whose pages come
// last in the file; prints "fill <error>".
int Fill(const char* path) {
    HKEY key = nullptr;
    std::uint32_t error = CreateKey(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
    for (std::uint32_t i = 0; error == ERROR_SUCCESS && i < 20; ++i) {
        const std::vector<std::uint8_t> number = EncodeDword(i);
        error = SetValue(key, "V" + std::to_string(i), REG_DWORD, number.data(), 4);
    }
    const std::vector<std::uint8_t> blob(65536, 0xA5);
    if (error == ERROR_SUCCESS) {
        error =
            SetValue(key, "Blob", REG_BINARY, blob.data(), static_cast<std::uint32_t>(blob.size()));
    }
    CloseKey(key);
    std::printf("fill %u\n", error);
    return 0;
}

// Prints "<step> <error>" for each thing an unprivileged user might try.
int Probe(const char* path, const char* name) {
    HKEY key = nullptr;
    std::uint32_t error = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key);
    std::printf("open-read %u\n", error);
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    std::uint32_t type = REG_NONE;
    error = QueryValue(key, name, &type, reinterpret_cast<std::uint8_t*>(&value), &size);
    std::printf("query %u %u\n", error, value);
    const std::vector<std::uint8_t> data = EncodeDword(7);
    std::printf("set-on-read-handle %u\n", SetValue(key, name, REG_DWORD, data.data(), 4));
    CloseKey(key);
    HKEY writable = nullptr;
    std::printf("open-write %u\n",
                OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ | KEY_WRITE, &writable));
    std::printf("create %u\n", CreateKey(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &writable));
    std::printf("create-new %u\n",
                CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, KEY_READ, &writable));
    std::printf("set-on-root %u\n", SetValue(HKEY_LOCAL_MACHINE, name, REG_DWORD, data.data(), 4));
    std::printf("delete-tree %u\n", DeleteTree(HKEY_LOCAL_MACHINE, path));
    return 0;
}

// Reads the store's keys in a transaction that it never ends, as any user who may read the file
// can; reports "holding <SQLite result>" and waits to be killed.
int HoldRead(const char* file) {
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);  // a writer may hold it for a moment
        result = sqlite3_exec(db, "BEGIN; SELECT count(*) FROM keys", nullptr, nullptr, nullptr);
    }
    std::printf("holding %d\n", result);
    std::fflush(stdout);
    pause();
    sqlite3_close(db);
    return 0;
}

// Takes, on each file it may open, a read lock on the writers' byte of a log index and one on
// the whole file, as any user who may read a file can; prints "lock <errno>" for each (0 once
// locked) and waits to be killed.
int LockFiles(int count, char** files) {
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = open(files[i], O_RDONLY | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        for (const off_t start : {off_t{120}, off_t{0}}) {
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = start;
            lock.l_len = start == 0 ? 0 : 1;  // 0: to the end, however far the file grows
            if (error == 0 && fcntl(fd, F_SETLK, &lock) != 0) {
                error = errno;
            }
        }
        held.push_back(fd);
        std::printf("lock %d\n", error);
    }
    std::fflush(stdout);
    pause();
    return 0;
}

// Prints "<name> <text>" for each string value of the key, then "values <error>".
int PrintValues(const char* path) {
    HKEY key = nullptr;
    std::uint32_t error = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key);
    std::string name;
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
    for (std::uint32_t index = 0; error == ERROR_SUCCESS; ++index) {
        error = EnumerateValueEntry(key, index, &name, &type, &data);
        if (error == ERROR_SUCCESS && type == REG_SZ) {
            std::printf("%s %s\n", name.c_str(), DecodeString(data.data(), data.size()).c_str());
        }
    }
    CloseKey(key);
    std::printf("values %u\n", error == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "write-loop") == 0) {
        return WriteLoop(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "probe") == 0) {
        return Probe(argv[2], argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "create") == 0) {
        HKEY key = nullptr;
        std::printf("create %u\n", CreateKey(HKEY_LOCAL_MACHINE, argv[2], 0, KEY_ALL_ACCESS, &key));
        CloseKey(key);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "hold-read") == 0) {
        return HoldRead(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "values") == 0) {
        return PrintValues(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "fill") == 0) {
        return Fill(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "lock") == 0) {
        return LockFiles(argc - 2, argv + 2);
    }
    std::fprintf(stderr,
                 "usage: registry_child write-loop KEY | probe KEY NAME | create KEY | hold-read "
                 "FILE | values KEY | lock FILE... | fill KEY\n");
    return 2;
}
