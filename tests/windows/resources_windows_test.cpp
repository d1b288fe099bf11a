// The Windows resources of both executables, read back as Windows reads them: the version information that
// Explorer shows, the manifest that chooses the controls' look, the DPI awareness and long paths, and the brand
// icon in the sizes Explorer and the taskbar ask for.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The executables lie at the top of the build folder, beside this test.
fs::path build_folder() {
    wchar_t name[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, name, MAX_PATH * 4);
    return fs::path(name).parent_path();
}

std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

// One text of the version information's string table, as GetFileVersionInfo gives it.
class VersionInformation {
public:
    explicit VersionInformation(const fs::path& file) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        if (size == 0) return;
        data_.resize(size);
        if (!GetFileVersionInfoW(file.c_str(), 0, size, data_.data())) data_.clear();
    }
    bool present() const { return !data_.empty(); }

    // The language and code page of its one translation, e.g. "0c0a04b0".
    std::string translation() const {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) return {};
        const auto* words = static_cast<const WORD*>(value);
        char text[9];
        std::snprintf(text, sizeof(text), "%04x%04x", words[0], words[1]);
        return text;
    }

    std::string text(const std::string& name) const {
        const std::string key = "\\StringFileInfo\\" + translation() + "\\" + name;
        const std::wstring wide(key.begin(), key.end());
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), wide.c_str(), &value, &length) || length == 0) return {};
        return narrow(static_cast<const wchar_t*>(value));
    }

    // FILEVERSION from the fixed part, as "major.minor.patch.build".
    std::string file_version() const {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return {};
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
               std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
               std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
    }

private:
    std::vector<unsigned char> data_;
};

// The executable opened for its resources only.
class Resources {
public:
    explicit Resources(const fs::path& file)
        : module_(LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Resources() {
        if (module_) FreeLibrary(module_);
    }
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    bool loaded() const { return module_ != nullptr; }

    std::string bytes(LPCWSTR type, int id) const {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        if (!found) return {};
        HGLOBAL handle = LoadResource(module_, found);
        const auto* data = static_cast<const char*>(LockResource(handle));
        return data ? std::string(data, SizeofResource(module_, found)) : std::string();
    }

private:
    HMODULE module_;
};

// The sizes in an icon group (RT_GROUP_ICON): a header of three words, then 14 bytes per image whose first
// byte is the width, 0 meaning 256.
std::set<int> icon_sizes(const std::string& group) {
    std::set<int> sizes;
    if (group.size() < 6) return sizes;
    const int count = static_cast<unsigned char>(group[4]) | (static_cast<unsigned char>(group[5]) << 8);
    for (int i = 0; i < count && 6 + 14 * (i + 1) <= static_cast<int>(group.size()); ++i) {
        const int width = static_cast<unsigned char>(group[6 + 14 * i]);
        sizes.insert(width == 0 ? 256 : width);
    }
    return sizes;
}

struct Executable {
    const char* file;
    const char* description;
};

const Executable executables[] = {
    {"Pistavolo-PC.exe", "Pistavolo PC"},
    {"pistavolo-bridge.exe", "Pistavolo PC: puente para la línea de órdenes"},
};

TEST(WindowsResources, BothExecutablesCarryTheirVersionInformation) {
    for (const auto& executable : executables) {
        SCOPED_TRACE(executable.file);
        const VersionInformation version(build_folder() / executable.file);
        ASSERT_TRUE(version.present()) << "no version information";
        EXPECT_EQ(version.translation(), "0c0a04b0") << "Spanish, Unicode";
        EXPECT_EQ(version.text("ProductName"), "Pistavolo PC");
        EXPECT_EQ(version.text("FileDescription"), executable.description);
        EXPECT_EQ(version.text("FileVersion"), PISTAVOLO_EXPECTED_VERSION) << "the project's one version number";
        EXPECT_EQ(version.text("ProductVersion"), PISTAVOLO_EXPECTED_VERSION);
        EXPECT_EQ(version.file_version(), std::string(PISTAVOLO_EXPECTED_VERSION) + ".0");
        EXPECT_EQ(version.text("OriginalFilename"), executable.file);
        EXPECT_EQ(version.text("CompanyName"), "Pistavolo");
        EXPECT_EQ(version.text("LegalCopyright"), "© 2026 Pistavolo");
    }
}

TEST(WindowsResources, BothExecutablesCarryTheManifestAndTheBrandIcon) {
    for (const auto& executable : executables) {
        SCOPED_TRACE(executable.file);
        const Resources resources(build_folder() / executable.file);
        ASSERT_TRUE(resources.loaded());

        // The manifest the loader reads at process creation.
        const std::string manifest = resources.bytes(MAKEINTRESOURCEW(24), 1);
        ASSERT_FALSE(manifest.empty()) << "no manifest";
        for (const char* part : {
                 "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                 "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2",
                 "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
                 "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
                 "<requestedExecutionLevel level=\"asInvoker\"",
             }) {
            EXPECT_NE(manifest.find(part), std::string::npos) << part;
        }

        // The brand icon, first of the icons, in the sizes of 100 % to 200 % scale and the large view.
        const std::set<int> sizes = icon_sizes(resources.bytes(MAKEINTRESOURCEW(14), 1));
        for (int size : {16, 24, 32, 48, 64, 256}) EXPECT_TRUE(sizes.count(size)) << size << " px missing";
    }
}

TEST(WindowsResources, TheWindowsLoaderTakesTheIconAtEverySizeItAsksFor) {
    // LoadImage picks the nearest image and scales it; an exact image is what keeps the icon sharp.
    const fs::path program = build_folder() / "Pistavolo-PC.exe";
    HMODULE module =
        LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    for (int size : {16, 32, 48, 256}) {
        HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bitmap{};
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
    FreeLibrary(module);
}

}  // namespace
