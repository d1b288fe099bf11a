// Windows Defender Firewall: the venue network's category from the Network List Manager, the profile's
// settings and every rule from INetFwPolicy2, judged by judge_firewall. Any call that fails (an older
// system, a policy that hides rules, Wine's partial stand-ins) makes the answer unknown, never "blocked".
// The change runs PowerShell from the system folder through the elevation prompt.
#include "network/firewall_windows.h"

#include "common/utf16_windows.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <initguid.h>
#include <iphlpapi.h>
#include <netfw.h>
#include <netlistmgr.h>
#include <shellapi.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <vector>

namespace pistavolo::network {

namespace {

// How long the operator has for the elevation prompt, and the helper for its work once it is accepted.
constexpr DWORD prompt_limit_ms = 120000;
constexpr DWORD helper_limit_ms = 60000;

class ComApartment {
public:
    explicit ComApartment(DWORD model) : result_(CoInitializeEx(nullptr, model)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    // A thread already in the other model still has COM.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT result_;
};

template <class Interface>
class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (pointer_) pointer_->Release();
    }
    Interface** put() { return &pointer_; }
    Interface* operator->() const { return pointer_; }
    Interface* get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

private:
    Interface* pointer_ = nullptr;
};

class Bstr {
public:
    Bstr() = default;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(text_); }
    BSTR* put() { return &text_; }
    std::wstring text() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring(); }

private:
    BSTR text_ = nullptr;
};

// Paths as the rules hold them may carry environment variables and any case: both sides are compared
// expanded and upper-cased.
std::string comparable_path(const std::wstring& path) {
    if (path.empty()) return {};
    std::wstring expanded = path;
    const DWORD size = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
    if (size > 0) {
        std::wstring buffer(size, L'\0');
        if (ExpandEnvironmentStringsW(path.c_str(), buffer.data(), size) == size) {
            buffer.resize(size - 1);
            expanded = buffer;
        }
    }
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, expanded.c_str(),
                                     static_cast<int>(expanded.size()), nullptr, 0, nullptr, nullptr, 0);
    if (length <= 0) return narrow(expanded);
    std::wstring upper(static_cast<std::size_t>(length), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, expanded.c_str(), static_cast<int>(expanded.size()),
                  upper.data(), length, nullptr, nullptr, 0);
    return narrow(upper);
}

// This program's own file, in its long form (a short 8.3 name would match no rule).
std::wstring own_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return path;
    std::wstring long_path(size, L'\0');
    const DWORD written = GetLongPathNameW(path.c_str(), long_path.data(), size);
    if (written == 0 || written >= size) return path;
    long_path.resize(written);
    return long_path;
}

// The venue adapter as the firewall's rules name it: its GUID (the Network List Manager's key), its kind and its
// friendly name.
struct VenueAdapter {
    GUID id{};
    std::string type;  // "Lan", "Wireless", "RemoteAccess"; empty for a kind the rules have no word for
    std::string name;
};

std::string interface_type_of(IFTYPE type) {
    switch (type) {
        case IF_TYPE_ETHERNET_CSMACD: return "Lan";
        case IF_TYPE_IEEE80211: return "Wireless";
        case IF_TYPE_PPP: return "RemoteAccess";
        default: return {};
    }
}

// The adapter that holds `address`.
std::optional<VenueAdapter> adapter_holding(const std::string& address) {
    IN_ADDR wanted{};
    if (InetPtonA(AF_INET, address.c_str(), &wanted) != 1) return std::nullopt;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return std::nullopt;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const auto* socket_address = unicast->Address.lpSockaddr;
            if (!socket_address || socket_address->sa_family != AF_INET) continue;
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(socket_address);
            if (ipv4->sin_addr.s_addr != wanted.s_addr || !adapter->AdapterName) continue;
            VenueAdapter found;
            if (FAILED(CLSIDFromString(widen(adapter->AdapterName).c_str(), &found.id))) return std::nullopt;
            found.type = interface_type_of(adapter->IfType);
            if (adapter->FriendlyName) found.name = narrow(adapter->FriendlyName);
            return found;
        }
    }
    return std::nullopt;
}

// The firewall profile of the network that the adapter is connected to.
std::optional<unsigned> profile_of(const GUID& adapter) {
    Com<INetworkListManager> manager;
    if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                reinterpret_cast<void**>(manager.put())))) {
        return std::nullopt;
    }
    Com<IEnumNetworkConnections> connections;
    if (FAILED(manager->GetNetworkConnections(connections.put())) || !connections) return std::nullopt;
    for (;;) {
        Com<INetworkConnection> connection;
        ULONG fetched = 0;
        if (connections->Next(1, connection.put(), &fetched) != S_OK || fetched != 1 || !connection) return std::nullopt;
        GUID id{};
        if (FAILED(connection->GetAdapterId(&id)) || !IsEqualGUID(id, adapter)) continue;
        Com<INetwork> network;
        NLM_NETWORK_CATEGORY category{};
        if (FAILED(connection->GetNetwork(network.put())) || !network || FAILED(network->GetCategory(&category))) {
            return std::nullopt;
        }
        switch (category) {
            case NLM_NETWORK_CATEGORY_PUBLIC: return profile_public;
            case NLM_NETWORK_CATEGORY_PRIVATE: return profile_private;
            case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED: return profile_domain;
            default: return std::nullopt;
        }
    }
}

// The texts of a VARIANT that holds one text or an array of them (a rule's adapters); nothing for a VARIANT of
// another kind.
std::optional<std::vector<std::string>> texts_of(const VARIANT& value) {
    std::vector<std::string> texts;
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) return texts;
    if (value.vt == VT_BSTR) {
        if (value.bstrVal) texts.push_back(narrow(std::wstring(value.bstrVal, SysStringLen(value.bstrVal))));
        return texts;
    }
    if (value.vt != (VT_ARRAY | VT_VARIANT) || !value.parray) return std::nullopt;
    LONG low = 0, high = -1;
    if (FAILED(SafeArrayGetLBound(value.parray, 1, &low)) || FAILED(SafeArrayGetUBound(value.parray, 1, &high))) {
        return std::nullopt;
    }
    for (LONG index = low; index <= high; ++index) {
        VARIANT item;
        VariantInit(&item);
        if (FAILED(SafeArrayGetElement(value.parray, &index, &item))) return std::nullopt;
        const bool text = item.vt == VT_BSTR;
        if (text && item.bstrVal) texts.push_back(narrow(std::wstring(item.bstrVal, SysStringLen(item.bstrVal))));
        VariantClear(&item);
        if (!text) return std::nullopt;
    }
    return texts;
}

// The fields of Windows 8 and later: a Store app's package, and the lists that limit a rule to some users or to
// IPsec-authenticated peers. A system without them has no such rules.
bool read_rule3(INetFwRule* rule, FirewallRule& read) {
    Com<INetFwRule3> typed;
    if (FAILED(rule->QueryInterface(IID_INetFwRule3, reinterpret_cast<void**>(typed.put()))) || !typed) return true;
    Bstr package, local_users, remote_users, remote_machines;
    long secure = 0;
    if (FAILED(typed->get_LocalAppPackageId(package.put())) ||
        FAILED(typed->get_LocalUserAuthorizedList(local_users.put())) ||
        FAILED(typed->get_RemoteUserAuthorizedList(remote_users.put())) ||
        FAILED(typed->get_RemoteMachineAuthorizedList(remote_machines.put())) ||
        FAILED(typed->get_SecureFlags(&secure))) {
        return false;
    }
    read.package = narrow(package.text());
    read.local_users_limited = !local_users.text().empty();
    read.authenticated_only = secure != 0 || !remote_users.text().empty() || !remote_machines.text().empty();
    return true;
}

std::optional<FirewallRule> read_rule(INetFwRule* rule) {
    FirewallRule read;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction{};
    NET_FW_ACTION action{};
    long profiles = 0;
    long protocol = 0;
    Bstr application, service, ports, remote, remote_ports, local, types;
    VARIANT interfaces;
    VariantInit(&interfaces);
    if (FAILED(rule->get_Enabled(&enabled)) || FAILED(rule->get_Direction(&direction)) ||
        FAILED(rule->get_Action(&action)) || FAILED(rule->get_Profiles(&profiles)) ||
        FAILED(rule->get_Protocol(&protocol)) || FAILED(rule->get_ApplicationName(application.put())) ||
        FAILED(rule->get_ServiceName(service.put())) || FAILED(rule->get_LocalPorts(ports.put())) ||
        FAILED(rule->get_RemotePorts(remote_ports.put())) || FAILED(rule->get_LocalAddresses(local.put())) ||
        FAILED(rule->get_RemoteAddresses(remote.put())) || FAILED(rule->get_InterfaceTypes(types.put())) ||
        FAILED(rule->get_Interfaces(&interfaces))) {
        VariantClear(&interfaces);
        return std::nullopt;
    }
    auto adapters = texts_of(interfaces);
    VariantClear(&interfaces);
    if (!adapters || !read_rule3(rule, read)) return std::nullopt;
    read.enabled = enabled != VARIANT_FALSE;
    read.inbound = direction == NET_FW_RULE_DIR_IN;
    read.allow = action == NET_FW_ACTION_ALLOW;
    read.profiles = static_cast<unsigned>(profiles);
    read.protocol = static_cast<int>(protocol);
    read.application = comparable_path(application.text());
    read.service = narrow(service.text());
    read.local_ports = narrow(ports.text());
    read.remote_ports = narrow(remote_ports.text());
    read.local_addresses = narrow(local.text());
    read.remote_addresses = narrow(remote.text());
    read.interface_types = narrow(types.text());
    read.interfaces = std::move(*adapters);
    return read;
}

// Every rule of the policy; nothing when any of them cannot be read, since the one unread might block.
std::optional<std::vector<FirewallRule>> read_rules(INetFwPolicy2* policy) {
    Com<INetFwRules> rules;
    Com<IUnknown> enumerator;
    Com<IEnumVARIANT> variants;
    if (FAILED(policy->get_Rules(rules.put())) || !rules || FAILED(rules->get__NewEnum(enumerator.put())) ||
        !enumerator || FAILED(enumerator->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(variants.put())))) {
        return std::nullopt;
    }
    std::vector<FirewallRule> read;
    for (;;) {
        VARIANT item;
        VariantInit(&item);
        ULONG fetched = 0;
        const HRESULT next = variants->Next(1, &item, &fetched);
        if (next == S_FALSE || (next == S_OK && fetched == 0)) break;
        if (next != S_OK) return std::nullopt;
        std::optional<FirewallRule> rule;
        if (item.vt == VT_DISPATCH && item.pdispVal) {
            Com<INetFwRule> typed;
            if (SUCCEEDED(item.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(typed.put())))) {
                rule = read_rule(typed.get());
            }
        }
        VariantClear(&item);
        if (!rule) return std::nullopt;
        read.push_back(std::move(*rule));
    }
    return read;
}

// NET_FW_RULE_CATEGORY_FIREWALL: a product registered for it enforces the firewall's rules instead of Windows.
constexpr long category_firewall = 2;

bool owns_firewall_rules(VARIANT& categories) {
    if (categories.vt == (VT_ARRAY | VT_I4) || categories.vt == (VT_ARRAY | VT_VARIANT)) {
        if (!categories.parray) return false;
        LONG low = 0, high = -1;
        if (FAILED(SafeArrayGetLBound(categories.parray, 1, &low)) ||
            FAILED(SafeArrayGetUBound(categories.parray, 1, &high))) {
            return false;
        }
        for (LONG index = low; index <= high; ++index) {
            VARIANT item;
            VariantInit(&item);
            if (categories.vt == (VT_ARRAY | VT_I4)) {
                item.vt = VT_I4;
                if (FAILED(SafeArrayGetElement(categories.parray, &index, &item.lVal))) continue;
            } else if (FAILED(SafeArrayGetElement(categories.parray, &index, &item))) {
                continue;
            }
            const bool firewall = SUCCEEDED(VariantChangeType(&item, &item, 0, VT_I4)) && item.lVal == category_firewall;
            VariantClear(&item);
            if (firewall) return true;
        }
        return false;
    }
    VARIANT one;
    VariantInit(&one);
    const bool firewall = SUCCEEDED(VariantChangeType(&one, &categories, 0, VT_I4)) && one.lVal == category_firewall;
    VariantClear(&one);
    return firewall;
}

// The names of the registered third-party products that took the firewall's rules over.
std::optional<std::vector<std::string>> third_party_firewalls() {
    Com<INetFwProducts> products;
    if (FAILED(CoCreateInstance(CLSID_NetFwProducts, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwProducts,
                                reinterpret_cast<void**>(products.put()))) ||
        !products) {
        return std::nullopt;
    }
    long count = 0;
    if (FAILED(products->get_Count(&count))) return std::nullopt;
    std::vector<std::string> names;
    for (long index = 0; index < count; ++index) {
        Com<INetFwProduct> product;
        if (FAILED(products->Item(index, product.put())) || !product) return std::nullopt;
        VARIANT categories;
        VariantInit(&categories);
        Bstr name;
        const bool read = SUCCEEDED(product->get_RuleCategories(&categories)) &&
                          SUCCEEDED(product->get_DisplayName(name.put()));
        const bool owns = read && owns_firewall_rules(categories);
        VariantClear(&categories);
        if (!read) return std::nullopt;
        if (owns) names.push_back(name.text().empty() ? std::string("?") : narrow(name.text()));
    }
    return names;
}

std::optional<FirewallVerdict> check_firewall(const std::string& address, unsigned port) {
    ComApartment com(COINIT_MULTITHREADED);
    if (!com.usable()) return std::nullopt;
    const auto adapter = adapter_holding(address);
    if (!adapter) return std::nullopt;
    FirewallFacts facts;
    facts.address = address;
    facts.interface_type = adapter->type;
    facts.interface_name = adapter->name;
    const auto profile = profile_of(adapter->id);
    if (!profile) return std::nullopt;
    facts.profile = *profile;

    auto products = third_party_firewalls();
    if (!products) return std::nullopt;
    facts.third_party = std::move(*products);
    if (!facts.third_party.empty()) return judge_firewall(facts, {}, port);

    Com<INetFwPolicy2> policy;
    if (FAILED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                reinterpret_cast<void**>(policy.put())))) {
        return std::nullopt;
    }
    // Group policy in charge: a rule added on this PC would not take effect.
    NET_FW_MODIFY_STATE modify = NET_FW_MODIFY_STATE_OK;
    if (FAILED(policy->get_LocalPolicyModifyState(&modify))) return std::nullopt;
    facts.local_rules_ignored = modify == NET_FW_MODIFY_STATE_GP_OVERRIDE;
    const auto which = static_cast<NET_FW_PROFILE_TYPE2>(facts.profile);
    VARIANT_BOOL enabled = VARIANT_FALSE;
    VARIANT_BOOL block_all = VARIANT_FALSE;
    NET_FW_ACTION default_action = NET_FW_ACTION_BLOCK;
    if (FAILED(policy->get_FirewallEnabled(which, &enabled))) return std::nullopt;
    facts.enabled = enabled != VARIANT_FALSE;
    if (facts.enabled && !facts.local_rules_ignored) {
        if (FAILED(policy->get_BlockAllInboundTraffic(which, &block_all)) ||
            FAILED(policy->get_DefaultInboundAction(which, &default_action))) {
            return std::nullopt;
        }
        facts.block_all_inbound = block_all != VARIANT_FALSE;
        facts.default_inbound_allow = default_action == NET_FW_ACTION_ALLOW;
        auto rules = read_rules(policy.get());
        if (!rules) return std::nullopt;
        facts.rules = std::move(*rules);
    }
    return judge_firewall(facts, comparable_path(own_program()), port);
}

std::string base64(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[(value >> 18) & 63];
        text += alphabet[(value >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(value >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[value & 63] : '=';
    }
    return text;
}

// The helper's script. The program's path travels in base64, so that no character of it (quotes of any
// kind, "$", backticks) is ever read as PowerShell; the profile and port are fixed words and digits. The
// firewall's cmdlets come from the module that ships with Windows, loaded by its full path under $PSHOME with
// the module path reset and automatic loading off first: the user's own module folders (first in
// PSModulePath, and settable in the user's environment) could otherwise put their code into the elevated
// helper. Every cmdlet is named with its module.
std::string firewall_script(const std::wstring& program, const std::string& profile, unsigned port) {
    const char* profile_word = profile == "domain" ? "Domain" : profile == "private" ? "Private" : "Public";
    return "$ErrorActionPreference = 'Stop'\n"
           "try {\n"
           "  $PSModuleAutoLoadingPreference = 'None'\n"
           "  $env:PSModulePath = \"$PSHOME\\Modules\"\n"
           "  Import-Module -Name \"$PSHOME\\Modules\\NetSecurity\\NetSecurity.psd1\"\n"
           "  $program = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + base64(narrow(program)) + "'))\n"
           // The block rules that Cancel in the firewall box leaves for this program win over any allow rule.
           "  NetSecurity\\Get-NetFirewallApplicationFilter | Where-Object { [Environment]::ExpandEnvironmentVariables($_.Program) -ieq $program } |\n"
           "    NetSecurity\\Get-NetFirewallRule | Where-Object { $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' } |\n"
           "    NetSecurity\\Remove-NetFirewallRule\n"
           "  NetSecurity\\New-NetFirewallRule -DisplayName 'Pistavolo PC' -Direction Inbound -Action Allow -Program $program "
           "-Protocol TCP -LocalPort " + std::to_string(port) + " -Profile " + profile_word + " | Out-Null\n"
           "  exit 0\n"
           "} catch {\n"
           "  exit 1\n"
           "}\n";
}

// -EncodedCommand takes the script as base64 of its UTF-16LE text.
std::string encoded_command(const std::string& script) {
    const std::wstring wide = widen(script);
    std::string bytes;
    for (wchar_t unit : wide) {
        bytes += static_cast<char>(unit & 0xff);
        bytes += static_cast<char>((unit >> 8) & 0xff);
    }
    return base64(bytes);
}

}  // namespace

std::wstring firewall_helper_parameters(const std::wstring& program, const std::string& profile, unsigned port) {
    // Words, dashes and base64 only: nothing here needs quoting on the command line.
    return L"-NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand " +
           widen(encoded_command(firewall_script(program, profile, port)));
}

namespace {

std::wstring system_folder() {
    std::array<wchar_t, MAX_PATH> buffer{};
    const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    return std::wstring(buffer.data(), length);
}

// The window the prompt belongs to: this program's own visible window (the desktop program's), else the
// console window of the standalone bridge. A prompt without one, while another program has the foreground,
// only flashes in the taskbar.
HWND prompt_owner() {
    struct Search {
        DWORD process = GetCurrentProcessId();
        HWND found = nullptr;
    } search;
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* wanted = reinterpret_cast<Search*>(context);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process != wanted->process || !IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
            wanted->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found ? search.found : GetConsoleWindow();
}

// Brings the owner forward, restored if minimised, so that the prompt opens in front. Windows may refuse the
// foreground to a program the operator is not using; its taskbar button then flashes, and the page says where
// to look.
void bring_forward(HWND owner) {
    if (!owner) return;
    if (IsIconic(owner)) ShowWindowAsync(owner, SW_RESTORE);
    if (!SetForegroundWindow(owner)) {
        FLASHWINFO flash{sizeof flash, owner, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
        FlashWindowEx(&flash);
    }
}

// The prompt and the helper, on a thread of their own: ShellExecuteEx returns only once the prompt is answered,
// and a prompt nobody answers must not hold the request. A late answer still runs the helper to its end.
struct Elevation {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;  // the prompt is gone: accepted, declined or never shown
    bool done = false;
    bool abandoned = false;  // the bridge stops: nobody waits for the answer any more
    FirewallChange outcome = FirewallChange::failed;

    void set(bool finished, FirewallChange result = FirewallChange::failed) {
        std::lock_guard lock(mutex);
        answered = true;
        if (finished) {
            done = true;
            outcome = result;
        }
        changed.notify_all();
    }
};

FirewallChange elevate_and_run(const std::wstring& powershell, const std::wstring& parameters,
                               const std::wstring& folder, HWND owner, Elevation& elevation) {
    // ShellExecuteEx may hand the start to shell extensions, which want an apartment thread.
    ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    start.hwnd = owner;
    start.lpVerb = L"runas";
    start.lpFile = powershell.c_str();
    start.lpParameters = parameters.c_str();
    start.lpDirectory = folder.c_str();
    start.nShow = SW_HIDE;
    const bool started = ShellExecuteExW(&start);
    const DWORD error = GetLastError();
    elevation.set(false);
    if (!started) return error == ERROR_CANCELLED ? FirewallChange::declined : FirewallChange::failed;
    if (!start.hProcess) return FirewallChange::failed;
    DWORD code = 1;
    const bool ended = WaitForSingleObject(start.hProcess, helper_limit_ms) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(start.hProcess, &code);
    CloseHandle(start.hProcess);
    return ended && code == 0 ? FirewallChange::made : FirewallChange::failed;
}

// The changes whose prompt may still be open, for abandon_firewall_changes.
std::mutex waiting_mutex;
std::vector<std::weak_ptr<Elevation>> waiting;

void abandon_firewall_changes() {
    std::lock_guard lock(waiting_mutex);
    for (const auto& entry : waiting) {
        if (const auto elevation = entry.lock()) {
            std::lock_guard elevation_lock(elevation->mutex);
            elevation->abandoned = true;
            elevation->changed.notify_all();
        }
    }
    waiting.clear();
}

FirewallChange allow_through_firewall(const std::string& profile, unsigned port) {
    if (profile_bit(profile) == 0 || port == 0 || port > 65535) return FirewallChange::failed;
    const std::wstring folder = system_folder();
    const std::wstring program = own_program();
    if (folder.empty() || program.empty()) return FirewallChange::failed;
    const std::wstring powershell = folder + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    const std::wstring parameters = firewall_helper_parameters(program, profile, port);
    const HWND owner = prompt_owner();
    bring_forward(owner);

    auto elevation = std::make_shared<Elevation>();
    {
        std::lock_guard lock(waiting_mutex);
        std::erase_if(waiting, [](const auto& entry) { return entry.expired(); });
        waiting.push_back(elevation);
    }
    try {
        std::thread([elevation, powershell, parameters, folder, owner] {
            elevation->set(true, elevate_and_run(powershell, parameters, folder, owner, *elevation));
        }).detach();
    } catch (const std::system_error&) {
        return FirewallChange::failed;
    }
    std::unique_lock lock(elevation->mutex);
    if (!elevation->changed.wait_for(lock, std::chrono::milliseconds(prompt_limit_ms),
                                     [&] { return elevation->answered || elevation->abandoned; }) ||
        !elevation->answered) {
        return FirewallChange::unanswered;
    }
    // The helper's own wait is bounded: this one ends with it.
    elevation->changed.wait(lock, [&] { return elevation->done || elevation->abandoned; });
    return elevation->done ? elevation->outcome : FirewallChange::unanswered;
}

}  // namespace

Firewall system_firewall() {
    Firewall firewall;
    firewall.check = check_firewall;
    firewall.allow = allow_through_firewall;
    firewall.abandon = abandon_firewall_changes;
    return firewall;
}

}  // namespace pistavolo::network
