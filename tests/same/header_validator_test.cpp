#include <gtest/gtest.h>

#include <string>

#include "same/same_header.h"

namespace nimbuswatch::same {
namespace {

std::string with_locations(int count) {
    std::string h = "ZCZC-WXR-TOR";
    for (int i = 0; i < count; ++i) {
        h += "-0" + std::to_string(20100 + i);
    }
    return h + "+0030-1051700-KXXX/NWS-";
}

TEST(HeaderValidator, AcceptsWhatTransmittersSend) {
    const std::string accepted[] = {
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-",
        "ZCZC-WXR-RWT-020103-020209+0030-1051700-KXXX/NWS-",
        "ZCZC-EAS-RMT-000000+0000-0010000-TEST    -",
        "ZCZC-CIV-CAE-048453-048491+0600-3660000-WXL58/NW-",
        "ZCZC-PEP-EAN-000000+9959-3652359-K-ABC/FM-", with_locations(31),
        // Syntax only: what the fields mean is for the reader to judge.
        "ZCZC-WXR-RWT-020103+0030-0001700-KXXX/NWS-",  // day 000
        "ZCZC-WXR-RWT-020103+0030-3671700-KXXX/NWS-",  // day 367
        "ZCZC-WXR-RWT-020103+0030-9991700-KXXX/NWS-",  // day 999
        "ZCZC-WXR-RWT-020103+0060-1051700-KXXX/NWS-",  // valid-time minutes 60
        "ZCZC-WXR-RWT-020103+0099-1051700-KXXX/NWS-",  // valid-time minutes 99
        "ZCZC-WXR-RWT-020103+0030-1052460-KXXX/NWS-",  // hour 24, minute 60
        "ZCZC-WXR-RWT-020103+0030-1051700-K/NWS-",     // five-character sender
        "ZCZC-WXR-RWT-020103+0030-1051700-K-",         // one-character sender
        "ZCZC-WXR-RWT-020103+0030-1051700-kxxx/nws-",  // lower-case sender
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX.NWS-",  // "." in the sender
        "ZCZC-wxr-RWT-020103+0030-1051700-KXXX/NWS-",  // lower-case originator
    };
    for (const auto& text : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(header_problem(text), std::nullopt);
    }
}

TEST(HeaderValidator, RejectsMalformedText) {
    const std::string long_text = with_locations(31) + std::string(20, 'X');
    const std::string rejected[] = {
        "zczc-WXR-RWT-020103+0030-1051700-KXXX/NWS-",     // lower case
        "ZCZC-WXR-rwt-020103+0030-1051700-KXXX/NWS-",     // lower case event code
        "ZCZC-W1R-RWT-020103+0030-1051700-KXXX/NWS-",     // digit in the originator
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX\x01NWS-",  // non-printable
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX\x80NWS-",  // eighth bit left set
        "ZCZC-WX-RWT-020103+0030-1051700-KXXX/NWS-",      // two-letter originator
        "ZCZC-WXR-RW1-020103+0030-1051700-KXXX/NWS-",     // digit in the event code
        "ZCZC-WXR-RWT-02010+0030-1051700-KXXX/NWS-",      // five-digit location
        "ZCZC-WXR-RWT-0201033+0030-1051700-KXXX/NWS-",    // seven-digit location
        "ZCZC-WXR-RWT-+0030-1051700-KXXX/NWS-",           // no location
        "ZCZC-WXR-RWT-020103+030-1051700-KXXX/NWS-",      // three-digit valid time
        "ZCZC-WXR-RWT-02010A+0030-1051700-KXXX/NWS-",     // letter in a location
        "ZCZC-WXR-RWT-020103+00A0-1051700-KXXX/NWS-",     // letter in the valid time
        "ZCZC-WXR-RWT-020103+0030-105170-KXXX/NWS-",      // six-digit issue time
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS1-",    // nine-character sender
        "ZCZC-WXR-RWT-020103+0030-1051700--",             // empty sender
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS",      // no final -
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-X",    // trailing text
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX+NWS-",     // "+" in the sender
        "ZCZC-WXR-RWT-020103+0030-1051700-KXX_/NW-",      // "_" in the sender
        "NNNN",
        "",
        with_locations(32),
        long_text,
    };
    for (const auto& text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_NE(header_problem(text), std::nullopt);
    }
}

TEST(HeaderValidator, ExtentEndsAfterTheSenderField) {
    EXPECT_EQ(header_extent("ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-"), 42u);
    EXPECT_EQ(header_extent("ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-garbage"), 42u);
    EXPECT_EQ(header_extent("ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS"), std::nullopt);
    EXPECT_EQ(header_extent("ZCZC-WXR-RWT-020103-020209"), std::nullopt);
    EXPECT_EQ(header_extent("XCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-"), std::nullopt);
}

}  // namespace
}  // namespace nimbuswatch::same
