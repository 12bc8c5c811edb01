// The spawn baseline's twin linked with Qt WebEngine Widgets, as the shell
// is: it creates its application and quits. Loading the WebEngine libraries
// makes the application create the shared OpenGL context while it is built
// (the software driver under Xvfb), so this is the least any program showing
// a Qt web view pays before its event loop runs.
#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QTimer::singleShot(0, &app, &QApplication::quit);
    return app.exec();
}
