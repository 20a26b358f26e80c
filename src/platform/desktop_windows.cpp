/*
 * Windows dialogs, links and browser lookup: the file chooser and the folder reveal go through COM
 * shell objects, questions through message boxes, and the link scheme and the browser search
 * through the registry. The functions that use COM open it for their own thread first and declare
 * their interface pointers afterwards, so these are released before COM closes. Where a process id
 * is given, it is turned into a window by enumeration, and a null window leaves a dialog without
 * an owner.
 */
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <tuple>

#include "platform/desktop.hpp"
#include "platform/os_error_windows.hpp"
#include "platform/registry_windows.hpp"
#include "platform/sysinfo.hpp"
#include "platform/wide_text_windows.hpp"

namespace velotrix::platform {
namespace {

std::string hresult_text(HRESULT hr) { return windows_error_text(static_cast<DWORD>(hr)); }

// COM for the calling thread, single-threaded as the shell's dialogs want it.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        // Only a successful start is balanced. S_FALSE, for a thread that already had COM in this
        // mode, counts as success and needs its own CoUninitialize; a thread already in another
        // mode makes the start fail, and uninitialising there would take away a reference someone
        // else holds.
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

// Owns one reference to a COM interface and releases it at the end of the scope. Copying is
// forbidden because two owners would release the same reference twice.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_) p_->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // For calls that hand back an interface through an out parameter. It does not release what is
    // already held, so it must be used on an empty pointer only.
    T** put() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Carries the wanted process id into the enumeration callback and the matching window back out.
struct FoundWindow {
    DWORD pid = 0;
    HWND window = nullptr;
};

// The first visible, unowned top-level window of a process.
HWND window_of(int pid) {
    if (pid <= 0) return nullptr;
    FoundWindow found{static_cast<DWORD>(pid), nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* f = reinterpret_cast<FoundWindow*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            // TRUE moves on to the next window. Windows with an owner are skipped, since these are
            // dialogs and popups that belong to another window.
            if (owner != f->pid || !IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
            f->window = window;
            // FALSE ends the enumeration, which makes EnumWindows itself answer FALSE too; the
            // result is therefore read from `found`, not from its return value.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.window;
}

// Writes one text value below HKEY_CURRENT_USER, creating the key and its parents when absent. A
// null `name` writes the key's default value.
std::expected<void, std::string> set_registry_text(const std::wstring& key, const wchar_t* name,
                                                   const std::wstring& value) {
    HKEY handle = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                  nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) return std::unexpected(windows_error_text(static_cast<DWORD>(status)));
    // The size is in bytes and includes the terminating NUL: "URL:Velotrix" has 12 characters, so
    // 13 * 2 = 26 bytes are stored.
    status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) return std::unexpected(windows_error_text(static_cast<DWORD>(status)));
    return {};
}

// Uses the overload that does not throw, so a missing or unreadable path simply counts as no file.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> choose_files(const FileChoice& choice, int owner_pid) {
    ComScope com;
    ComPtr<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(dialog.put()));
    if (FAILED(hr)) return std::unexpected("cannot open the file dialog: " + hresult_text(hr));
    FILEOPENDIALOGOPTIONS options = 0;
    // The dialog's own default options are read first, so the flags below add to them instead of
    // replacing them.
    dialog->GetOptions(&options);
    // Limits the choice to items with a real path, which the loop over the results asks for, and
    // keeps the dialog from changing the process's working folder.
    options |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
    options |= choice.folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST;
    if (choice.multiple) options |= FOS_ALLOWMULTISELECT;
    dialog->SetOptions(options);
    if (!choice.title.empty()) dialog->SetTitle(widen(choice.title).c_str());

    std::vector<std::wstring> names, patterns;
    for (const auto& [name, extensions] : choice.filters) {
        std::wstring pattern;
        // Extensions "png" and "jpg" become "*.png;*.jpg"; a filter without extensions becomes
        // "*.*".
        for (const auto& ext : extensions) pattern += (pattern.empty() ? L"*." : L";*.") + widen(ext);
        names.push_back(widen(name));
        patterns.push_back(pattern.empty() ? L"*.*" : pattern);
    }
    // The specs hold bare pointers into `names` and `patterns`. They are built only once both
    // vectors are complete, because growth could move the strings, and both must outlive the
    // SetFileTypes call.
    std::vector<COMDLG_FILTERSPEC> specs;
    for (std::size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
    if (!choice.folder && !specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());

    if (choice.start) {
        // A start that is a file opens its parent folder and puts the file's name in the name box;
        // anything else is taken as the folder itself. If the shell cannot resolve that folder,
        // the dialog keeps its own starting place.
        std::filesystem::path folder = is_file(*choice.start) ? choice.start->parent_path() : *choice.start;
        if (is_file(*choice.start)) dialog->SetFileName(choice.start->filename().wstring().c_str());
        ComPtr<IShellItem> item;
        if (SUCCEEDED(SHCreateItemFromParsingName(folder.wstring().c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(item.put()))))
            dialog->SetFolder(item.get());
    }

    hr = dialog->Show(window_of(owner_pid));
    // Cancelling arrives as a failure code, so it has to be told apart before the general check;
    // the caller gets an empty list, not an error.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::vector<std::string>{};
    if (FAILED(hr)) return std::unexpected("the file dialog failed: " + hresult_text(hr));
    ComPtr<IShellItemArray> items;
    hr = dialog->GetResults(items.put());
    if (FAILED(hr)) return std::unexpected("the file dialog failed: " + hresult_text(hr));
    DWORD count = 0;
    items->GetCount(&count);
    std::vector<std::string> chosen;
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IShellItem> item;
        // An item that cannot be fetched or has no file path is left out without failing the whole
        // choice.
        if (FAILED(items->GetItemAt(i, item.put()))) continue;
        wchar_t* path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
            chosen.push_back(narrow(path));
            // The shell allocated this text and leaves it to the caller to free.
            CoTaskMemFree(path);
        }
    }
    return chosen;
}

std::expected<bool, std::string> ask_ok_cancel(const std::string& title, const std::string& message, int owner_pid) {
    int answer = MessageBoxW(window_of(owner_pid), widen(message).c_str(), widen(title).c_str(),
                             MB_OKCANCEL | MB_ICONQUESTION | MB_SETFOREGROUND);
    if (answer == 0) return std::unexpected("cannot ask: " + windows_error_text(GetLastError()));
    // Cancel, the Escape key and closing the box all give false.
    return answer == IDOK;
}

void tell_user(const std::string& title, const std::string& message) {
    MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::expected<void, std::string> open_with_default(const std::string& uri) {
    auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors, most of them the same numbers as the system's error codes.
    if (result <= 32)
        return std::unexpected("could not open " + uri + ": " + windows_error_text(static_cast<DWORD>(result)));
    return {};
}

std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& path) {
    ComScope com;
    PIDLIST_ABSOLUTE item = nullptr;
    HRESULT hr = SHParseDisplayName(path.wstring().c_str(), nullptr, &item, 0, nullptr);
    if (FAILED(hr)) return std::unexpected("could not reveal " + path_text(path) + ": " + hresult_text(hr));
    // With no child items passed, the shell opens the parent folder of `item` and selects `item`
    // in it.
    hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    // Freed before the result is checked, so the failing path does not leak it.
    ILFree(item);
    if (FAILED(hr)) return std::unexpected("could not reveal " + path_text(path) + ": " + hresult_text(hr));
    return {};
}

void bring_forward(int pid) {
    HWND window = window_of(pid);
    if (!window) return;
    // Restored only when minimised, because SW_RESTORE would also shrink a maximised window.
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

std::expected<bool, std::string> register_link_scheme(const std::string& scheme, const std::string& description,
                                                      const std::filesystem::path& executable) {
    const std::wstring key = L"Software\\Classes\\" + widen(scheme);
    // The quotes keep a program path with blanks in one piece and pass the link, put in place of
    // %1, as a single argument.
    const std::wstring command = L"\"" + executable.wstring() + L"\" \"%1\"";
    // Compares the command and checks that the "URL Protocol" marker is there. The description is
    // not compared, so a new description alone writes nothing.
    if (registry_text(HKEY_CURRENT_USER, key + L"\\shell\\open\\command", nullptr) == command &&
        registry_text(HKEY_CURRENT_USER, key, L"URL Protocol"))
        return false;
    // The command goes last: if an earlier write fails while the command is out of date, it still
    // differs at the next call, and the registration is tried again.
    for (auto [sub, name, value] :
         {std::tuple<std::wstring, const wchar_t*, std::wstring>{key, nullptr, L"URL:" + widen(description)},
          {key, L"URL Protocol", L""},
          {key + L"\\shell\\open\\command", nullptr, command}}) {
        if (auto set = set_registry_text(sub, name, value); !set)
            return std::unexpected("cannot register " + scheme + " links: " + set.error());
    }
    return true;
}

std::optional<std::filesystem::path> app_browser() {
    const std::wstring app_path = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    // The user's own entry wins over the machine's. An entry whose file is gone is passed over,
    // and the search goes on to the usual install folders.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
        if (auto found = registry_text(root, app_path, nullptr); found && is_file(*found))
            return std::filesystem::path(*found);
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
        const wchar_t* folder = _wgetenv(base);
        // An empty base would turn the candidate into a path relative to the working folder.
        if (!folder || !*folder) continue;
        std::filesystem::path candidate =
            std::filesystem::path(folder) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace velotrix::platform
