// Splitting a text at a separator, and the comma lists of header values and
// settings built on it: every piece in order, empty ones included.
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> pieces(std::string_view text, char separator) {
    std::vector<std::string> out;
    ascii::Pieces p(text, separator);
    for (std::string_view piece; p.next(piece);) out.emplace_back(piece);
    return out;
}

std::vector<std::string> commaList(std::string_view text) {
    std::vector<std::string> out;
    ascii::CommaList items(text);
    for (std::string_view item; items.next(item);) out.emplace_back(item);
    return out;
}

using Want = std::vector<std::string>;

TEST(AsciiLists, PiecesKeepEveryPieceEmptyOnesIncluded) {
    const struct {
        const char* text;
        char separator;
        Want want;
    } cases[] = {
        {"", '/', {""}},
        {"a", '/', {"a"}},
        {"/", '/', {"", ""}},
        {"a//b/", '/', {"a", "", "b", ""}},
        {"/js/app.js", '/', {"", "js", "app.js"}},
        {"one\ntwo\n", '\n', {"one", "two", ""}},
        {"a b", '/', {"a b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pieces(c.text, c.separator), c.want) << '"' << c.text << '"';
}

TEST(AsciiLists, CommaListTrimsSpacesAndTabsOnly) {
    const struct {
        const char* text;
        Want want;
    } cases[] = {
        {"", {""}},
        {"a, ,b,", {"a", "", "b", ""}},
        {" keep-alive ,\tClose\t", {"keep-alive", "Close"}},
        {"a\r,b", {"a\r", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(commaList(c.text), c.want) << '"' << c.text << '"';
    EXPECT_TRUE(ascii::list_has_token("keep-alive, Close", "close"));
    EXPECT_FALSE(ascii::list_has_token("keep-alive, Closed", "close"));
}

}  // namespace
