/*
 * Reads decimal amounts into integer cents, writes cents back as decimals, and spells an amount in
 * Chinese capital numerals. The reader and the speller check their text themselves and share no
 * state, so they can be called in any order. For spelling, a helper turns the whole yuan into
 * words in groups of four digits, and its caller adds 元, 角, 分 or the closing 整.
 */
#include "batch/money.h"

#include <algorithm>
#include <array>

#include "text/ascii.h"

namespace batch {

std::optional<Cents> parse_cents(std::string_view amount) {
    const std::size_t dot = amount.find('.');
    // Exactly two characters must follow the dot. At most 30 whole digits plus two decimals stay
    // below 10^32, so the unsigned 128-bit count cannot overflow.
    if (dot == std::string_view::npos || dot == 0 || amount.size() - dot != 3 || dot > 30) return std::nullopt;
    Cents cents = 0;
    for (std::size_t i = 0; i < amount.size(); ++i) {
        if (i == dot) continue;
        if (!ascii::is_digit(amount[i])) return std::nullopt;
        cents = cents * 10 + static_cast<unsigned>(amount[i] - '0');
    }
    return cents;
}

std::string format_cents(Cents cents) {
    std::string digits;
    // Digits come out lowest first, so padding at the back becomes leading zeros once reversed: 5
    // gives "5", "500", "005", then "0.05".
    for (Cents rest = cents; rest > 0; rest /= 10)
        digits.push_back(static_cast<char>('0' + static_cast<int>(rest % 10)));
    while (digits.size() < 3) digits.push_back('0');
    std::reverse(digits.begin(), digits.end());
    digits.insert(digits.size() - 2, 1, '.');
    return digits;
}

namespace {

constexpr std::array<std::string_view, 10> kDigits = {"零", "壹", "贰", "叁", "肆", "伍", "陆", "柒", "捌", "玖"};
constexpr std::array<std::string_view, 4> kSmallUnits = {"", "拾", "佰", "仟"};
constexpr std::array<std::string_view, 3> kGroupUnits = {"", "万", "亿"};

// The whole yuan ("1004" gives "壹仟零肆"): a run of zeros is one 零 before
// the next digit that is not zero, and a group's unit (万, 亿) follows its
// four digits unless all four are zero.
std::string whole_in_words(std::string_view whole) {
    std::string words;
    bool pending_zero = false;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const int d = whole[i] - '0';
        const std::size_t pos = whole.size() - 1 - i;
        const std::size_t small = pos % 4;
        if (d == 0) {
            pending_zero = true;
        } else {
            // The zero waits for a later digit, so trailing zeros add nothing: "1004" gets one 零
            // before 肆, "1000" gets none.
            if (pending_zero && !words.empty()) words += "零";
            pending_zero = false;
            words += kDigits[static_cast<std::size_t>(d)];
            words += kSmallUnits[small];
        }
        if (small == 0 && pos > 0) {
            // The leading group may be shorter than four digits: in "100000" it is "10", ending at
            // i = 1.
            const std::size_t from = i >= 3 ? i - 3 : 0;
            const std::string_view group = whole.substr(from, i + 1 - from);
            if (group.find_first_not_of('0') != std::string_view::npos) words += kGroupUnits[pos / 4];
        }
    }
    return words;
}

}  // namespace

std::string capital_cny(std::string_view amount) {
    const std::size_t dot = amount.find('.');
    // Twelve whole digits at most keep pos / 4 within the three group units.
    if (dot == std::string_view::npos || dot == 0 || dot > 12 || amount.size() - dot != 3) return "";
    for (std::size_t i = 0; i < amount.size(); ++i)
        if (i != dot && !ascii::is_digit(amount[i])) return "";
    std::string_view whole = amount.substr(0, dot);
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    const int jiao = amount[dot + 1] - '0';
    const int fen = amount[dot + 2] - '0';
    std::string words;
    if (whole != "0") words = whole_in_words(whole) + "元";
    if (jiao == 0 && fen == 0) return whole == "0" ? "零元整" : words + "整";
    if (jiao > 0) {
        words += kDigits[static_cast<std::size_t>(jiao)];
        words += "角";
    } else if (!words.empty()) {
        // With no jiao, 零 marks the gap after the yuan; "0.05" has no yuan and is just 伍分.
        words += "零";
    }
    if (fen > 0) {
        words += kDigits[static_cast<std::size_t>(fen)];
        words += "分";
    }
    return words;
}

}  // namespace batch
