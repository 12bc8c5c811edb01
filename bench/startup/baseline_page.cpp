// The limit of the start-up benchmark: the least a Qt WebEngine program does
// to show the page, with nothing to start and nothing to wait for. A bare
// 1440 x 920 web-view window loads the page of an App Host that is already
// running and healthy, and runs until the benchmark ends it.
//   baseline_page URL
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1440, 920);
    view.setMinimumSize(900, 600);
    view.setWindowTitle("Tavrel");
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    view.show();
    return app.exec();
}
