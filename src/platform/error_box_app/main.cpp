// tavrel-error-box --caption TEXT --text TEXT [--parent PID]
// Shows one modal error message box on top of every window and waits until
// it is closed. Exit code 0 once closed, 2 where no box can be shown.
// tavrel-error-box --probe-display
// Starts the GUI toolkit on the platform it picks from the environment and
// ends with exit code 0; where that platform cannot start, the toolkit ends
// the process with its own complaint on standard error.

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--probe-display") == 0) {
        int qt_argc = 1;
        QApplication probe(qt_argc, argv);
        return 0;
    }
    std::string caption = "Tavrel";
    std::string text;
    long parent = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--caption") == 0) caption = argv[i + 1];
        if (std::strcmp(argv[i], "--text") == 0) text = argv[i + 1];
        if (std::strcmp(argv[i], "--parent") == 0) parent = std::strtol(argv[i + 1], nullptr, 10);
    }
    // A box whose shell has gone (killed while it waited) goes with it.
    if (parent > 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) return 2;
    }
    // Without a display the toolkit would abort; leave quietly instead.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0') &&
        (platform == nullptr || *platform == '\0'))
        return 2;

    // The text must never be taken for one of the toolkit's own options.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // The failure text is the system's own words, never markup to render.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
    return 0;
}
