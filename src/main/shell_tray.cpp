/*
 * Builds the shell's tray icon and routes its events. Labels come from a fixed table keyed by
 * language code, and the menu holds an open item and a quit item. The open item and a left click
 * both show the main window, while quit exits with code 0. The builder does not look for an
 * existing icon, so a caller checks find_shell_tray before it builds one.
 */
#include "main/shell_tray.h"

#include <array>

#include "main/main_window.h"

namespace tavrel {

namespace {

struct LabelRow {
    std::string_view language;
    TrayMenuLabels labels;
};

constexpr TrayMenuLabels kEnglish{"Open Tavrel", "Quit Tavrel"};

constexpr std::array<LabelRow, 9> kTranslated{{
    {"zh", {"打开 Tavrel", "退出 Tavrel"}},
    {"ja", {"Tavrel を開く", "Tavrel を終了"}},
    {"de", {"Tavrel öffnen", "Tavrel beenden"}},
    {"fr", {"Ouvrir Tavrel", "Quitter Tavrel"}},
    {"es", {"Abrir Tavrel", "Salir de Tavrel"}},
    {"ru", {"Открыть Tavrel", "Выйти из Tavrel"}},
    {"pt", {"Abrir o Tavrel", "Sair do Tavrel"}},
    {"ko", {"Tavrel 열기", "Tavrel 종료"}},
    {"he", {"פתיחת Tavrel", "יציאה מ-Tavrel"}},
}};

}  // namespace

// The code must match a row exactly: "de" gives German, but "de-AT" or "DE" gives English.
TrayMenuLabels tray_menu_labels(std::string_view language) {
    for (const auto& row : kTranslated) {
        if (row.language == language) return row.labels;
    }
    return kEnglish;
}

std::optional<TrayRef> find_shell_tray(App& app) {
    // Empty entries are skipped, and the first icon whose id matches is returned.
    for (auto& tray : app.tray_icons()) {
        if (tray && tray->id() == kShellTrayId) return tray;
    }
    return std::nullopt;
}

Result<void> build_shell_tray(App& app, std::string_view language) {
    const TrayMenuLabels labels = tray_menu_labels(language);
    // Each step returns the first error it meets, so any failure stops before the tray is built.
    auto open = app.make_menu_item(kOpenItemId, std::string(labels.open), true, std::nullopt);
    if (!open) return make_error(open.error());
    auto quit = app.make_menu_item(kQuitItemId, std::string(labels.quit), true, std::nullopt);
    if (!quit) return make_error(quit.error());
    auto menu = app.make_menu({std::move(open).value(), std::move(quit).value()});
    if (!menu) return make_error(menu.error());

    TrayAttributes attributes;
    attributes.id = kShellTrayId;
    attributes.tooltip = kShellTrayTooltip;
    attributes.menu = std::move(menu).value();
    // The right button opens the menu; the left one brings the window back.
    attributes.menu_on_left_click = false;
    attributes.on_menu_event = handle_tray_menu_event;
    attributes.on_icon_event = handle_tray_icon_event;
    attributes.icon = app.default_window_icon();
    // The framework keeps the tray icon; the handle it returns is not needed.
    auto built = app.build_tray(std::move(attributes));
    if (!built) return make_error(built.error());
    return {};
}

// Ids other than the two items are ignored.
void handle_tray_menu_event(App& app, const MenuEvent& event) {
    if (event.id == kOpenItemId) {
        show_main_window(app);
    } else if (event.id == kQuitItemId) {
        app.exit(0);
    }
}

void handle_tray_icon_event(TrayIcon& icon, const TrayIconEvent& event) {
    // Only the release of the left button counts as the click.
    if (event.kind != TrayIconEvent::Kind::click || event.button != MouseButton::left ||
        event.button_state != MouseButtonState::up)
        return;
    // When the icon yields no application, the click does nothing.
    if (auto app = icon.app()) show_main_window(*app);
}

}  // namespace tavrel
