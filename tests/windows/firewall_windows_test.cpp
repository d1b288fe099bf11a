// The elevated firewall helper's command line: only safe characters on it, and the script it carries names
// this program's path exactly (accents, quotes of every kind, "$" and backticks included), the port and the
// one profile, and loads the firewall's cmdlets from Windows' own module folder only.
#include "common/utf16_windows.h"
#include "network/firewall_windows.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string from_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto index = alphabet.find(c);
        if (index == std::string::npos) return "<not base64>";
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return bytes;
}

// The script of -EncodedCommand: base64 of UTF-16LE.
std::string script_of(const std::wstring& parameters) {
    const std::wstring prefix = L"-NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand ";
    EXPECT_EQ(parameters.rfind(prefix, 0), 0u);
    const std::string encoded = pistavolo::narrow(parameters.substr(prefix.size()));
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const std::string bytes = from_base64(encoded);
    std::wstring wide;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return pistavolo::narrow(wide);
}

TEST(FirewallHelper, CarriesThePathExactlyAndOnlyThisProgramsRule) {
    const std::wstring program = L"C:\\Users\\José O'Brien\\Descargas\\Pistavolo ‘PC’ $env `x\\Pistavolo-PC.exe";
    const std::string script = script_of(pistavolo::network::firewall_helper_parameters(program, "public", 8787));
    const std::string marker = "FromBase64String('";
    const auto start = script.find(marker);
    ASSERT_NE(start, std::string::npos) << script;
    const auto end = script.find("')", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(from_base64(script.substr(start + marker.size(), end - start - marker.size())), pistavolo::narrow(program));
    EXPECT_EQ(script.find("José"), std::string::npos) << "the path appears only in base64";
    EXPECT_NE(script.find("Remove-NetFirewallRule"), std::string::npos);
    EXPECT_NE(script.find("$_.Action -eq 'Block'"), std::string::npos) << "only block rules are removed";
    EXPECT_NE(script.find("-Direction Inbound -Action Allow -Program $program -Protocol TCP -LocalPort 8787 -Profile Public"),
              std::string::npos)
        << script;

    // The firewall's module comes from Windows' own folder, never from a folder that PSModulePath names.
    const auto reset = script.find("$env:PSModulePath = \"$PSHOME\\Modules\"");
    const auto import = script.find("Import-Module -Name \"$PSHOME\\Modules\\NetSecurity\\NetSecurity.psd1\"");
    ASSERT_NE(reset, std::string::npos) << script;
    ASSERT_NE(import, std::string::npos) << script;
    EXPECT_LT(script.find("$PSModuleAutoLoadingPreference = 'None'"), reset);
    EXPECT_LT(reset, import);
    for (const char* cmdlet : {"Get-NetFirewallApplicationFilter", "Get-NetFirewallRule", "Remove-NetFirewallRule",
                               "New-NetFirewallRule"}) {
        const auto at = script.find(cmdlet);
        ASSERT_NE(at, std::string::npos) << cmdlet;
        EXPECT_GT(at, import) << cmdlet;
        for (auto next = at; next != std::string::npos; next = script.find(cmdlet, next + 1)) {
            EXPECT_EQ(script.compare(next - 12, 12, "NetSecurity\\"), 0) << cmdlet << " named with its module";
        }
    }

    EXPECT_NE(script_of(pistavolo::network::firewall_helper_parameters(program, "private", 9000))
                  .find("-LocalPort 9000 -Profile Private"),
              std::string::npos);
    EXPECT_NE(script_of(pistavolo::network::firewall_helper_parameters(program, "domain", 8787)).find("-Profile Domain"),
              std::string::npos);
}

}  // namespace
