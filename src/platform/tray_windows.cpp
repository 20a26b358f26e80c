/*
 * Runs a notification area icon from a hidden window on a thread of its own, which draws the
 * pictures, makes the shell calls and runs the handlers. The public methods send that window a
 * message and block until it answers, so arguments can be passed as pointers into the caller's
 * stack. A handler that waits for a thread blocked in such a call would therefore deadlock.
 * Whether the icon stays is decided by two wishes, the caller's and a balloon's, kept apart from
 * what the shell actually holds. Starting waits until the window exists; destruction closes the
 * window and then joins the thread.
 */
#include <windows.h>
#include <windowsx.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_error_windows.hpp"
#include "platform/thread.hpp"
#include "platform/tray.hpp"
#include "platform/tray_windows.hpp"
#include "platform/wide_text_windows.hpp"

namespace velotrix::platform {
namespace {

// Asked of the hidden window by the caller's thread; the window's thread does the shell calls.
constexpr UINT show_message = WM_APP + 10;  // lParam: const TrayContent*; answers whether it shows
// These numbers start at WM_APP + 10 to stay clear of WM_APP + 1 to 3, which tray_windows.hpp uses
// on the same window.
constexpr UINT hide_message = WM_APP + 11;
constexpr UINT notice_message = WM_APP + 12;  // lParam: const std::pair<std::wstring, std::wstring>*
constexpr UINT close_message = WM_APP + 13;
constexpr UINT_PTR tick_timer = 1;
constexpr UINT_PTR notice_timer = 2;
// A balloon the shell never reports as gone (no timeout arrives) stops holding a hidden icon after this.
constexpr UINT notice_limit_ms = 30'000;

// Fills one of the shell's fixed arrays, cutting text that is too long: a 128-character field
// keeps 127 characters and the terminator.
template <std::size_t N>
void copy_text(wchar_t (&to)[N], const std::wstring& from) {
    const std::size_t n = std::min(from.size(), N - 1);
    std::memcpy(to, from.data(), n * sizeof(wchar_t));
    to[n] = L'\0';
}

// A menu label as text: '&' would otherwise underline the next letter.
std::wstring menu_label(const std::string& text) {
    std::wstring out;
    for (wchar_t c : widen(text)) {
        out += c;
        // "Pause & think" becomes "Pause && think", which the menu draws with a single '&'.
        if (c == L'&') out += L'&';
    }
    return out;
}

// Tests a point on the 256 grid. Only the four r by r corner squares need the circle test. With r
// = 40, point (8, 8) lies 32 and 32 from the corner's centre, and 2048 > 1600 puts it outside;
// (24, 8) gives 1280 and is inside.
bool inside_rounded(double x, double y, double r) {
    auto corner = [r](double dx, double dy) { return dx * dx + dy * dy <= r * r; };
    const double end = 256 - r;
    if (x < r && y < r) return corner(r - x, r - y);
    if (x > end && y < r) return corner(x - end, r - y);
    if (x < r && y > end) return corner(r - x, y - end);
    if (x > end && y > end) return corner(x - end, y - end);
    return true;
}

// Returns an icon the caller must destroy, or null when the bitmap cannot be made.
HICON draw_icon(const TrayPicture& picture, int size) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour || !bits) return nullptr;
    auto* pixels = static_cast<std::uint32_t*>(bits);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            // Samples the centre of each pixel: at size 16, pixel 3 looks at 56 on the grid, so a
            // box with x = 56 and width 40 covers pixels 3 to 5.
            const double x = (px + 0.5) * 256.0 / size;
            const double y = (py + 0.5) * 256.0 / size;
            std::uint32_t pixel = 0;  // transparent outside the rounded square
            if (inside_rounded(x, y, picture.corner)) {
                std::uint32_t rgb = picture.background;
                // No early exit: where boxes overlap, the last one in the list wins.
                for (const auto& b : picture.boxes)
                    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) rgb = b.colour;
                // The top byte is alpha. It must be full here, since a pixel of 0 is what makes
                // the corners transparent.
                pixel = 0xff000000u | (rgb & 0xffffffu);
            }
            pixels[py * size + px] = pixel;
        }
    }
    // Rows of a one-bit bitmap are padded to 16 bits: size 20 takes 4 bytes a row, 80 in all. The
    // mask stays zero because the alpha channel carries the shape.
    std::vector<BYTE> mask_bits(static_cast<std::size_t>((size + 15) / 16 * 2 * size), 0);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, mask_bits.data());
    ICONINFO icon{TRUE, 0, 0, mask, colour};
    HICON made = CreateIconIndirect(&icon);
    // CreateIconIndirect copies both bitmaps, so these are ours to delete even when it succeeds.
    DeleteObject(mask);
    DeleteObject(colour);
    return made;
}

// The caller owns the returned menu and must destroy it.
HMENU build_menu(const std::vector<TrayMenuEntry>& entries) {
    HMENU menu = CreatePopupMenu();
    for (const auto& e : entries) {
        switch (e.kind) {
            case TrayMenuEntry::Kind::Separator:
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                break;
            case TrayMenuEntry::Kind::Text:
                AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, menu_label(e.label).c_str());
                break;
            case TrayMenuEntry::Kind::Action:
                AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(e.id), menu_label(e.label).c_str());
                break;
        }
    }
    return menu;
}

}  // namespace

struct TrayIcon::Impl {
    std::vector<TrayPicture> pictures;
    Handlers handlers;
    // One per picture at the same index; null where drawing failed, so that later indexes still
    // match.
    std::vector<HICON> icons;
    std::thread thread;
    // Set while the window is being created, before start() returns, and not changed afterwards;
    // that is why the caller's thread may read it without a lock.
    HWND window = nullptr;
    UINT taskbar_created = 0;

    // The window's thread only, but for the two flags `shown()` reads.
    TrayContent content;
    // Usually the tip of the content, but the title of the balloon while a hidden icon shows just
    // for that.
    std::wstring tip;
    std::atomic<bool> wanted{false};  // the caller shows the icon (not just for a balloon)
    std::atomic<bool> added{false};   // the notification area holds it
    // A second reason to keep the icon, next to `wanted`.
    bool balloon_up = false;

    ~Impl() {
        for (HICON icon : icons)
            if (icon) DestroyIcon(icon);
    }

    // The shell knows the icon by window and id together, so every call must carry the same pair.
    // A picture index out of range gives no image instead of reading past the end.
    NOTIFYICONDATAW data(UINT flags) const {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = window;
        d.uID = tray::icon_id;
        d.uFlags = flags;
        d.uCallbackMessage = tray::callback_message;
        d.hIcon = content.picture < icons.size() ? icons[content.picture] : nullptr;
        copy_text(d.szTip, tip);
        return d;
    }

    void add() {
        NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        if (!Shell_NotifyIconW(NIM_ADD, &d)) {
            added = false;
            return;
        }
        // Has to follow every add. Version 4 puts the event in the low word of lParam and the
        // position in wParam, the layout on_shell_event() reads.
        d.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &d);
        added = true;
    }

    void remove() {
        if (!added) return;
        NOTIFYICONDATAW d = data(0);
        Shell_NotifyIconW(NIM_DELETE, &d);
        added = false;
    }

    bool show(const TrayContent& next) {
        content = next;
        tip = widen(next.tip);
        // Set before the attempt and kept if it fails, so a later TaskbarCreated message tries to
        // add the icon again.
        wanted = true;
        if (!added) {
            add();
            return added;
        }
        NOTIFYICONDATAW d = data(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        // Gone from under us (the shell lost it): put it back.
        if (!Shell_NotifyIconW(NIM_MODIFY, &d)) add();
        return added;
    }

    void hide() {
        wanted = false;
        // A balloon still up keeps the icon until it goes.
        if (!balloon_up) remove();
    }

    void notice(const std::wstring& title, const std::wstring& body) {
        if (!added) {
            if (!wanted) tip = title;
            add();
        }
        if (!added) return;
        NOTIFYICONDATAW d = data(NIF_INFO);
        copy_text(d.szInfoTitle, title);
        copy_text(d.szInfo, body);
        d.dwInfoFlags = NIIF_INFO;
        if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return;
        balloon_up = true;
        // Setting a timer that is already running restarts it, so a second balloon gets its full
        // 30 seconds.
        SetTimer(window, notice_timer, notice_limit_ms, nullptr);
    }

    // Ends a balloon, whether the shell reported it or the time limit ran out. The timer would
    // repeat, so it is stopped here.
    void balloon_gone() {
        balloon_up = false;
        KillTimer(window, notice_timer);
        if (!wanted) remove();
    }

    void show_menu(int x, int y) {
        HMENU menu = build_menu(content.menu);
        // Without being in front, the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window);
        const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        // Returns once the menu has closed. The choice arrives separately as WM_COMMAND, and
        // messages are still handled meanwhile; a show() in that time affects the next menu, not
        // this one.
        TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, window, nullptr);
        // An empty message after the menu closes makes the next one behave properly, a known need
        // of notification area menus.
        PostMessageW(window, WM_NULL, 0, 0);
        DestroyMenu(menu);
    }

    void on_shell_event(WPARAM anchor, LPARAM event) {
        switch (LOWORD(event)) {
            case NIN_SELECT:
            case WM_LBUTTONDBLCLK:
                if (handlers.opened) handlers.opened();
                return;
            case WM_CONTEXTMENU:
            case NIN_KEYSELECT:
                // An icon that is up only for a balloon offers no menu.
                if (wanted) show_menu(GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor));
                return;
            case NIN_BALLOONUSERCLICK:
                // State is settled before the handler runs, so a hidden icon leaves at once,
                // however long the handler takes.
                balloon_gone();
                if (handlers.notice_clicked) handlers.notice_clicked();
                return;
            case NIN_BALLOONTIMEOUT:
            case NIN_BALLOONHIDE:
                balloon_gone();
                return;
            default:
                return;
        }
    }

    LRESULT handle(UINT message, WPARAM w, LPARAM l) {
        // The number is known only at run time, so it cannot be a case below. Zero means
        // registration failed, and it is also WM_NULL, which show_menu() posts.
        if (message == taskbar_created && taskbar_created != 0) {
            // The shell started again (explorer restarted): its notification area is empty.
            added = false;
            if (wanted || balloon_up) add();
            return 0;
        }
        switch (message) {
            case tray::callback_message:
                on_shell_event(w, l);
                return 0;
            case WM_COMMAND:
                // A high word of 0 marks a menu choice, and id 0 belongs to text entries. Only 16
                // bits arrive, so action ids must lie between 1 and 65535.
                if (HIWORD(w) == 0 && LOWORD(w) != 0 && handlers.chosen) handlers.chosen(LOWORD(w));
                return 0;
            case WM_TIMER:
                if (w == tick_timer && handlers.tick) handlers.tick();
                if (w == notice_timer) balloon_gone();
                return 0;
            case show_message:
                return show(*reinterpret_cast<const TrayContent*>(l)) ? 1 : 0;
            case hide_message:
                hide();
                return 0;
            case notice_message: {
                const auto* text = reinterpret_cast<const std::pair<std::wstring, std::wstring>*>(l);
                notice(text->first, text->second);
                return 0;
            }
            case tray::menu_query:
                // Ownership of this fresh menu passes to the sender, which destroys it.
                return reinterpret_cast<LRESULT>(build_menu(content.menu));
            case tray::tip_query:
                return reinterpret_cast<LRESULT>(tip.c_str());
            case close_message:
                wanted = false;
                balloon_up = false;
                // The icon goes before the window, since the shell finds it by that window.
                // DestroyWindow works only on the thread that created the window, hence a message
                // for closing.
                remove();
                KillTimer(window, tick_timer);
                KillTimer(window, notice_timer);
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, w, l);
        }
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
            // Must be stored before handle() runs, which passes `window` on to DefWindowProcW.
            // Messages that come before WM_NCCREATE find no object and get the default treatment.
            self->window = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return DefWindowProcW(hwnd, message, w, l);
        return self->handle(message, w, l);
    }

    // The window's thread: creates it, then runs its messages until it is destroyed.
    void run(std::promise<std::expected<void, std::string>>& ready) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = procedure;
        wc.hInstance = instance;
        wc.lpszClassName = tray::window_class;
        // A second icon in the same process finds the class registered already and uses it.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            ready.set_value(std::unexpected("tray window class: " + windows_error_text(GetLastError())));
            return;
        }
        taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
        // A top-level window that is never shown: a message-only one would not hear TaskbarCreated,
        // which goes to top-level windows.
        if (!CreateWindowExW(WS_EX_TOOLWINDOW, tray::window_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             instance, this)) {
            ready.set_value(std::unexpected("tray window: " + windows_error_text(GetLastError())));
            return;
        }
        const int size = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
        for (const auto& p : pictures) icons.push_back(draw_icon(p, size));
        SetTimer(window, tick_timer, 1000, nullptr);
        // From here start() may return and its promise may be gone, so `ready` must not be touched
        // again.
        ready.set_value({});
        MSG msg;
        // Stops on 0 (WM_QUIT, posted from WM_DESTROY) and also on -1, which reports an error.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::start(std::vector<TrayPicture> pictures,
                                                                      Handlers handlers) {
    auto impl = std::make_unique<Impl>();
    impl->pictures = std::move(pictures);
    impl->handlers = std::move(handlers);
    std::promise<std::expected<void, std::string>> ready;
    auto started = ready.get_future();
    // The thread keeps this raw pointer; it stays good when the unique_ptr is moved, because the
    // Impl itself does not move.
    Impl* self = impl.get();
    impl->thread = start_thread([self, &ready] { self->run(ready); });
    auto outcome = started.get();
    if (!outcome) {
        // The thread must be joined before Impl is destroyed: destroying a joinable std::thread
        // ends the program.
        impl->thread.join();
        return std::unexpected(outcome.error());
    }
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::~TrayIcon() {
    if (!impl_) return;
    SendMessageW(impl_->window, close_message, 0, 0);
    // Joining before impl_ is released keeps the icons and handlers alive for as long as the
    // thread can use them.
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool TrayIcon::show(const TrayContent& content) {
    return SendMessageW(impl_->window, show_message, 0, reinterpret_cast<LPARAM>(&content)) != 0;
}

void TrayIcon::hide() { SendMessageW(impl_->window, hide_message, 0, 0); }

void TrayIcon::notice(const std::string& title, const std::string& body) {
    const std::pair<std::wstring, std::wstring> text{widen(title), widen(body)};
    SendMessageW(impl_->window, notice_message, 0, reinterpret_cast<LPARAM>(&text));
}

// False for a hidden icon that is up just for a balloon, although the notification area holds it
// then.
bool TrayIcon::shown() const { return impl_->wanted && impl_->added; }

void* TrayIcon::window() const { return impl_->window; }

}  // namespace velotrix::platform
