#pragma once
// A throw-away HOME and XDG_RUNTIME_DIR for one test, so that nothing touches the real user's folders, and
// small file helpers for looking at what the code under test wrote.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>  // mkdtemp on macOS (glibc declares it in <stdlib.h>)

namespace pistavolo::testing {

// The whole file, or an empty text when it cannot be read.
inline std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void put(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { set(old_); }
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TemporaryHome {
public:
    TemporaryHome()
        : root_(make_root()),
          home_variable_("HOME", (root_ / "home").string()),
          runtime_variable_("XDG_RUNTIME_DIR", (root_ / "run").string()) {
        std::filesystem::create_directory(home());
        std::filesystem::create_directory(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    ~TemporaryHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path runtime() const { return root_ / "run"; }
    // Where the private directory lands while XDG_RUNTIME_DIR points at runtime().
    std::filesystem::path private_directory() const { return runtime() / "PistavoloPC"; }
    void set_runtime_variable(const std::optional<std::string>& value) { runtime_variable_.set(value); }

private:
    static std::filesystem::path make_root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pistavolo-desktop-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
        }
        return pattern;
    }

    std::filesystem::path root_;
    ScopedEnvironment home_variable_;
    ScopedEnvironment runtime_variable_;
};

}  // namespace pistavolo::testing
