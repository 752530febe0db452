// Texts of the PCP result codes.
#include "reports/reports_support.h"

namespace {

using namespace zvreports;

struct code_case {
  unsigned code;
  const char *text;
};

const code_case code_cases[] = {
    {0, "success"},
    {1, "unsupported version"},
    {2, "not authorized"},
    {3, "malformed request"},
    {4, "unsupported opcode"},
    {5, "unsupported option"},
    {6, "malformed option"},
    {7, "network failure"},
    {8, "no resources"},
    {9, "unsupported protocol"},
    {10, "user ex quota"},
    {11, "cannot provide external"},
    {12, "address mismatch"},
    {13, "excessive remote peers"},
    {14, "result_code 14"},
    {200, "result_code 200"},
    {255, "result_code 255"},
    // The code is taken as 8 bits.
    {256 + 7, "network failure"},
    {0x1200, "success"},
    {0x1234, "result_code 52"},
};

class ResultCodeText : public testing::TestWithParam<code_case> {};

TEST_P(ResultCodeText, Named) {
  EXPECT_STREQ(pcpresult_code2str(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Codes, ResultCodeText, testing::ValuesIn(code_cases),
                         [](const auto &tp) { return "Code" + std::to_string(tp.param.code); });

// Unnamed codes are formatted into the ring that pcpaddr2str uses: the
// text survives six further uses and the seventh reuses its buffer.
TEST(ResultCodeRing, SharedWithAddressTexts) {
  const char *text = pcpresult_code2str(200);
  pcpaddr a = paddr("192.0.2.1");
  for (int i = 0; i < 6; ++i) pcpaddr2str(&a);
  EXPECT_STREQ(text, "result_code 200");
  const char *next = pcpaddr2str(&a);
  EXPECT_EQ(next, text);
  EXPECT_STREQ(text, "[192.0.2.1]");
}

TEST(ResultCodeRing, NamedTextsAreConstant) {
  const char *text = pcpresult_code2str(7);
  pcpaddr a = paddr("192.0.2.1");
  for (int i = 0; i < 10; ++i) pcpaddr2str(&a);
  EXPECT_STREQ(text, "network failure");
}

TEST(ShowPcpPacket, DoesNothing) {
  const uint8_t packet[4] = {2, 1, 0, 0};
  zvtest::LogCapture log;
  show_pcp_packet(packet, sizeof packet);
  show_pcp_packet(nullptr, 0);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
