#pragma once
// The merchant's settings, read once from the environment at start-up.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace gomod {

inline constexpr const char* kDefaultLargeAmount = "100000.00";
// The longest desk name, in characters.
inline constexpr std::size_t kDeskMostCharacters = 64;

struct Settings {
    std::string gateway_url;        // TRANSFER_CONSOLE_GATEWAY_URL: the gateway's HTTPS base address
    std::string keystore_password;  // TRANSFER_CONSOLE_KEYSTORE_PASSWORD: never printed or logged
    std::string ca_file;            // TRANSFER_CONSOLE_CA_FILE: extra trusted CA certificates (PEM)
    bool allow_remote = false;      // TRANSFER_CONSOLE_ALLOW_REMOTE=1: operations for clients elsewhere too
    // TRANSFER_CONSOLE_ALLOWED_HOSTS: more names and addresses the console may
    // be addressed by (comma-separated), lower case, IPv6 without brackets.
    std::vector<std::string> allowed_hosts;
    std::string journal_path;  // TRANSFER_CONSOLE_JOURNAL: the journal's file (default "journal.db")
    // TRANSFER_CONSOLE_LARGE_AMOUNT: above this amount (in yuan, default
    // 100000.00) the order page asks for the amount to be typed again.
    // Normalised ("100000.00"); nothing when the setting is no such amount.
    std::optional<std::string> large_amount = kDefaultLargeAmount;
    // TRANSFER_CONSOLE_BATCH_CONCURRENCY: a payout run's orders in flight at once (default 8, 1..256).
    int batch_concurrency = 8;
    // TRANSFER_CONSOLE_BATCH_RATE: a run's orders begun per second at most (0, the default: no limit).
    double batch_rate = 0;
    // TRANSFER_CONSOLE_DESK: the desk this console is, named on every row it
    // writes; trimmed. Default: the machine's and the user's names ("pc-12/li.wei").
    std::string desk;
    bool desk_named = false;  // set in TRANSFER_CONSOLE_DESK, not the default
};

Settings ReadSettings();

// The desk named after the machine and the user: "host/user", either alone
// when the other is unknown, "" when both are.
std::string DefaultDesk(const std::string& host, const std::string& user);

// Why a desk name cannot be used (none when it can): empty, longer than
// kDeskMostCharacters, or holding what is no printable UTF-8 text (control
// and invisible format characters, bytes outside UTF-8).
std::optional<std::string> DeskProblem(const std::string& desk);

// One line naming the setting that keeps the program from starting, or nothing.
std::optional<std::string> SettingsProblem(const Settings& s);

}  // namespace gomod
