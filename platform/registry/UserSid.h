// The SIDs that stand for Unix users: "S-1-22-1-<uid>", the form Unix users are given where
// they meet Windows names. HKEY_USERS keeps each user's own store under that name.
#pragma once

#include <string>
#include <string_view>

namespace platform::registry {

// The SID text of a Unix user.
std::string UserSid(unsigned uid);
// Whether the text is a Unix user's SID (in any case, the uid in decimal without a leading zero
// and within range); the user in *uid when it is and uid is not null.
bool IsUserSid(std::string_view text, unsigned* uid = nullptr);

}  // namespace platform::registry
