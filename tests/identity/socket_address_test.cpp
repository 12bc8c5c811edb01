#include <gtest/gtest.h>

#include "platform/socket.h"

namespace tavrel::platform {
namespace {

struct AddressCase {
    const char* name;
    const char* text;
    const char* parsed;  // nullptr: refused
};

class SocketAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SocketAddresses, ParseOnlyNumericAddressesWithAPort) {
    const AddressCase& c = GetParam();
    auto r = parse_socket_address(c.text);
    if (c.parsed == nullptr) {
        ASSERT_FALSE(r.ok()) << c.text << " gave " << r->text();
        EXPECT_EQ(r.error(), "invalid socket address syntax");
    } else {
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->text(), c.parsed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SocketAddress, SocketAddresses,
    ::testing::Values(AddressCase{"ipv4", "127.0.0.1:47831", "127.0.0.1:47831"},
                      AddressCase{"ipv4_zeros", "0.0.0.0:0", "0.0.0.0:0"},
                      AddressCase{"ipv4_max", "255.255.255.255:65535", "255.255.255.255:65535"},
                      AddressCase{"ipv6_loopback", "[::1]:80", "[0:0:0:0:0:0:0:1]:80"},
                      AddressCase{"ipv6_any", "[::]:1", "[0:0:0:0:0:0:0:0]:1"},
                      AddressCase{"ipv6_scope", "[fe80::1%2]:8080", "[fe80:0:0:0:0:0:0:1%2]:8080"},
                      AddressCase{"ipv6_eight_groups", "[1:2:3:4:5:6:7:8]:9", "[1:2:3:4:5:6:7:8]:9"},
                      AddressCase{"ipv6_trailing_gap", "[1:2:3:4:5:6:7::]:9", "[1:2:3:4:5:6:7:0]:9"},
                      AddressCase{"ipv6_mapped_ipv4", "[::ffff:127.0.0.1]:9", "[0:0:0:0:0:ffff:7f00:1]:9"},
                      AddressCase{"ipv6_mixed_case", "[ABCD::eF]:9", "[abcd:0:0:0:0:0:0:ef]:9"},
                      AddressCase{"host_name", "localhost:80", nullptr},
                      AddressCase{"no_port", "127.0.0.1", nullptr},
                      AddressCase{"empty_port", "127.0.0.1:", nullptr},
                      AddressCase{"port_too_large", "127.0.0.1:65536", nullptr},
                      AddressCase{"port_with_sign", "127.0.0.1:+80", nullptr},
                      AddressCase{"trailing_blank", "127.0.0.1:80 ", nullptr},
                      AddressCase{"leading_blank", " 127.0.0.1:80", nullptr},
                      AddressCase{"leading_zero", "127.0.0.01:80", nullptr},
                      AddressCase{"octet_too_large", "127.0.0.256:80", nullptr},
                      AddressCase{"three_octets", "127.0.1:80", nullptr},
                      AddressCase{"five_octets", "127.0.0.1.1:80", nullptr},
                      AddressCase{"unbracketed_ipv6", "::1:80", nullptr},
                      AddressCase{"bracket_without_port", "[::1]", nullptr},
                      AddressCase{"unclosed_bracket", "[::1:80", nullptr},
                      AddressCase{"two_gaps", "[1::2::3]:80", nullptr},
                      AddressCase{"nine_groups", "[1:2:3:4:5:6:7:8:9]:80", nullptr},
                      AddressCase{"gap_with_eight_groups", "[1::2:3:4:5:6:7:8]:80", nullptr},
                      AddressCase{"group_too_long", "[12345::]:80", nullptr},
                      AddressCase{"empty_scope", "[fe80::1%]:80", nullptr},
                      AddressCase{"named_scope", "[fe80::1%eth0]:80", nullptr},
                      AddressCase{"bracketed_ipv4", "[127.0.0.1]:80", nullptr},
                      AddressCase{"empty", "", nullptr}));

}  // namespace
}  // namespace tavrel::platform
