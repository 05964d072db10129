// The account the program runs as, as the system's password database knows
// it: the name the desktop shows for the writer.
#pragma once

#include <string>
#include <string_view>

namespace penvik {

// The name of an account from its GECOS field and login name: the full name
// (the field up to its first comma), trimmed, else the login name.
std::string account_display_name(std::string_view gecos, std::string_view login);

// The running account's name as above; empty when the database has no entry.
std::string account_name();

}  // namespace penvik
