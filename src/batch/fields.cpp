/*
 * Brings typed cell values to one form and tests them. Amounts and currencies go through a
 * normalise function first, and the matching well_formed test then expects that result. A value
 * that cannot be normalised is handed back trimmed instead of reported, so the test afterwards is
 * what rejects it. Length and control checks share next_code_point, which walks the text one
 * character at a time.
 */
#include "batch/fields.h"

#include "text/ascii.h"

namespace batch {

namespace {

constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// The code point of the well-formed UTF-8 sequence at text[i] (moving i past
// it); a byte that does not start one counts as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = b(i);
    // Each branch below needs its whole sequence within left, so a sequence cut off at the end of
    // the text is never read past; its lead byte is then returned alone.
    const std::size_t left = text.size() - i;
    if (b0 >= 0xC0 && b0 < 0xE0 && left >= 2) {
        const char32_t c = (char32_t(b0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return c;
    }
    if (b0 >= 0xE0 && b0 < 0xF0 && left >= 3) {
        // The lead byte gives the top 4 bits and each following byte 6 more: E6 94 B6 becomes
        // 0x6000 | 0x500 | 0x36 = U+6536.
        const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return c;
    }
    if (b0 >= 0xF0 && left >= 4) {
        const char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        i += 4;
        return c;
    }
    ++i;
    return b0;
}

bool is_control_or_format(char32_t c) {
    // Tabs and line breaks fall in this range, so a cell with a quoted line break counts as having
    // a control character.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || c == 0x061C || c == 0x180E || c == 0xFEFF) return true;
    if (c >= 0x200B && c <= 0x200F) return true;    // zero-width characters, the directional marks
    if (c >= 0x202A && c <= 0x202E) return true;    // embeddings and overrides
    if (c >= 0x2060 && c <= 0x2064) return true;    // word joiner, invisible operators
    if (c >= 0x2066 && c <= 0x206F) return true;    // isolates and the deprecated format characters
    if (c >= 0xFFF9 && c <= 0xFFFB) return true;    // interlinear annotation
    if (c >= 0xE0000 && c <= 0xE007F) return true;  // tags
    return false;
}

// A full-width digit, full stop or comma (U+FF10..U+FF19, U+FF0E, U+FF0C)
// at text[i] as its ASCII character, or 0.
char full_width_ascii(std::string_view text, std::size_t i) {
    // The length is tested first, as the next two bytes may not exist. The ten digits are EF BC 90
    // to EF BC 99, so a last byte of 0x95 gives '5'.
    if (text.size() - i < 3 || text[i] != '\xEF' || text[i + 1] != '\xBC') return 0;
    const unsigned char last = static_cast<unsigned char>(text[i + 2]);
    if (last >= 0x90 && last <= 0x99) return static_cast<char>('0' + (last - 0x90));
    if (last == 0x8E) return '.';
    if (last == 0x8C) return ',';
    return 0;
}

// True for an empty string, so a caller that needs at least one digit must test for that itself.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!ascii::is_digit(c)) return false;
    return true;
}

// "1,234,567" -> "1234567"; false unless the commas stand between groups of three.
bool ungroup(std::string_view whole, std::string& out) {
    std::size_t first = whole.find(',');
    // Also refuses text without a comma, since npos is greater than 3.
    if (first == 0 || first > 3) return false;
    out.assign(whole.substr(0, first));
    if (!all_digits(out)) return false;
    // Each step covers a comma and its three digits. In "1,234,567" the commas are at 1 and 5, and
    // at 5 exactly 4 characters remain; "1,23" leaves only 3 and fails.
    for (std::size_t at = first; at < whole.size(); at += 4) {
        if (whole[at] != ',' || whole.size() - at < 4) return false;
        const std::string_view group = whole.substr(at + 1, 3);
        if (!all_digits(group)) return false;
        out.append(group);
    }
    return true;
}

}  // namespace

std::string_view trim_spaces(std::string_view text) {
    // Repeats until a pass removes nothing, because the kinds of space can be mixed: an ASCII
    // space behind an ideographic one shows only once the outer one is gone.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        const std::string_view before = text;
        text = ascii::trim(text);
        for (std::string_view space : {kNoBreakSpace, kIdeographicSpace}) {
            if (text.starts_with(space)) text.remove_prefix(space.size());
            if (text.ends_with(space)) text.remove_suffix(space.size());
        }
        trimmed = text.size() != before.size();
    }
    return text;
}

// Full-width characters are converted first, so that grouping and the decimal point are read in
// ASCII alone. "01,234.5" splits into "01,234" and "5", ungroups to "01234", loses its leading
// zero and is padded to "1234.50". Text that does not fit comes back trimmed but otherwise as
// typed, a form amount_well_formed refuses.
std::string normalise_amount(std::string_view typed) {
    const std::string_view t = trim_spaces(typed);
    std::string ascii_form;
    for (std::size_t i = 0; i < t.size();) {
        if (const char c = full_width_ascii(t, i)) {
            ascii_form.push_back(c);
            i += 3;
        } else {
            ascii_form.push_back(t[i++]);
        }
    }
    const std::size_t dot = ascii_form.find('.');
    std::string whole(ascii_form.substr(0, dot));
    const std::string decimals = dot == std::string::npos ? std::string() : ascii_form.substr(dot + 1);
    if (whole.find(',') != std::string::npos) {
        std::string ungrouped;
        if (!ungroup(whole, ungrouped)) return std::string(t);
        whole = ungrouped;
    }
    // Decimals may be empty, so "12" and "12." both become "12.00", but ".5" has no whole part and
    // is not normalised. More than two decimals are never rounded.
    if (whole.empty() || !all_digits(whole) || decimals.size() > 2 || !all_digits(decimals)) return std::string(t);
    const std::size_t first = whole.find_first_not_of('0');
    // A whole part of zeros alone keeps one: "000" becomes "0".
    whole = first == std::string::npos ? "0" : whole.substr(first);
    return whole + "." + decimals + std::string(2 - decimals.size(), '0');
}

bool amount_well_formed(std::string_view normalised) {
    const std::size_t dot = normalised.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > kAmountWholeDigits) return false;
    // The point and two decimals make 3: "12.50" has size 5 and its point at 2.
    if (normalised.size() - dot != 3) return false;
    return all_digits(normalised.substr(0, dot)) && all_digits(normalised.substr(dot + 1));
}

// Any nonzero digit will do, so the answer means something only for an amount that is already well
// formed: "0.00" is false, "0.01" true.
bool amount_positive(std::string_view normalised) {
    return normalised.find_first_of("123456789") != std::string_view::npos;
}

std::size_t form_length(std::string_view utf8) {
    std::size_t units = 0;
    // Counts UTF-16 code units: a character above U+FFFF takes a surrogate pair and counts as 2, a
    // common Chinese character as 1.
    for (std::size_t i = 0; i < utf8.size();) units += next_code_point(utf8, i) > 0xFFFF ? 2 : 1;
    return units;
}

bool has_control(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();)
        if (is_control_or_format(next_code_point(utf8, i))) return true;
    return false;
}

std::string normalise_currency(std::string_view typed) {
    std::string out(trim_spaces(typed));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool currency_well_formed(std::string_view normalised) {
    if (normalised.size() != 3) return false;
    for (char c : normalised)
        if (!ascii::is_upper(c)) return false;
    return true;
}

}  // namespace batch
