// A stand-in for the console tools the program runs (nvidia-smi.exe, wmic.exe, docker.exe, ssh.exe,
// blender.exe), copied under each name by the tests. Beside the copy, <name>.out and <name>.err hold
// what it prints and <name>.code its exit status; when <name>.args exists, any other arguments (joined
// by blanks) end it with status 64 before it prints, so a wrong call shows. Switches come from the environment, which
// also shows that the environment reaches the child:
//   VELOTRIX_FAKE_ARGS=1     print each argument as the C runtime split it, each ended by a NUL
//   VELOTRIX_FAKE_STDIN=1    copy standard input to standard output first
//   VELOTRIX_FAKE_CWD=1      print the working folder
//   VELOTRIX_FAKE_SLEEP_MS=n wait that long first
//   VELOTRIX_FAKE_STARTED=path create that file first, once running
//   VELOTRIX_FAKE_TOUCH=path create that file at the end
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool flag(const wchar_t* name) { return _wgetenv(name) != nullptr; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    wchar_t self[MAX_PATH];
    std::filesystem::path me(std::wstring(self, GetModuleFileNameW(nullptr, self, MAX_PATH)));
    auto beside = [&](const wchar_t* ext) { return std::filesystem::path(me).replace_extension(ext); };

    if (const wchar_t* started = _wgetenv(L"VELOTRIX_FAKE_STARTED"))
        std::ofstream(std::filesystem::path(started)) << "up";
    if (std::filesystem::exists(beside(L".args"))) {
        std::string joined;
        for (int i = 1; i < argc; ++i) joined += (i > 1 ? " " : "") + narrow(argv[i]);
        if (joined != slurp(beside(L".args"))) return 64;
    }
    if (const wchar_t* ms = _wgetenv(L"VELOTRIX_FAKE_SLEEP_MS"))
        Sleep(static_cast<DWORD>(std::wcstoul(ms, nullptr, 10)));
    if (flag(L"VELOTRIX_FAKE_STDIN")) std::cout << std::cin.rdbuf();
    if (flag(L"VELOTRIX_FAKE_ARGS")) {
        for (int i = 1; i < argc; ++i) std::cout << narrow(argv[i]) << '\0';
    }
    if (flag(L"VELOTRIX_FAKE_CWD")) std::cout << narrow(std::filesystem::current_path().wstring());
    std::cout << slurp(beside(L".out"));
    std::cerr << slurp(beside(L".err"));
    std::cout.flush();
    std::cerr.flush();
    if (const wchar_t* touch = _wgetenv(L"VELOTRIX_FAKE_TOUCH")) std::ofstream(std::filesystem::path(touch)) << "done";
    std::string code = slurp(beside(L".code"));
    return code.empty() ? 0 : std::atoi(code.c_str());
}
