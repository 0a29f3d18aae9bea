#include "batch/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const batch::RunDefaults kRun{"M100", "P200"};

batch::Checked check(std::string_view bytes, const batch::JournalHolds& holds = {}) {
    return batch::CheckFile(bytes, kRun, holds);
}

std::string findings_of(const batch::Checked& c) {
    std::string out;
    for (const batch::Finding& f : c.findings)
        out += std::string(f.warning ? "W" : "E") + std::to_string(f.line) + ":" + f.column + ":" + f.code + "\n";
    return out;
}

TEST(CheckFile, ReadsTheTemplateHeaderAndItsRows) {
    const std::string file =
        "收款方 receiverId,金额 amount,币种 currency,备注 remark,请求流水号 requestId\r\n"
        "R1,100,CNY,工资,REQ1\r\n"
        "R2,\"1,000.50\",cny,\"a, b\",\r\n";
    const batch::Checked c = check(file);
    ASSERT_FALSE(c.refusal) << *c.refusal;
    EXPECT_EQ(c.encoding, "UTF-8");
    EXPECT_EQ(findings_of(c), "");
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
    EXPECT_EQ(c.rows[1].cells, (std::vector<std::string>{"R2", "1,000.50", "cny", "a, b", ""}));
    ASSERT_EQ(c.totals.size(), 1u);
    EXPECT_EQ(c.totals[0].currency, "CNY");
    EXPECT_EQ(c.totals[0].total, "1100.50");
    EXPECT_EQ(c.totals[0].rows, 2u);
    EXPECT_EQ(c.totals[0].capital, "壹仟壹佰元伍角");
    EXPECT_EQ(c.largest_amount, "1000.50");
}

}  // namespace
