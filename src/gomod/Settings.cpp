#include "gomod/Settings.h"

#include <cstdlib>

#include "base/utf8.h"
#include "base/visible_text.h"
#include "gomod/amount_text.h"
#include "platform/platform.h"
#include "text/ascii.h"

namespace gomod {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
// "console.lan, 192.0.2.1,[2001:db8::1]": each entry trimmed, lower case,
// brackets removed; empty entries dropped.
std::vector<std::string> host_list(const std::string& text) {
    std::vector<std::string> out;
    ascii::CommaList entries(text);
    for (std::string_view entry; entries.next(entry);) {
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty()) out.push_back(ascii::to_lower(entry));
    }
    return out;
}

// A whole number or decimal setting; `fallback` when unset or unreadable.
double number_setting(const char* name, double fallback) {
    const std::string text = env(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' && v >= 0 ? v : fallback;
}

void read_batch_settings(Settings& s) {
    const double concurrency = number_setting("TRANSFER_CONSOLE_BATCH_CONCURRENCY", 8);
    s.batch_concurrency = concurrency < 1 ? 1 : concurrency > 256 ? 256 : static_cast<int>(concurrency);
    s.batch_rate = number_setting("TRANSFER_CONSOLE_BATCH_RATE", 0);
}

// Without the blanks at either end (spaces, tabs, line ends: what a shell
// script or a batch file may leave there).
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void read_desk(Settings& s) {
    const std::string set = platform::environment_text("TRANSFER_CONSOLE_DESK");
    s.desk_named = !set.empty();
    s.desk = s.desk_named ? trimmed(set) : DefaultDesk(platform::host_name(), platform::user_name());
}

}  // namespace

std::string DefaultDesk(const std::string& host, const std::string& user) {
    if (host.empty() || user.empty()) return host + user;
    return host + "/" + user;
}

std::optional<std::string> DeskProblem(const std::string& desk) {
    if (desk.empty()) return "is empty";
    std::size_t characters = 0;
    for (std::size_t i = 0; i < desk.size(); ++characters) {
        const std::size_t n = base::utf8_sequence_length(desk, i);
        if (n == 0) return "is not UTF-8 text";
        i += n;
    }
    if (characters > kDeskMostCharacters)
        return "has " + std::to_string(characters) + " characters, more than " + std::to_string(kDeskMostCharacters);
    // What the console line would have to escape is nothing a desk may be called.
    if (base::visible_text(desk, base::InvalidBytes::escape) != desk)
        return "holds a control or invisible character (" + base::visible_text(desk, base::InvalidBytes::escape) + ")";
    return std::nullopt;
}

Settings ReadSettings() {
    Settings s;
    s.gateway_url = env("TRANSFER_CONSOLE_GATEWAY_URL");
    // The operation paths begin with "/": a base written with a trailing slash would double it.
    while (!s.gateway_url.empty() && s.gateway_url.back() == '/') s.gateway_url.pop_back();
    s.keystore_password = env("TRANSFER_CONSOLE_KEYSTORE_PASSWORD");
    s.ca_file = env("TRANSFER_CONSOLE_CA_FILE");
    s.allow_remote = env("TRANSFER_CONSOLE_ALLOW_REMOTE") == "1";
    s.allowed_hosts = host_list(env("TRANSFER_CONSOLE_ALLOWED_HOSTS"));
    s.journal_path = env("TRANSFER_CONSOLE_JOURNAL");
    if (s.journal_path.empty()) s.journal_path = "journal.db";
    const std::string large = env("TRANSFER_CONSOLE_LARGE_AMOUNT");
    s.large_amount = NormalisedAmount(large.empty() ? kDefaultLargeAmount : large);
    read_batch_settings(s);
    read_desk(s);
    return s;
}

std::optional<std::string> SettingsProblem(const Settings& s) {
    if (s.gateway_url.empty())
        return "transfer-console: TRANSFER_CONSOLE_GATEWAY_URL is not set (the gateway's https:// base address)";
    if (s.gateway_url.rfind("https://", 0) != 0 || s.gateway_url.size() == 8)
        return "transfer-console: TRANSFER_CONSOLE_GATEWAY_URL must be an https:// address";
    if (s.keystore_password.empty())
        return "transfer-console: TRANSFER_CONSOLE_KEYSTORE_PASSWORD is not set (the password of package/client.pfx)";
    if (!s.large_amount)
        return "transfer-console: TRANSFER_CONSOLE_LARGE_AMOUNT must be an amount in yuan with at most two decimals, "
               "such as 100000.00";
    if (auto problem = DeskProblem(s.desk)) {
        const std::string setting = "transfer-console: TRANSFER_CONSOLE_DESK ";
        if (!s.desk_named)
            return setting + "is not set, and the machine's and the user's names make no desk name (" + *problem +
                   "): set it to the desk's name";
        const std::string most = std::to_string(kDeskMostCharacters);
        return setting + *problem + ": it names the desk on every row of the journal, in at most " + most +
               " printable characters";
    }
    return std::nullopt;
}

}  // namespace gomod
