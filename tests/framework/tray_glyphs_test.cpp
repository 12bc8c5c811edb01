// The shell's tray menu in every language it speaks, built by the shell's own
// code on the toolkit's real tray icon: each label must be drawn with real
// glyphs. The text is shaped as the menu paints it, in the menu's own font
// with the fonts the toolkit falls back to, and a character that no font
// covers comes out as glyph 0, the box. Reading the labels back (as the
// accessibility test does) cannot see boxes; this can.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGlyphRun>
#include <QMenu>
#include <QRawFont>
#include <QSystemTrayIcon>
#include <QTextLayout>

#include <memory>
#include <string>
#include <vector>

#include "framework/qt/qt_tray.h"
#include "main/shell_tray.h"
#include "support/fake_app.h"

namespace tavrel {
namespace {

// Every language of the tray's table, and one it does not know.
const char* const kLanguages[] = {"en", "zh", "ja", "de", "fr", "es", "ru", "pt", "ko", "he", "xx"};

// How many glyphs of `text` the menu would draw as boxes, and which
// characters no font of the shaped text covers, with those fonts.
struct Shaped {
    int boxes = 0;
    std::string uncovered;
};

Shaped shape(const QString& text, const QMenu& menu) {
    QTextLayout layout(text, menu.font(), const_cast<QMenu*>(&menu));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    Shaped shaped;
    const auto runs = layout.glyphRuns();
    for (const QGlyphRun& run : runs)
        for (const quint32 glyph : run.glyphIndexes()) shaped.boxes += glyph == 0 ? 1 : 0;
    for (const char32_t c : text.toStdU32String()) {
        bool covered = false;
        for (const QGlyphRun& run : runs) covered = covered || run.rawFont().supportsCharacter(uint(c));
        if (!covered) shaped.uncovered += " U+" + QString::number(uint(c), 16).toUpper().toStdString();
    }
    if (!shaped.uncovered.empty()) {
        shaped.uncovered += " (fonts:";
        for (const QGlyphRun& run : runs) shaped.uncovered += " " + run.rawFont().familyName().toStdString();
        shaped.uncovered += ")";
    }
    return shaped;
}

// The menu that a tray built now added to the application.
QMenu* newest_menu(const std::vector<QMenu*>& before) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* menu = qobject_cast<QMenu*>(widget);
        if (menu && std::find(before.begin(), before.end(), menu) == before.end()) return menu;
    }
    return nullptr;
}

std::vector<QMenu*> menus() {
    std::vector<QMenu*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget)) found.push_back(menu);
    return found;
}

TEST(ShellTrayGlyphs, EveryLabelOfEveryLanguageIsDrawnWithRealGlyphs) {
    ASSERT_NE(qApp, nullptr);
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "the test desktop has no tray host";
    std::vector<std::shared_ptr<QtTray>> trays;
    for (const char* language : kLanguages) {
        SCOPED_TRACE(language);
        // The shell's own tray, as its close handler builds it.
        auto app = FakeApp::create();
        ASSERT_TRUE(build_shell_tray(*app, language));
        ASSERT_EQ(app->trays.size(), 1u);
        const std::vector<QMenu*> before = menus();
        auto tray = std::make_shared<QtTray>(std::weak_ptr<QtApp>(), app->trays[0]->attributes);
        ASSERT_TRUE(tray->create());
        trays.push_back(tray);
        QMenu* menu = newest_menu(before);
        ASSERT_NE(menu, nullptr);

        const auto labels = tray_menu_labels(language);
        const auto actions = menu->actions();
        ASSERT_EQ(actions.size(), 2);
        EXPECT_EQ(actions[0]->text().toStdString(), labels.open);
        EXPECT_EQ(actions[1]->text().toStdString(), labels.quit);
        for (const QAction* action : actions) {
            const Shaped shaped = shape(action->text(), *menu);
            EXPECT_EQ(shaped.boxes, 0) << action->text().toStdString() << " is drawn with boxes for"
                                       << shaped.uncovered;
        }
    }
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
