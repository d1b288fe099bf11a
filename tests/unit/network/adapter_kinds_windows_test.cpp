// PowerShell writes redirected output in the console's code page (850 in Spain, 437 in the United States),
// not in UTF-8: the adapter names must come out right, and one accented name must not cost the whole map.
#include "common/console_text.h"
#include "network/adapter_kinds.h"
#include "unit/network/fake_tool.h"

#include <gtest/gtest.h>

namespace {

using namespace pistavolo::network;
using namespace pistavolo::testing;
using pistavolo::console_output_to_utf8;

// Get-NetAdapter | Select-Object Name,NdisPhysicalMedium,Virtual | ConvertTo-Json -Compress, as a Spanish
// Windows writes it into a pipe: "ó" is byte 0xA2 in code pages 850 and 437.
const std::string spanish_adapters =
    "[{\"Name\":\"Ethernet\",\"NdisPhysicalMedium\":14,\"Virtual\":false},"
    "{\"Name\":\"Wi-Fi\",\"NdisPhysicalMedium\":9,\"Virtual\":false},"
    "{\"Name\":\"Conexi\xa2n de red Bluetooth\",\"NdisPhysicalMedium\":10,\"Virtual\":false},"
    "{\"Name\":\"vEthernet (Conmutador predeterminado)\",\"NdisPhysicalMedium\":14,\"Virtual\":true}]\r\n";

TEST(ConsoleOutput, DecodesEachCodePageToUtf8) {
    struct Case {
        unsigned code_page;
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {850, "Conexi\xa2n de red Bluetooth", "Conexi\xc3\xb3n de red Bluetooth"},
        {437, "Conexi\xa2n de red Bluetooth", "Conexi\xc3\xb3n de red Bluetooth"},
        {850, "Ethernet 2\r\n", "Ethernet 2\r\n"},
        {850, "Conexi\xa2n de \xa0rea local", "Conexi\xc3\xb3n de \xc3\xa1rea local"},
        {850, "Wi-Fi (\xa5)", "Wi-Fi (\xc3\x91)"},
        {1252, "Conexi\xf3n", "Conexi\xc3\xb3n"},
        {65001, "Conexi\xc3\xb3n", "Conexi\xc3\xb3n"},
        {850, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console_output_to_utf8(c.bytes, c.code_page), c.utf8) << c.code_page << " " << c.bytes;
    }
}

TEST(ConsoleOutput, AnAccentedAdapterNameKeepsTheWholeKindMap) {
    FakeTool fake(success(spanish_adapters));
    // The console of this machine: Wine's OEM code page is 437 or 850, which agree on every byte used here.
    const KindMap kinds = adapter_kinds("Windows", fake.runner());
    EXPECT_EQ(kinds, (KindMap{{"Ethernet", "ethernet"},
                              {"Wi-Fi", "wifi"},
                              {"Conexi\xc3\xb3n de red Bluetooth", "unknown"},
                              {"vEthernet (Conmutador predeterminado)", "virtual"}}));
}

TEST(ConsoleOutput, ReadsTheRecordedOutputInCodePage850) {
    EXPECT_EQ(parse_powershell_kinds(console_output_to_utf8(spanish_adapters, 850)).size(), 4u);
    EXPECT_EQ(parse_powershell_kinds(console_output_to_utf8(spanish_adapters, 850))
                  .at("Conexi\xc3\xb3n de red Bluetooth"),
              "unknown");
}

}  // namespace
