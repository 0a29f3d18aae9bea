#pragma once
// The journal setting (TRANSFER_CONSOLE_JOURNAL) as lines and pages name it.
// It is a file path, or the address of a PostgreSQL server: a
// postgresql:// (or postgres://) URI, which may carry a password in its
// user part or its query ("password=..."), or libpq's key=value connection
// string, which may carry one as "password=...". A password is never shown.
#include <string>
#include <string_view>
#include <vector>

namespace base {

// True when the setting is a postgresql:// or postgres:// URI.
bool is_postgres_uri(std::string_view setting);

// The setting with every password in it replaced by "***"
// ("postgresql://desk:***@127.0.0.1:5432/journal"); a path comes back as it is.
std::string shown_journal(std::string_view setting);

// The passwords the setting holds, each as it is written there (still
// percent-encoded in a URI): what an error text naming the setting must not
// repeat. Empty when it holds none.
std::vector<std::string> journal_passwords(std::string_view setting);

// The text (a reason that may repeat part of the setting) with each of the
// setting's passwords in it replaced by "***".
std::string without_passwords(std::string text, std::string_view setting);

}  // namespace base
