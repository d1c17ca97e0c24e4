/*
 * Runs one registry command from an argument list and returns an exit status. RunRegTool puts the
 * arguments after the command word into a Command and passes it to the matching function. Each of
 * these checks its arguments first, then opens or creates the key, and only then reads, changes or
 * watches it. Wrong arguments end in Usage and registry errors in Refused; both write to the error
 * stream and return the status, so a command can return their result directly. OpenedKey and
 * EventHolder release their handles on each way out.
 */
#include "platform/registry/tool/RegTool.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry/Registry.h"
#include "platform/registry/tool/ValueText.h"
#include "platform/sync.h"

namespace platform::registry::tool {

namespace {

// Goes to the output stream when help is asked for, and to the error stream below the problem when
// the arguments are wrong.
constexpr const char* kUsage =
    "Usage: tandemix-reg COMMAND ARGUMENTS\n"
    "\n"
    "  get KEY NAME                print the data of the value NAME\n"
    "  set KEY NAME TYPE DATA...   store a value, creating the key when missing; TYPE is\n"
    "                              dword or qword (decimal or 0x hex), sz (a text),\n"
    "                              multi_sz (one argument per string) or binary (hex digits)\n"
    "  delete KEY [NAME]           delete the value NAME, or without NAME the key and all below "
    "it\n"
    "  list KEY                    list the values and subkeys of the key\n"
    "  watch [--subtree] [--count N] KEY\n"
    "                              print a line each time the key (or anything below it) changes\n"
    "\n"
    "KEY is a path such as \"HKLM\\SOFTWARE\\Quillomark\\Tandemix\"; the roots are HKLM\n"
    "(HKEY_LOCAL_MACHINE) and HKCU (HKEY_CURRENT_USER). An empty NAME (\"\") is the default "
    "value.\n"
    "Exit status: 0 done, 1 the registry refused, 2 wrong usage.\n";

// Closes the key it holds.
class OpenedKey {
public:
    OpenedKey() = default;
    ~OpenedKey() {
        // The handle stays null until an open fills it, so a command that returns before that
        // closes nothing.
        if (key_ != nullptr) {
            CloseKey(key_);
        }
    }
    // A copy would close the same handle a second time.
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    // For one open or create call per object: filling it again would overwrite the first handle
    // without closing it.
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// What a command gets to work with. The streams are passed in rather than fixed to stdout and
// stderr, so a caller of RunRegTool chooses where the text goes.
struct Command {
    std::FILE* out;
    std::FILE* err;
    std::vector<std::string> args;  // after the command word
};

int Usage(const Command& command, const std::string& problem) {
    std::fprintf(command.err, "tandemix-reg: %s\n\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

// `what` is a bare verb that completes "cannot ...", such as "open" or "read", and `target` is the
// path or the label from ValueLabel.
int Refused(const Command& command, const char* what, const std::string& target,
            std::uint32_t error) {
    std::fprintf(command.err, "tandemix-reg: cannot %s %s: %s\n", what, target.c_str(),
                 ErrorText(error).c_str());
    return kExitRefused;
}

// On failure the usage message is already printed, so the caller returns kExitUsage without
// printing another.
bool KeyArgument(const Command& command, const std::string& text, HKEY* root, std::string* subkey) {
    if (ParseKeyName(text, root, subkey)) {
        return true;
    }
    Usage(command, "unknown root in \"" + text + "\" (use HKLM\\... or HKCU\\...)");
    return false;
}

// Only the message says "(Default)"; the registry calls still get the empty name.
std::string ValueLabel(const std::string& key, const std::string& name) {
    return "\"" + (name.empty() ? std::string("(Default)") : name) + "\" of " + key;
}

int Get(const Command& command) {
    if (command.args.size() != 2) {
        return Usage(command, "get takes KEY and NAME");
    }
    const std::string& path = command.args[0];
    const std::string& name = command.args[1];
    HKEY root = nullptr;
    std::string subkey;
    if (!KeyArgument(command, path, &root, &subkey)) {
        return kExitUsage;
    }
    OpenedKey key;
    // Each command asks just for the access it needs, so reading a value works for a user who may
    // not write the key.
    std::uint32_t error = OpenKey(root, subkey, KEY_QUERY_VALUE, key.Out());
    if (error != ERROR_SUCCESS) {
        return Refused(command, "open", path, error);
    }
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
    if ((error = ReadValue(key.Get(), name, &type, &data)) != ERROR_SUCCESS) {
        return Refused(command, "read", ValueLabel(path, name), error);
    }
    // The strings of a multi-string come out one per line, unlike in List, where each value has to
    // stay on its own line.
    std::fprintf(command.out, "%s\n", DataText(type, data, "\n").c_str());
    return kExitDone;
}

// Type and data are parsed before the key is created, so a mistyped command leaves no new empty
// key behind.
int Set(const Command& command) {
    // Three arguments are enough here because a multi_sz may have no strings at all; ParseData
    // refuses missing data for the other types.
    if (command.args.size() < 3) {
        return Usage(command, "set takes KEY, NAME, TYPE and DATA");
    }
    const std::string& path = command.args[0];
    const std::string& name = command.args[1];
    HKEY root = nullptr;
    std::string subkey;
    std::uint32_t type = REG_NONE;
    if (!KeyArgument(command, path, &root, &subkey)) {
        return kExitUsage;
    }
    if (!ParseTypeWord(command.args[2], &type)) {
        return Usage(command, "unknown type \"" + command.args[2] + "\"");
    }
    std::vector<std::uint8_t> data;
    std::string reason;
    // The size check above guarantees three arguments, so begin() + 3 is at most end().
    if (!ParseData(type, {command.args.begin() + 3, command.args.end()}, &data, &reason)) {
        return Usage(command, reason);
    }
    OpenedKey key;
    std::uint32_t error =
        CreateKey(root, subkey, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, key.Out());
    if (error != ERROR_SUCCESS) {
        return Refused(command, "create", path, error);
    }
    error = SetValue(key.Get(), name, type, data.data(), static_cast<std::uint32_t>(data.size()));
    return error == ERROR_SUCCESS ? kExitDone
                                  : Refused(command, "set", ValueLabel(path, name), error);
}

// The number of arguments decides what is deleted, not whether NAME is empty: `delete KEY ""`
// removes the default value, while `delete KEY` removes the key with all below it.
int Delete(const Command& command) {
    if (command.args.empty() || command.args.size() > 2) {
        return Usage(command, "delete takes KEY and an optional NAME");
    }
    const std::string& path = command.args[0];
    HKEY root = nullptr;
    std::string subkey;
    if (!KeyArgument(command, path, &root, &subkey)) {
        return kExitUsage;
    }
    if (command.args.size() == 1) {
        // Both "HKLM" and "HKLM\" give an empty subkey. Without this check DeleteTree would be
        // called on the root itself.
        if (subkey.empty()) {
            return Usage(command, "a root cannot be deleted");
        }
        const std::uint32_t error = DeleteTree(root, subkey);
        return error == ERROR_SUCCESS ? kExitDone : Refused(command, "delete", path, error);
    }
    const std::string& name = command.args[1];
    OpenedKey key;
    std::uint32_t error = OpenKey(root, subkey, KEY_SET_VALUE, key.Out());
    if (error != ERROR_SUCCESS) {
        return Refused(command, "open", path, error);
    }
    error = DeleteValue(key.Get(), name);
    return error == ERROR_SUCCESS ? kExitDone
                                  : Refused(command, "delete", ValueLabel(path, name), error);
}

// Prints the path, then the values indented below it, then the subkeys as full paths that can be
// passed back as KEY.
int List(const Command& command) {
    if (command.args.size() != 1) {
        return Usage(command, "list takes KEY");
    }
    const std::string& path = command.args[0];
    HKEY root = nullptr;
    std::string subkey;
    if (!KeyArgument(command, path, &root, &subkey)) {
        return kExitUsage;
    }
    OpenedKey key;
    // KEY_READ covers both reading the values and enumerating the subkeys.
    std::uint32_t error = OpenKey(root, subkey, KEY_READ, key.Out());
    if (error != ERROR_SUCCESS) {
        return Refused(command, "open", path, error);
    }
    std::fprintf(command.out, "%s\n", path.c_str());
    std::string name;
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
    std::uint32_t index = 0;
    // Passes the current index and then steps on. Running out of entries also arrives as an error
    // code, so the loop ends on any error and the check after it tells a normal end from a
    // failure.
    while ((error = EnumerateValueEntry(key.Get(), index++, &name, &type, &data)) ==
           ERROR_SUCCESS) {
        // The separator is a visible backslash and zero, so the strings a and b print as a\0b on
        // one line.
        std::fprintf(command.out, "    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(),
                     ValueTypeName(type), DataText(type, data, "\\0").c_str());
    }
    if (error != ERROR_NO_MORE_ITEMS) {
        return Refused(command, "list", path, error);
    }
    // "HKLM\" already ends in a backslash and must not get a second one. The path cannot be empty
    // here, since KeyArgument finds no root in an empty text.
    const std::string prefix = path.back() == '\\' ? path : path + "\\";
    // Subkeys are numbered from zero again, apart from the values.
    index = 0;
    while ((error = EnumerateKeyName(key.Get(), index++, &name)) == ERROR_SUCCESS) {
        std::fprintf(command.out, "%s%s\n", prefix.c_str(), name.c_str());
    }
    return error == ERROR_NO_MORE_ITEMS ? kExitDone : Refused(command, "list", path, error);
}

// Closes the event it holds.
class EventHolder {
public:
    EventHolder() : event_(CreateEventObject(false, false)) {}
    ~EventHolder() { CloseObjectHandle(event_); }
    // A copy would close the same event twice.
    EventHolder(const EventHolder&) = delete;
    EventHolder& operator=(const EventHolder&) = delete;
    HANDLE Get() const { return event_; }

private:
    HANDLE event_;
};

// Each round registers for a change, waits for the event and prints a line. With --count 2 it
// registers twice, prints two "changed" lines and returns; without a count it goes on until the
// process is stopped or a registration fails.
int Watch(const Command& command) {
    bool subtree = false;
    unsigned long count = 0;  // 0: until stopped
    std::size_t i = 0;
    // Options must come before KEY: the first argument that does not start with "--" ends the
    // loop.
    for (; i < command.args.size() && command.args[i].rfind("--", 0) == 0; ++i) {
        if (command.args[i] == "--subtree") {
            subtree = true;
        } else if (command.args[i] == "--count" && i + 1 < command.args.size()) {
            char* end = nullptr;
            // Steps onto the number, so that the loop's own step then moves past it.
            count = std::strtoul(command.args[++i].c_str(), &end, 10);
            // Trailing characters, as in "5x", are refused. Zero is refused as well because it
            // stands for no limit inside this function; an empty argument also parses as zero.
            if (*end != '\0' || count == 0) {
                return Usage(command, "--count takes a positive number");
            }
        } else {
            return Usage(command, "unknown option \"" + command.args[i] + "\"");
        }
    }
    // Exactly one argument has to remain after the options.
    if (i + 1 != command.args.size()) {
        return Usage(command, "watch takes options and KEY");
    }
    const std::string& path = command.args[i];
    HKEY root = nullptr;
    std::string subkey;
    if (!KeyArgument(command, path, &root, &subkey)) {
        return kExitUsage;
    }
    OpenedKey key;
    std::uint32_t error = OpenKey(root, subkey, KEY_NOTIFY, key.Out());
    if (error != ERROR_SUCCESS) {
        return Refused(command, "open", path, error);
    }
    const EventHolder event;
    const std::uint32_t filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    for (unsigned long seen = 0; count == 0 || seen < count; ++seen) {
        // A registration reports one change only, so it is renewed in each round.
        if ((error = NotifyChange(key.Get(), subtree, filter, event.Get())) != ERROR_SUCCESS) {
            return Refused(command, "watch", path, error);
        }
        // Printed only once the first registration has succeeded, so a script that waits for this
        // line can make its change and be sure it is noticed.
        if (seen == 0) {
            std::fprintf(command.out, "watching %s\n", path.c_str());
            std::fflush(command.out);
        }
        WaitForObject(event.Get(), INFINITE);
        std::fprintf(command.out, "changed %s\n", path.c_str());
        // Output to a pipe or file is buffered in blocks; without the flush a reader would see the
        // line much later.
        std::fflush(command.out);
    }
    return kExitDone;
}

}  // namespace

int RunRegTool(int argc, char** argv, std::FILE* out, std::FILE* err) {
    Command command{out, err, {}};
    if (argc < 2) {
        return Usage(command, "no command given");
    }
    const std::string word = argv[1];
    // argc is at least 2 here, so the range is valid and is empty when nothing follows the command
    // word.
    command.args.assign(argv + 2, argv + argc);
    if (word == "help" || word == "--help" || word == "-h") {
        std::fputs(kUsage, out);
        return kExitDone;
    }
    const struct {
        const char* word;
        int (*run)(const Command&);
    } commands[] = {
        {"get", Get}, {"set", Set}, {"delete", Delete}, {"list", List}, {"watch", Watch}};
    // Command words have to match exactly, including case, unlike the root names and type words.
    for (const auto& known : commands) {
        if (word == known.word) {
            return known.run(command);
        }
    }
    return Usage(command, "unknown command \"" + word + "\"");
}

}  // namespace platform::registry::tool
