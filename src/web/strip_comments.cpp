#include "web/strip_comments.h"

#include <cstring>

#include "text/ascii.h"

namespace web {

namespace {

constexpr size_t npos = std::string_view::npos;

// Deep enough for any hand-written page; a deeper nesting of template
// literals inside ${...} is refused rather than guessed at.
constexpr int kMaxTemplateDepth = 32;

bool is_html_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Elements whose content is not markup: it runs to the matching end tag.
struct RawElement {
    std::string_view name;
    std::string_view unterminated;
};
constexpr RawElement kRawElements[] = {
    {"script", "unterminated <script> element"},     {"style", "unterminated <style> element"},
    {"textarea", "unterminated <textarea> element"}, {"title", "unterminated <title> element"},
    {"xmp", "unterminated <xmp> element"},           {"iframe", "unterminated <iframe> element"},
    {"noembed", "unterminated <noembed> element"},   {"noframes", "unterminated <noframes> element"},
};

// The type values under which a browser runs a script; any other type marks a
// data block, which is passed on untouched.
constexpr std::string_view kScriptTypes[] = {
    "module",
    "text/javascript",
    "application/javascript",
    "application/ecmascript",
    "application/x-ecmascript",
    "application/x-javascript",
    "text/ecmascript",
    "text/jscript",
    "text/livescript",
    "text/x-ecmascript",
    "text/x-javascript",
    "text/javascript1.0",
    "text/javascript1.1",
    "text/javascript1.2",
    "text/javascript1.3",
    "text/javascript1.4",
    "text/javascript1.5",
};

bool is_script_type(std::string_view type, bool present) {
    if (!present || type.empty()) return true;
    while (!type.empty() && is_html_ws(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
    while (!type.empty() && is_html_ws(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
    for (std::string_view t : kScriptTypes) {
        if (ascii::iequals(type, t)) return true;
    }
    return false;
}

// Words after which a "/" starts a regular expression rather than a division.
constexpr std::string_view kRegexPrecedingWords[] = {
    "break",      "case",   "continue", "delete", "do",     "else", "finally", "in",
    "instanceof", "return", "throw",    "try",    "typeof", "void", "yield",   "await",
};

bool is_ident_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '\\' || c >= 0x80;
}

class Stripper {
public:
    Stripper(std::string_view in, std::string& out) : s_(in.data()), n_(in.size()), out_(out) {}

    StripResult run() {
        bool ok = html();
        if (ok) out_.append(s_ + copied_, n_ - copied_);
        StripResult r;
        r.ok = ok;
        if (!ok) {
            r.fault = fault_;
            r.fault_offset = fault_at_;
            r.fault_line = 1;
            for (size_t i = 0; i < fault_at_; ++i) r.fault_line += s_[i] == '\n';
        }
        return r;
    }

private:
    unsigned char at(size_t i) const { return static_cast<unsigned char>(s_[i]); }

    bool starts_with(size_t i, std::string_view p) const {
        return n_ - i >= p.size() && std::memcmp(s_ + i, p.data(), p.size()) == 0;
    }

    // First occurrence of p in [from, end), or npos.
    size_t find(size_t from, size_t end, std::string_view p) const {
        std::string_view hay(s_ + from, end - from);
        size_t k = hay.find(p);
        return k == npos ? npos : from + k;
    }

    // Leaves out [from, to) of the input, putting replacement (if any) in its place.
    void drop(size_t from, size_t to, char replacement) {
        out_.append(s_ + copied_, from - copied_);
        if (replacement != '\0') out_.push_back(replacement);
        copied_ = to;
    }

    // The byte k places before input offset `from` in the page as written so
    // far (out_, then the input not yet copied), or 0 before the start.
    unsigned char written_before(size_t from, size_t k) const {
        const size_t pending = from - copied_;
        if (k <= pending) return at(from - k);
        k -= pending;
        return k <= out_.size() ? static_cast<unsigned char>(out_[out_.size() - k]) : 0;
    }

    // Drops the HTML comment [from, to), unless that would join a "<" or "</"
    // written before it to what follows into new markup ("<<!-- -->b>" is
    // text, not a <b> tag; "</<!-- -->b>" is no end tag): then an empty
    // comment stays in its place, so the page never grows.
    void drop_comment(size_t from, size_t to) {
        const unsigned char before = written_before(from, 1);
        const unsigned char next = to < n_ ? at(to) : 0;
        const bool joins = before == '<' ? (ascii::is_alpha(next) || next == '/' || next == '!' || next == '?')
                                         : before == '/' && written_before(from, 2) == '<' && ascii::is_alpha(next);
        if (joins) {
            constexpr std::string_view kEmpty = "<!---->";
            // "<!-->" and "<!--->" are shorter than the empty comment: they stay as written.
            if (to - from < kEmpty.size()) return;
            out_.append(s_ + copied_, from - copied_);
            out_.append(kEmpty);
            copied_ = to;
            return;
        }
        drop(from, to, '\0');
    }

    bool fail(std::string_view what, size_t where) {
        fault_ = what;
        fault_at_ = where;
        return false;
    }

    bool html() {
        size_t i = 0;
        while (i < n_) {
            const void* lt = std::memchr(s_ + i, '<', n_ - i);
            if (lt == nullptr) return true;
            i = static_cast<size_t>(static_cast<const char*>(lt) - s_);
            if (i + 1 >= n_) return true;  // a "<" ending the page is text
            const unsigned char c = at(i + 1);
            if (c == '!') {
                if (starts_with(i, "<!--")) {
                    // Searched from the dashes of the opening, so that "<!-->" and
                    // "<!--->" end where a browser ends them.
                    size_t end = find(i + 2, n_, "-->");
                    if (end == npos) return fail("unterminated comment", i);
                    drop_comment(i, end + 3);
                    i = end + 3;
                } else if (starts_with(i, "<![CDATA[")) {
                    size_t end = find(i + 9, n_, "]]>");
                    if (end == npos) return fail("unterminated CDATA section", i);
                    i = end + 3;
                } else {
                    // The doctype and other declarations, kept as written.
                    const void* gt = std::memchr(s_ + i, '>', n_ - i);
                    if (gt == nullptr) return fail("unterminated tag", i);
                    i = static_cast<size_t>(static_cast<const char*>(gt) - s_) + 1;
                }
            } else if (c == '?') {
                const void* gt = std::memchr(s_ + i, '>', n_ - i);
                if (gt == nullptr) return fail("unterminated tag", i);
                i = static_cast<size_t>(static_cast<const char*>(gt) - s_) + 1;
            } else if (c == '/' && i + 2 < n_ && ascii::is_alpha(at(i + 2))) {
                if (!tag(i, i + 2, i)) return false;
            } else if (ascii::is_alpha(c)) {
                if (!tag(i, i + 1, i)) return false;
            } else {
                ++i;  // a "<" that opens nothing is text
            }
        }
        return true;
    }

    // Scans the tag opened at lt whose name begins at name_at; i ends after its ">".
    bool tag(size_t lt, size_t name_at, size_t& i) {
        const bool end_tag = name_at == lt + 2;
        size_t j = name_at;
        while (j < n_ && !is_html_ws(at(j)) && at(j) != '/' && at(j) != '>') ++j;
        const std::string_view name(s_ + name_at, j - name_at);

        const RawElement* raw = nullptr;
        // Every raw element's name starts with one of these letters: most tags are decided here.
        const char first = name.empty() ? '\0' : ascii::to_lower(name[0]);
        if (!end_tag && (first == 's' || first == 't' || first == 'x' || first == 'i' || first == 'n')) {
            for (const RawElement& r : kRawElements) {
                if (ascii::iequals(name, r.name)) raw = &r;
            }
        }
        const bool script = raw != nullptr && raw->name == "script";
        bool has_type = false;
        std::string_view type;

        for (;;) {
            while (j < n_ && (is_html_ws(at(j)) || at(j) == '/')) ++j;
            if (j >= n_) return fail("unterminated tag", lt);
            if (at(j) == '>') {
                ++j;
                break;
            }
            const size_t attr = j++;
            while (j < n_ && !is_html_ws(at(j)) && at(j) != '/' && at(j) != '>' && at(j) != '=') ++j;
            const std::string_view attr_name(s_ + attr, j - attr);
            while (j < n_ && is_html_ws(at(j))) ++j;
            std::string_view value;
            if (j < n_ && at(j) == '=') {
                ++j;
                while (j < n_ && is_html_ws(at(j))) ++j;
                if (j < n_ && (at(j) == '"' || at(j) == '\'')) {
                    const void* q = std::memchr(s_ + j + 1, s_[j], n_ - j - 1);
                    if (q == nullptr) return fail("unterminated attribute value", j);
                    const size_t close = static_cast<size_t>(static_cast<const char*>(q) - s_);
                    value = std::string_view(s_ + j + 1, close - j - 1);
                    j = close + 1;
                } else {
                    const size_t v = j;
                    while (j < n_ && !is_html_ws(at(j)) && at(j) != '>') ++j;
                    value = std::string_view(s_ + v, j - v);
                }
            }
            if (script && !has_type && ascii::iequals(attr_name, "type")) {
                has_type = true;
                type = value;
            }
        }
        i = j;
        if (raw == nullptr) return true;

        const size_t close = find_end_tag(j, raw->name);
        if (close == npos) return fail(raw->unterminated, lt);
        if (script) {
            if (is_script_type(type, has_type) && !strip_script(j, close)) return false;
        } else if (raw->name == "style") {
            if (!strip_style(j, close)) return false;
        }
        i = close;  // the end tag itself is scanned as markup
        return true;
    }

    // The "</name" that ends raw content starting at from, followed by white space, "/" or ">".
    size_t find_end_tag(size_t from, std::string_view name) const {
        size_t i = from;
        while (i < n_) {
            const void* lt = std::memchr(s_ + i, '<', n_ - i);
            if (lt == nullptr) return npos;
            i = static_cast<size_t>(static_cast<const char*>(lt) - s_);
            const size_t after = i + 2 + name.size();
            if (after < n_ && at(i + 1) == '/' && ascii::iequals(std::string_view(s_ + i + 2, name.size()), name) &&
                (is_html_ws(at(after)) || at(after) == '/' || at(after) == '>')) {
                return i;
            }
            ++i;
        }
        return npos;
    }

    bool line_terminator_at(size_t i, size_t end) const {
        if (at(i) == '\n' || at(i) == '\r') return true;
        // U+2028 and U+2029 end a line in JavaScript as well.
        return at(i) == 0xE2 && i + 2 < end && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9);
    }

    bool spans_lines(size_t from, size_t to) const {
        for (size_t k = from; k < to; ++k) {
            if (line_terminator_at(k, to)) return true;
        }
        return false;
    }

    // Past the quoted string opening at i; npos when it does not close on its line.
    size_t js_string_end(size_t i, size_t end) const {
        const unsigned char q = at(i);
        size_t j = i + 1;
        while (j < end) {
            const unsigned char c = at(j);
            if (c == '\\') {
                j += (j + 2 < end && at(j + 1) == '\r' && at(j + 2) == '\n') ? 3 : 2;
                continue;
            }
            if (c == q) return j + 1;
            if (c == '\n' || c == '\r') return npos;
            ++j;
        }
        return npos;
    }

    // Past the regular expression opening at i; npos when none closes on its
    // line, with ran_off set when the script ended first.
    size_t js_regex_end(size_t i, size_t end, bool& ran_off) const {
        bool in_class = false;
        size_t j = i + 1;
        ran_off = false;
        while (j < end) {
            const unsigned char c = at(j);
            if (c == '\\') {
                j += 2;
                continue;
            }
            if (c == '\n' || c == '\r') return npos;
            if (in_class) {
                if (c == ']') in_class = false;
            } else if (c == '[') {
                in_class = true;
            } else if (c == '/') {
                return j + 1;
            }
            ++j;
        }
        ran_off = true;
        return npos;
    }

    // Scans template literal text from j (just after "`" or the "}" of a
    // substitution) to its end or its next "${". Returns false when the text
    // runs off the script.
    bool js_template_text(size_t& j, size_t end, bool& substitution) const {
        while (j < end) {
            const unsigned char c = at(j);
            if (c == '\\') {
                j += 2;
                continue;
            }
            if (c == '`') {
                ++j;
                substitution = false;
                return true;
            }
            if (c == '$' && j + 1 < end && at(j + 1) == '{') {
                j += 2;
                substitution = true;
                return true;
            }
            ++j;
        }
        return false;
    }

    bool strip_script(size_t b, size_t e) {
        // Open template substitutions: the braces open inside each, and where its literal began.
        unsigned braces[kMaxTemplateDepth];
        size_t literal_at[kMaxTemplateDepth];
        int depth = 0;
        bool regex_ok = true;  // whether a "/" here would begin a regular expression

        // After a backquote or a substitution's closing brace: the literal's text.
        auto template_text = [&](size_t& i, size_t started) -> bool {
            bool substitution = false;
            if (!js_template_text(i, e, substitution)) return fail("unterminated template literal in script", started);
            if (substitution) {
                if (depth == kMaxTemplateDepth) return fail("template literal nested too deeply in script", started);
                braces[depth] = 0;
                literal_at[depth] = started;
                ++depth;
                regex_ok = true;
            } else {
                regex_ok = false;
            }
            return true;
        };

        size_t i = b;
        while (i < e) {
            const unsigned char c = at(i);
            if (c == '/' && i + 1 < e && at(i + 1) == '/') {
                size_t j = i + 2;
                while (j < e && !line_terminator_at(j, e)) ++j;
                drop(i, j, '\0');  // the line's end stays
                i = j;
            } else if (c == '/' && i + 1 < e && at(i + 1) == '*') {
                size_t close = find(i + 2, e, "*/");
                if (close == npos) return fail("unterminated comment in script", i);
                drop(i, close + 2, spans_lines(i, close) ? '\n' : ' ');
                i = close + 2;
            } else if (c == '/') {
                bool ran_off = false;
                size_t j = regex_ok ? js_regex_end(i, e, ran_off) : npos;
                if (ran_off) return fail("unterminated regular expression in script", i);
                if (j != npos) {
                    i = j;
                    regex_ok = false;
                } else {
                    ++i;  // a division (or a guess that did not hold on this line)
                    regex_ok = true;
                }
            } else if (c == '\'' || c == '"') {
                size_t j = js_string_end(i, e);
                if (j == npos) return fail("unterminated string in script", i);
                i = j;
                regex_ok = false;
            } else if (c == '`') {
                const size_t started = i;
                ++i;
                if (!template_text(i, started)) return false;
            } else if (c == '{') {
                if (depth > 0) ++braces[depth - 1];
                regex_ok = true;
                ++i;
            } else if (c == '}') {
                ++i;
                if (depth > 0 && braces[depth - 1] == 0) {
                    --depth;
                    if (!template_text(i, literal_at[depth])) return false;
                } else {
                    if (depth > 0) --braces[depth - 1];
                    regex_ok = true;  // taken as the end of a block
                }
            } else if (c == ')' || c == ']') {
                regex_ok = false;
                ++i;
            } else if (c == '+' || c == '-') {
                if (i + 1 < e && at(i + 1) == c) {
                    i += 2;
                    regex_ok = false;  // "x++ / 2"
                } else {
                    ++i;
                    regex_ok = true;
                }
            } else if (is_html_ws(c) || c == '\v') {
                ++i;
            } else if (is_ident_byte(c)) {
                // A backslash (an identifier escape, \u0061) takes the byte after it
                // along, as in strings and regular expressions: "\/" never opens a
                // comment, so a removed comment never ends up after a backslash.
                size_t j = i;
                while (j < e && is_ident_byte(at(j))) j += at(j) == '\\' ? 2 : 1;
                if (j > e) j = e;
                const std::string_view word(s_ + i, j - i);
                regex_ok = false;
                for (std::string_view w : kRegexPrecedingWords) {
                    if (word == w) regex_ok = true;
                }
                i = j;
            } else {
                regex_ok = true;  // any other punctuator
                ++i;
            }
        }
        if (depth > 0) return fail("unterminated template literal in script", literal_at[depth - 1]);
        return true;
    }

    bool strip_style(size_t b, size_t e) {
        size_t i = b;
        while (i < e) {
            const unsigned char c = at(i);
            if (c == '/' && i + 1 < e && at(i + 1) == '*') {
                size_t close = find(i + 2, e, "*/");
                if (close == npos) return fail("unterminated comment in style", i);
                drop(i, close + 2, spans_lines(i, close) ? '\n' : ' ');
                i = close + 2;
            } else if (c == '"' || c == '\'') {
                size_t j = i + 1;
                while (j < e && at(j) != c && at(j) != '\n') j += at(j) == '\\' ? 2 : 1;
                if (j >= e) return fail("unterminated string in style", i);
                i = at(j) == c ? j + 1 : j;  // a line break ends a broken string, as in CSS
            } else if ((c == 'u' || c == 'U') && e - i >= 4 && ascii::iequals(std::string_view(s_ + i, 4), "url(") &&
                       (i == b || !is_ident_byte(at(i - 1)) || at(i - 1) == '\\')) {
                // An unquoted url(...) may hold "/*" or "//"; a quoted one is a string.
                size_t j = i + 4;
                while (j < e && is_html_ws(at(j))) ++j;
                if (j < e && (at(j) == '"' || at(j) == '\'')) {
                    i = j;
                    continue;
                }
                const void* rp = std::memchr(s_ + j, ')', e - j);
                if (rp == nullptr) return fail("unterminated url() in style", i);
                i = static_cast<size_t>(static_cast<const char*>(rp) - s_) + 1;
            } else {
                ++i;
            }
        }
        return true;
    }

    const char* s_;
    size_t n_;
    std::string& out_;
    size_t copied_ = 0;  // input before this offset is already in out_ or dropped
    std::string_view fault_;
    size_t fault_at_ = 0;
};

}  // namespace

StripResult strip_comments(std::string_view html, std::string& out) {
    out.reserve(out.size() + html.size());  // comments only shrink: one allocation at most
    return Stripper(html, out).run();
}

}  // namespace web
