/*
 * Tests the payout file's check without a server: bytes go in, and a refusal or the rows, findings
 * and totals come out. Most tests are tables that run each case through check() and compare
 * findings_of(), a compact text of all findings in order, so a surplus finding fails as surely as
 * a missing one. A refusal excludes everything else, which is why tests assert that there is none
 * before they read rows. The money helpers are also tested on their own, and a real journal is
 * written and looked up for the request ids already sent.
 */
#include "batch/check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch/fields.h"
#include "batch/money.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "support/files.h"

namespace {

// Ids used for rows that name none of their own. Both are filled, so the tables see no findings
// about a missing merchant or partner.
const batch::RunDefaults kRun{"M100", "P200"};
const std::string kHeader = "receiverId,amount,currency,remark,requestId\n";

// An empty holds stands for a run without a journal lookup: no request id is then reported as sent
// before.
batch::Checked check(std::string_view bytes, const batch::JournalHolds& holds = {},
                     const batch::RunDefaults& run = kRun) {
    return batch::CheckFile(bytes, run, holds);
}

// Each finding as "E<line>:<column>:<code>" (W for a warning), one a line.
std::string findings_of(const batch::Checked& c) {
    std::string out;
    for (const batch::Finding& f : c.findings)
        out += std::string(f.warning ? "W" : "E") + std::to_string(f.line) + ":" + f.column + ":" + f.code + "\n";
    return out;
}

TEST(CheckFile, ReadsTheTemplateHeaderAndItsRows) {
    // The second row covers three readings at once: a grouped amount, a currency in lower case and
    // a quoted comma. Its request id is empty, which is allowed. The total is 100.00 + 1000.50 =
    // 1100.50.
    const std::string file =
        "收款方 receiverId,金额 amount,币种 currency,备注 remark,请求流水号 requestId\r\n"
        "R1,100,CNY,工资,REQ1\r\n"
        "R2,\"1,000.50\",cny,\"a, b\",\r\n";
    const batch::Checked c = check(file);
    ASSERT_FALSE(c.refusal) << *c.refusal;
    EXPECT_EQ(c.encoding, "UTF-8");
    EXPECT_EQ(findings_of(c), "");
    EXPECT_EQ(c.columns, (std::vector<std::string>{"收款方 receiverId", "金额 amount", "币种 currency", "备注 remark",
                                                   "请求流水号 requestId"}));
    ASSERT_EQ(c.rows.size(), 2u);
    EXPECT_EQ(c.rows[0].line, 2);
    EXPECT_EQ(c.rows[0].receiver_id, "R1");
    EXPECT_EQ(c.rows[0].amount, "100.00");
    EXPECT_EQ(c.rows[0].merchant_id, "M100");
    EXPECT_EQ(c.rows[0].partner_id, "P200");
    EXPECT_EQ(c.rows[0].request_id, "REQ1");
    EXPECT_EQ(c.rows[1].amount, "1000.50");
    EXPECT_EQ(c.rows[1].currency, "CNY");
    EXPECT_EQ(c.rows[1].remark, "a, b");
    EXPECT_EQ(c.rows[1].request_id, "");
    // cells keeps the text as typed, next to the fields read from it: "1,000.50" here against
    // 1000.50 in amount, "cny" against CNY.
    EXPECT_EQ(c.rows[1].cells, (std::vector<std::string>{"R2", "1,000.50", "cny", "a, b", ""}));
    ASSERT_EQ(c.totals.size(), 1u);
    EXPECT_EQ(c.totals[0].currency, "CNY");
    EXPECT_EQ(c.totals[0].total, "1100.50");
    EXPECT_EQ(c.totals[0].rows, 2u);
    EXPECT_EQ(c.totals[0].capital, "壹仟壹佰元伍角");
    EXPECT_EQ(c.largest_amount, "1000.50");
    EXPECT_EQ(c.largest_line, 3);
}

// The same three rows in each encoding Excel saves: the text read is the same.
TEST(CheckFile, EncodingsTable) {
    const struct {
        const char* name;
        std::string bytes;
        const char* encoding;
    } cases[] = {
        {"utf8", "收款方,金额,币种,备注\nR1,1,CNY,工资\n", "UTF-8"},
        {"utf8_bom", "\xEF\xBB\xBF收款方,金额,币种,备注\r\nR1,1,CNY,工资\r\n", "UTF-8 with BOM"},
        // 收款方,金额,币种,备注 / R1,1,CNY,工资 in GB18030, as Excel on a Chinese Windows saves it.
        {"gb18030",
         "\xCA\xD5\xBF\xEE\xB7\xBD,\xBD\xF0\xB6\xEE,\xB1\xD2\xD6\xD6,\xB1\xB8\xD7\xA2\r\n"
         "R1,1,CNY,\xB9\xA4\xD7\xCA\r\n",
         "GB18030"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const batch::Checked checked = check(c.bytes);
        ASSERT_FALSE(checked.refusal) << *checked.refusal;
        EXPECT_EQ(checked.encoding, c.encoding);
        EXPECT_EQ(checked.columns, (std::vector<std::string>{"收款方", "金额", "币种", "备注"}));
        ASSERT_EQ(checked.rows.size(), 1u);
        EXPECT_EQ(checked.rows[0].remark, "工资");
        EXPECT_EQ(findings_of(checked), "");
    }
}

// The name's first two bytes, D5 C5, cannot be UTF-8, because a D5 lead byte needs a following
// byte from 80 to BF. That sends the whole file through GB18030, where characters of two and four
// bytes stand side by side.
TEST(CheckFile, Gb18030FourByteSequencesAndTheEuroSign) {
    // A remark of 😀 (four bytes in GB18030) and € (two).
    const batch::Checked c =
        check("receiverId,amount,currency,remark\n\xD5\xC5\xC8\xFD,1,CNY,\x94\x39\xFC\x36\xA2\xE3\n");
    ASSERT_FALSE(c.refusal) << *c.refusal;
    EXPECT_EQ(c.encoding, "GB18030");
    ASSERT_EQ(c.rows.size(), 1u);
    EXPECT_EQ(c.rows[0].receiver_id, "张三");
    EXPECT_EQ(c.rows[0].remark, "😀€");
}

TEST(CheckFile, RefusalsTable) {
    // Grown row by row until it is just past the limit, so the file is well formed and only its
    // size can be the cause of the refusal.
    std::string too_large = kHeader;
    while (too_large.size() <= batch::kMaxBytes) too_large += "R,1,CNY,,\n";
    // The order of the checks shows in the codes. A file with a UTF-8 mark is held to UTF-8: the
    // bytes CA D5, good GB18030 elsewhere, are refused after it. A text that ends in the middle of
    // a GB18030 pair is refused rather than cut short. Lines with nothing but spaces count as
    // blank. Bodies with zero bytes carry their length, 11 and 8, because a literal alone would
    // stop at the first zero.
    const struct {
        const char* name;
        std::string bytes;
        const char* code;
        const char* says;  // a part of the English text
    } cases[] = {
        {"nothing", "", "empty", "empty"},
        {"only_a_mark", "\xEF\xBB\xBF", "empty", "empty"},
        {"blank_lines", "\r\n\r\n  \n", "empty", "empty"},
        {"header_only", kHeader, "empty", "no rows"},
        {"header_and_blank_lines", kHeader + "\n\n", "empty", "no rows"},
        {"zero_byte", kHeader + std::string("R,1,CNY,\0,\n", 11), "binary", "zero bytes"},
        {"workbook", std::string("PK\x03\x04\x14\x00\x06\x00", 8), "binary", "workbook"},
        {"utf16", "\xFF\xFEr\0e\0", "encoding", "UTF-16"},
        {"neither_utf8_nor_gb18030", kHeader + "R,1,CNY,\xFF,\n", "encoding", "not recognised"},
        {"cut_off_gb18030", kHeader + "R,1,CNY,\xCA", "encoding", "not recognised"},
        {"mark_then_not_utf8", "\xEF\xBB\xBF" + kHeader + "R,1,CNY,\xCA\xD5,\n", "encoding", "byte-order mark"},
        {"over_5_mib", too_large, "too_large", "5 MiB"},
        {"no_header", "R1,100,CNY\nR2,200,CNY\n", "header", "receiverId"},
        {"no_amount_column", "收款方,币种\nR1,CNY\n", "header", "金额 amount"},
        {"no_currency_column", "receiverId,amount\nR1,1\n", "header", "币种 currency"},
        {"a_column_twice", "receiverId,amount,currency,金额\nR1,1,CNY,2\n", "header", "appears twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const batch::Checked checked = check(c.bytes);
        ASSERT_TRUE(checked.refusal);
        EXPECT_EQ(checked.refusal_code, c.code);
        EXPECT_NE(checked.refusal_en.find(c.says), std::string::npos) << checked.refusal_en;
        EXPECT_FALSE(checked.refusal_zh.empty());
        // The joined text is the Chinese sentence, one space and the English one, so a caller may
        // show either part or both.
        EXPECT_EQ(*checked.refusal, checked.refusal_zh + " " + checked.refusal_en);
        // Nothing else is filled.
        EXPECT_TRUE(checked.rows.empty());
        EXPECT_TRUE(checked.findings.empty());
        EXPECT_TRUE(checked.columns.empty());
        EXPECT_EQ(checked.encoding, "");
    }
}

// Builds a file of the given number of rows that has no findings: each receiver is different, so
// equal amounts do not count as repeats.
std::string rows_file(std::size_t rows) {
    std::string file = kHeader;
    for (std::size_t i = 0; i < rows; ++i) file += "R" + std::to_string(i) + ",1.01,CNY,,\n";
    return file;
}

TEST(CheckFile, TenThousandRowsAreReadAndOneMoreIsRefused) {
    const batch::Checked full = check(rows_file(batch::kMaxRows) + "\n\n");  // blank lines are no rows
    ASSERT_FALSE(full.refusal) << *full.refusal;
    EXPECT_EQ(full.rows.size(), batch::kMaxRows);
    EXPECT_EQ(full.rows.back().line, 10'001);
    ASSERT_EQ(full.totals.size(), 1u);
    EXPECT_EQ(full.totals[0].total, "10100.00");
    EXPECT_EQ(full.totals[0].rows, batch::kMaxRows);

    // One row too many refuses the whole file. The rows up to the limit are not handed back, so a
    // part of a file cannot pass for all of it.
    const batch::Checked over = check(rows_file(batch::kMaxRows + 1));
    ASSERT_TRUE(over.refusal);
    EXPECT_EQ(over.refusal_code, "too_many_rows");
    EXPECT_NE(over.refusal_en.find("10,000 rows"), std::string::npos);
    EXPECT_TRUE(over.rows.empty());
}

// One row after kHeader and what the check finds in it.
TEST(CheckFile, RowErrorsTable) {
    // One over the limit of 64 for ids. The remark's limit is 200 characters, not bytes: the
    // character used takes three bytes in UTF-8, so 200 of them are 600 bytes and still pass.
    // substr(3) drops exactly one character.
    const std::string id65(65, 'x');
    std::string remark201;
    for (int i = 0; i < 201; ++i) remark201 += "字";
    // A finding about the row as a whole has an empty column, as in "E2::columns". Cells beyond
    // the header matter only when they hold text, and cells missing at the end read as empty, so
    // "R,1" lacks just its currency. An unclosed quote takes in the rest of the file, its line
    // feed too, and therefore also reports a control character in the remark.
    const struct {
        const char* name;
        std::string row;
        const char* findings;
    } cases[] = {
        {"fine", "R,1,CNY,,", ""},
        {"no_receiver", ",1,CNY,,", "E2:receiverId:required\n"},
        {"blank_receiver", "  ,1,CNY,,", "E2:receiverId:required\n"},
        {"no_amount", "R,,CNY,,", "E2:amount:required\n"},
        {"amount_not_a_number", "R,abc,CNY,,", "E2:amount:amount\n"},
        {"amount_zero", "R,0.00,CNY,,", "E2:amount:amount\n"},
        {"amount_three_decimals", "R,1.234,CNY,,", "E2:amount:amount\n"},
        {"amount_negative", "R,-5,CNY,,", "E2:amount:amount\n"},
        {"amount_fourteen_digits", "R,12345678901234,CNY,,", "E2:amount:amount\n"},
        {"amount_badly_grouped", "R,\"1,00.00\",CNY,,", "E2:amount:amount\n"},
        {"amount_formula", "R,=1+2,CNY,,", "E2:amount:amount\n"},
        {"no_currency", "R,1,,,", "E2:currency:required\n"},
        {"currency_two_letters", "R,1,CN,,", "E2:currency:currency\n"},
        {"currency_digits", "R,1,156,,", "E2:currency:currency\n"},
        {"receiver_64", std::string(64, 'x') + ",1,CNY,,", ""},
        {"receiver_65", id65 + ",1,CNY,,", "E2:receiverId:length\n"},
        {"request_65", "R,1,CNY,," + id65, "E2:requestId:length\n"},
        {"remark_200", "R,1,CNY," + remark201.substr(3) + ",", ""},
        {"remark_201", "R,1,CNY," + remark201 + ",", "E2:remark:length\n"},
        {"remark_line_break", "R,1,CNY,\"a\nb\",", "E2:remark:control\n"},
        {"receiver_tab", "R\tS,1,CNY,,", "E2:receiverId:control\n"},
        {"receiver_bidi_override",
         "R\xE2\x80\xAE"
         "1,1,CNY,,",
         "E2:receiverId:control\n"},
        {"request_zero_width", "R,1,CNY,,A\xE2\x80\x8B", "E2:requestId:control\n"},
        {"extra_cells", "R,1,CNY,,,surplus", "E2::columns\n"},
        {"empty_extra_cells", "R,1,CNY,,,,", ""},
        {"missing_cells", "R,1", "E2:currency:required\n"},
        {"several", ",0,XX,,", "E2:receiverId:required\nE2:amount:amount\nE2:currency:currency\n"},
        {"unclosed_quote", "R,1,CNY,\"open,", "E2::quote\nE2:remark:control\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const batch::Checked checked = check(kHeader + c.row + "\n");
        ASSERT_FALSE(checked.refusal) << *checked.refusal;
        EXPECT_EQ(findings_of(checked), c.findings);
        for (const batch::Finding& f : checked.findings) {
            EXPECT_FALSE(f.zh.empty());
            EXPECT_FALSE(f.en.empty());
        }
        const bool error = std::string(c.findings).find('E') == 0;
        EXPECT_EQ(batch::LinesInError(checked), error ? std::vector<int>{2} : std::vector<int>{});
        // A row in error adds nothing to the totals.
        EXPECT_EQ(checked.totals.empty(), error);
    }
}

TEST(CheckFile, AmountsAsTheOrderFormReadsThem) {
    // The amounts come out in one form: no grouping, no leading zeros, two decimals. Full-width
    // digits, points and commas are read like the plain ones, and the ideographic and no-break
    // spaces are trimmed. The literal with "3" is split because a hex escape would otherwise take
    // the 3 as one more digit. The last case has 13 digits before the point, the most that is
    // allowed.
    const struct {
        const char* typed;
        const char* amount;
    } cases[] = {
        {"12", "12.00"},
        {"012.5", "12.50"},
        {" 7 ", "7.00"},
        {"12.", "12.00"},
        {"1,000.00", "1000.00"},
        {"1,234,567.8", "1234567.80"},
        {"１２．５", "12.50"},
        {"１，０００", "1000.00"},
        {"\xE3\x80\x80"
         "3\xC2\xA0",
         "3.00"},
        {"9999999999999.99", "9999999999999.99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The cell is quoted because some of the amounts contain commas, which would otherwise
        // split them into several cells.
        const batch::Checked checked = check(kHeader + "R,\"" + c.typed + "\",CNY,,\n");
        ASSERT_EQ(checked.rows.size(), 1u);
        EXPECT_EQ(checked.rows[0].amount, c.amount);
        EXPECT_EQ(findings_of(checked), "");
        EXPECT_EQ(checked.rows[0].cells[1], c.typed);  // the cell stays as typed
    }
}

TEST(CheckFile, QuotedCellsAndLineNumbers) {
    // Line 2 holds a quoted cell over three lines (an operator's note column
    // the console does not send), with a doubled quote and a comma; the next
    // row starts on line 5 and its error is named there.
    const std::string file =
        "receiverId,amount,currency,note\r\n"
        "R1,1,CNY,\"first\r\nsecond, \"\"quoted\"\"\nthird\"\r\n"
        "R2,x,CNY,\r\n"
        "\"=HYPERLINK(\"\"http://x\"\")\",2,CNY,\r\n"
        "@SUM,3,CNY,+1\r\n";
    const batch::Checked c = check(file);
    ASSERT_FALSE(c.refusal) << *c.refusal;
    ASSERT_EQ(c.rows.size(), 4u);
    EXPECT_EQ(c.rows[0].cells[3], "first\r\nsecond, \"quoted\"\nthird");
    EXPECT_EQ(c.rows[1].line, 5);
    // The line breaks in the note bring no finding, although a remark with one is an error:
    // columns that the check does not know are kept but not judged.
    EXPECT_EQ(findings_of(c), "E5:amount:amount\n");
    // A leading "=", "@" or "+" is text, kept as typed.
    EXPECT_EQ(c.rows[2].line, 6);
    EXPECT_EQ(c.rows[2].receiver_id, "=HYPERLINK(\"http://x\")");
    EXPECT_EQ(c.rows[3].receiver_id, "@SUM");
    EXPECT_EQ(c.rows[3].cells[3], "+1");
}

TEST(CheckFile, HeaderVariantsTable) {
    const struct {
        const char* name;
        std::string header;
        std::string row;
    } cases[] = {
        {"english", "receiverId,amount,currency,remark", "R,5,CNY,note"},
        {"english_any_case", "RECEIVERID,Amount,CURRENCY,ReMaRk", "R,5,CNY,note"},
        {"chinese", "收款方,金额,币种,备注", "R,5,CNY,note"},
        {"bilingual_spaced", " 收款方  receiverId ,金额\treceiverid_not,币种 currency,备注 remark", ""},
        {"bilingual", "收款方 receiverId,金额 amount,币种 currency,备注 remark", "R,5,CNY,note"},
        {"other_order_and_own_columns", "部门,remark,币种,amount,收款方 receiverId", "财务,note,CNY,5,R"},
        {"quoted_names", "\"receiverId\",\"amount\",\"currency\",\"remark\"", "R,5,CNY,note"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty row stands for the usual one. A header needs a row below it, since a file with
        // a header alone is refused as "empty" and would hide the header's own fault.
        const batch::Checked checked = check(c.header + "\n" + (c.row.empty() ? "R,5,CNY,note" : c.row) + "\n");
        if (std::string(c.name) == "bilingual_spaced") {
            // "金额 receiverid_not" names no column: the file has no amount.
            ASSERT_TRUE(checked.refusal);
            EXPECT_EQ(checked.refusal_code, "header");
            continue;
        }
        ASSERT_FALSE(checked.refusal) << *checked.refusal;
        ASSERT_EQ(checked.rows.size(), 1u);
        EXPECT_EQ(checked.rows[0].receiver_id, "R");
        EXPECT_EQ(checked.rows[0].amount, "5.00");
        EXPECT_EQ(checked.rows[0].currency, "CNY");
        EXPECT_EQ(checked.rows[0].remark, "note");
    }
    // Two spaces or a tab between the two names, and spaces around them, still match. Only the
    // matching ignores them: columns keeps the header as written.
    const batch::Checked spaced = check(" 收款方  receiverId ,金额\tamount,币种 currency\nR,5,CNY\n");
    ASSERT_FALSE(spaced.refusal) << *spaced.refusal;
    EXPECT_EQ(spaced.columns[0], " 收款方  receiverId ");  // as in the file
    EXPECT_EQ(spaced.rows[0].amount, "5.00");
    // A finding names the column as the file's header does.
    const batch::Checked named = check("收款方 receiverId,金额,币种\nR,0,CNY\n");
    EXPECT_EQ(findings_of(named), "E2:金额:amount\n");
}

TEST(CheckFile, MerchantAndPartnerFromTheRunOrTheRow) {
    // A filled cell wins over the run's id and an empty one falls back to it, for merchant and
    // partner separately. The spaces around P9 are trimmed, as the later check shows.
    const std::string file =
        "receiverId,amount,currency,merchantId,partnerId\n"
        "R1,1,CNY,M9,\n"
        "R2,2,CNY,, P9 \n";
    const batch::Checked c = check(file);
    ASSERT_EQ(c.rows.size(), 2u);
    EXPECT_EQ(c.rows[0].merchant_id, "M9");
    EXPECT_EQ(c.rows[0].partner_id, "P200");
    EXPECT_EQ(c.rows[1].merchant_id, "M100");
    EXPECT_EQ(c.rows[1].partner_id, "P9");
    EXPECT_EQ(findings_of(c), "");

    // A row that names no merchant, in a run that has none.
    EXPECT_EQ(findings_of(check(file, {}, {"", "P"})), "E3:merchantId:required\n");
    // No column and no id for the run: one finding, on the header.
    const batch::Checked none = check(kHeader + "R1,1,CNY,,\nR2,1,CNY,,\n", {}, {"", ""});
    // Without such a column no row could mend the gap, so it is reported once for each id on the
    // header's line and not again for each of the two rows.
    EXPECT_EQ(findings_of(none), "E1:merchantId:required\nE1:partnerId:required\n");
    // An id given for the run obeys the same limit of 64 as a cell, and its fault too is placed on
    // the header's line.
    const batch::Checked long_run_id = check(kHeader + "R1,1,CNY,,\n", {}, {std::string(65, 'm'), "P"});
    EXPECT_EQ(findings_of(long_run_id), "E1:merchantId:length\n");
}

TEST(CheckFile, DuplicatesWithinTheFile) {
    const std::string file = kHeader +
                             "R1,1,CNY,,A\n"     // 2
                             "R2,2,CNY,,A\n"     // 3: A again
                             "R1,1.00,CNY,,B\n"  // 4: R1 and 1.00 CNY again
                             "R1,1,USD,,C\n"     // 5: another currency
                             "R3,3,CNY,,\n"      // 6
                             "R3,3,CNY,,\n";     // 7: R3 and 3 again, no request ids
    const batch::Checked c = check(file);
    EXPECT_EQ(findings_of(c),
              "E3:requestId:duplicate_request_id\n"
              "W4::same_receiver_amount\n"
              "W7::same_receiver_amount\n");
    EXPECT_NE(c.findings[0].en.find("line 2"), std::string::npos);
    EXPECT_NE(c.findings[1].zh.find("第 2 行"), std::string::npos);
    EXPECT_EQ(batch::LinesInError(c), std::vector<int>{3});
    // A warning keeps its row in the totals; the error does not.
    ASSERT_EQ(c.totals.size(), 2u);
    EXPECT_EQ(c.totals[0].currency, "CNY");
    EXPECT_EQ(c.totals[0].total, "8.00");
    EXPECT_EQ(c.totals[0].rows, 4u);
    EXPECT_EQ(c.totals[1].currency, "USD");
    EXPECT_EQ(c.totals[1].total, "1.00");
    EXPECT_EQ(c.totals[1].capital, "");
}

TEST(CheckFile, RequestIdsTheJournalHolds) {
    support::TempDir dir;
    const std::string path = dir.file("journal.db");
    {
        std::string error;
        // Lives only inside this block, so the journal is closed before the lookup below opens the
        // same file by its path.
        std::unique_ptr<journal::Journal> j = journal::Journal::Open(path, error);
        ASSERT_TRUE(j) << error;
        journal::Entry order;
        order.kind = "order";
        order.merchant_id = "M100";
        order.partner_id = "P200";
        order.request_id = "SENT-1";
        order.receiver_id = "R";
        order.amount = "1.00";
        order.currency = "CNY";
        const journal::Begun row = j->BeginNow(order);
        ASSERT_FALSE(row.err) << *row.err;
        // A query under another request id is no order.
        journal::Entry query;
        query.kind = "query";
        query.merchant_id = "M100";
        query.partner_id = "P200";
        query.request_id = "QUERIED";
        ASSERT_FALSE(j->BeginNow(query).err);
    }
    journal::OrderLookup lookup(path);
    ASSERT_FALSE(lookup.error()) << *lookup.error();
    const std::string file =
        "receiverId,amount,currency,requestId,merchantId\n"
        "R1,1,CNY,SENT-1,\n"    // 2: held
        "R2,1,CNY,SENT-1,M7\n"  // 3: the same id in the file, and another merchant's
        "R3,1,CNY,QUERIED,\n"   // 4: a query's id
        "R4,1,CNY,NEW,\n";      // 5
    const batch::Checked c =
        check(file, [&](const std::string& m, const std::string& r) { return lookup.holds(m, r); });
    EXPECT_FALSE(lookup.error());
    EXPECT_EQ(findings_of(c),
              "E2:requestId:journal_request_id\n"
              "E3:requestId:duplicate_request_id\n");
    EXPECT_NE(c.findings[0].en.find("pay twice"), std::string::npos);

    // A journal that cannot be read says so, and holds nothing.
    journal::OrderLookup missing(dir.file("none/journal.db"));
    EXPECT_TRUE(missing.error());
    EXPECT_FALSE(missing.holds("M100", "SENT-1"));
}

TEST(CheckFile, TotalsAreExact) {
    // In binary floating point 0.10 + 0.20 is not exactly 0.30, so sums have to be kept in whole
    // cents: 10 + 20 = 30.
    const batch::Checked tenths = check(kHeader + "R1,0.10,CNY,,\nR2,0.20,CNY,,\n");
    ASSERT_EQ(tenths.totals.size(), 1u);
    EXPECT_EQ(tenths.totals[0].total, "0.30");
    EXPECT_EQ(tenths.totals[0].capital, "叁角");

    // 10,000 of the largest amount: past what 64 bits of cents hold.
    std::string file = kHeader;
    for (int i = 0; i < 10'000; ++i) file += "R" + std::to_string(i) + ",9999999999999.99,CNY,,\n";
    const batch::Checked large = check(file);
    ASSERT_FALSE(large.refusal) << *large.refusal;
    ASSERT_EQ(large.totals.size(), 1u);
    // In cents this is 9,999,999,999,999,990,000, above the signed 64-bit limit of
    // 9,223,372,036,854,775,807. A sum kept in that type would overflow.
    EXPECT_EQ(large.totals[0].total, "99999999999999900.00");
    EXPECT_EQ(large.totals[0].capital, "");  // beyond what capital numerals are written for here
    EXPECT_EQ(large.largest_amount, "9999999999999.99");
}

TEST(Money, CapitalNumeralsTable) {
    // Whole yuan end in 整, and so does zero. A run of zeros between digits is written as a single
    // 零, even across the place of 万, as in 100000001.00. Cents without tenths take a 零 after yuan
    // (1004.05) but not when they stand alone (0.05). The numerals stop at twelve digits before
    // the point, and an amount without exactly two decimals gives an empty text, not an error.
    const struct {
        const char* amount;
        const char* words;
    } cases[] = {
        {"1004.05", "壹仟零肆元零伍分"},
        {"100000.00", "壹拾万元整"},
        {"0.00", "零元整"},
        {"0.05", "伍分"},
        {"0.50", "伍角"},
        {"100.10", "壹佰元壹角"},
        {"100000001.00", "壹亿零壹元整"},
        {"10010.00", "壹万零壹拾元整"},
        {"999999999999.99", "玖仟玖佰玖拾玖亿玖仟玖佰玖拾玖万玖仟玖佰玖拾玖元玖角玖分"},
        {"1000000000000.00", ""},
        {"12.5", ""},
        {"abc", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(batch::capital_cny(c.amount), c.words) << c.amount;
}

TEST(Money, CentsRoundTrip) {
    EXPECT_EQ(batch::format_cents(0), "0.00");
    EXPECT_EQ(batch::format_cents(5), "0.05");
    EXPECT_EQ(batch::format_cents(123450), "1234.50");
    // Asserted first because the next line dereferences the result. The parser takes only the form
    // that format_cents writes: at least one digit, a point and two decimals, with no other
    // characters.
    ASSERT_TRUE(batch::parse_cents("1234.50"));
    EXPECT_TRUE(*batch::parse_cents("1234.50") == 123450);
    EXPECT_FALSE(batch::parse_cents("1234.5"));
    EXPECT_FALSE(batch::parse_cents(".50"));
    EXPECT_FALSE(batch::parse_cents("1a.00"));
}

}  // namespace

namespace {

// The demo's sample file: a few hundred rows that check clean, some of them
// with the demo gateway's remarks.
TEST(CheckFile, TheDemosSampleFileChecksClean) {
    // The variable names the source folder. getenv returns null when it is unset, and the path
    // then starts from the working directory, so the test has to run from the source folder in
    // that case.
    const char* src = std::getenv("TC_SOURCE_DIR");
    const std::string bytes = support::readFile(std::string(src != nullptr ? src : ".") + "/demo/sample-batch.csv");
    const batch::Checked c = check(bytes);
    ASSERT_FALSE(c.refusal) << *c.refusal;
    EXPECT_EQ(c.encoding, "UTF-8 with BOM");
    EXPECT_GE(c.rows.size(), 200u);
    // An empty text rules out warnings too: the sample may not pay one receiver the same amount
    // twice.
    EXPECT_EQ(findings_of(c), "");
    int demo_remarks = 0;
    for (const batch::Row& r : c.rows) demo_remarks += r.remark.starts_with("demo:") ? 1 : 0;
    EXPECT_GT(demo_remarks, 0);
    ASSERT_EQ(c.totals.size(), 1u);
    // With a single total that counts every row, the sample has to stay in one currency; a row in
    // another would add a second total.
    EXPECT_EQ(c.totals[0].rows, c.rows.size());
}

}  // namespace
