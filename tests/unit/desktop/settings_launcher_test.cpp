#include "desktop/settings_launcher.h"

#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace pistavolo {
namespace {

namespace fs = std::filesystem;

const ResultRecord opened{true, "Se han abierto los ajustes de red. Vuelve aquí después de conectar."};
const ResultRecord unknown_panel{false, "Elige Wi-Fi o la red por cable."};
const ResultRecord no_settings_program{false, "Abre el icono de red junto al reloj y elige la red del crono."};
const ResultRecord could_not_open{false, "No se pudieron abrir los ajustes. Usa el icono de red junto al reloj."};

const std::vector<std::string> all_programs{"gnome-control-center", "nm-connection-editor", "systemsettings"};

// A PATH made only of stub programs that append "name[argument count]arguments" to a record file.
class SettingsLauncher : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    fs::path bin = home.root() / "bin";
    fs::path record = home.root() / "record";
    testing::ScopedEnvironment path_variable{"PATH", bin.string()};

    void SetUp() override { fs::create_directory(bin); }

    void install(const std::string& name, std::string_view after = "") {
        const std::string records = "echo \"" + name + "[$#]$*\" >> '" + record.string() + "'\n";
        write_program(name, "#!/bin/sh\n" + records + std::string(after));
    }

    void write_program(const std::string& name, const std::string& text, fs::perms permissions = fs::perms(0755)) {
        testing::put(bin / name, text);
        fs::permissions(bin / name, permissions);
    }

    // The started program is not waited for, so its line shows up when it gets round to it.
    std::string wait_for_record() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = testing::content_of(record);
            if (!text.empty() && text.back() == '\n') return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "(nothing ran)";
    }
};

TEST_F(SettingsLauncher, StartsTheFirstProgramFoundForThePanel) {
    const struct {
        std::vector<std::string> installed;
        std::string panel;
        std::string started;
    } cases[] = {
        {all_programs, "wifi", "gnome-control-center[1]wifi\n"},
        {all_programs, "ethernet", "gnome-control-center[1]network\n"},
        {{"gnome-control-center", "systemsettings"}, "wifi", "gnome-control-center[1]wifi\n"},
        {{"nm-connection-editor"}, "wifi", "nm-connection-editor[0]\n"},
        {{"nm-connection-editor"}, "ethernet", "nm-connection-editor[0]\n"},
        {{"nm-connection-editor", "systemsettings"}, "ethernet", "nm-connection-editor[0]\n"},
        {{"systemsettings"}, "wifi", "systemsettings[1]kcm_networkmanagement\n"},
        {{"systemsettings"}, "ethernet", "systemsettings[1]kcm_networkmanagement\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.panel + " with " + c.installed.front() + " first of " + std::to_string(c.installed.size()));
        for (const auto& name : c.installed) install(name);
        EXPECT_EQ(open_network_settings(c.panel), opened);
        EXPECT_EQ(wait_for_record(), c.started);
        for (const auto& name : c.installed) fs::remove(bin / name);
        fs::remove(record);
    }
}

TEST_F(SettingsLauncher, OpensTheWifiPanelByDefault) {
    install("gnome-control-center");
    EXPECT_EQ(open_network_settings(), opened);
    EXPECT_EQ(wait_for_record(), "gnome-control-center[1]wifi\n");
}

TEST_F(SettingsLauncher, RefusesAnyOtherPanelWithoutStartingAnything) {
    for (const auto& name : all_programs) install(name);
    for (const char* panel : {"", "WIFI", "Wi-Fi", "wifi ", "ethernet\n", "network", "bluetooth", "wifi; true"}) {
        EXPECT_EQ(open_network_settings(panel), unknown_panel) << '"' << panel << '"';
    }
    // Only the accepted request below leaves a line.
    EXPECT_EQ(open_network_settings("ethernet"), opened);
    EXPECT_EQ(wait_for_record(), "gnome-control-center[1]network\n");
}

TEST_F(SettingsLauncher, TellsTheOperatorToUseTheNetworkIconWhenNoProgramIsThere) {
    EXPECT_EQ(open_network_settings("wifi"), no_settings_program);
    EXPECT_EQ(open_network_settings("ethernet"), no_settings_program);
    // A file that is not executable is no program.
    write_program("gnome-control-center", "#!/bin/sh\n", fs::perms(0644));
    EXPECT_EQ(open_network_settings("wifi"), no_settings_program);
}

TEST_F(SettingsLauncher, SkipsAFileThatIsNotExecutable) {
    write_program("gnome-control-center", "#!/bin/sh\n", fs::perms(0644));
    install("nm-connection-editor");
    EXPECT_EQ(open_network_settings("wifi"), opened);
    EXPECT_EQ(wait_for_record(), "nm-connection-editor[0]\n");
}

TEST_F(SettingsLauncher, AProgramThatFailsAfterStartingIsStillASuccess) {
    install("gnome-control-center", "exit 3\n");
    EXPECT_EQ(open_network_settings("wifi"), opened);
    EXPECT_EQ(wait_for_record(), "gnome-control-center[1]wifi\n");
}

TEST_F(SettingsLauncher, AProgramTheSystemCannotStartIsReported) {
    // Executable, but neither a binary nor a script with an interpreter line.
    write_program("gnome-control-center", "not a program\n");
    install("nm-connection-editor");
    EXPECT_EQ(open_network_settings("wifi"), could_not_open);
}

}  // namespace
}  // namespace pistavolo
