// The start-up baseline: the least a Qt WebEngine program does to show the
// App Host's page by the shell's rules. It starts the App Host, probes its
// health at once and then after 250 ms pauses, opens a 1440 x 920 window on
// the page and runs until the benchmark ends its process tree.
//   baseline_webengine NODE ENTRY PORT
#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QWebEngineView>

namespace {

bool healthy(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(800)) return false;
    socket.write("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(1500)) answer += socket.readAll();
    answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 2") && answer.contains("\"uptimeSec\"");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    QApplication app(argc, argv);
    const quint16 port = static_cast<quint16>(QString::fromLocal8Bit(argv[3]).toUShort());

    QProcess host;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVREL_PORT", QString::number(port));
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(QString::fromLocal8Bit(argv[1]), {QString::fromLocal8Bit(argv[2])});
    if (!host.waitForStarted()) return 1;

    while (!healthy(port)) {
        if (host.state() == QProcess::NotRunning) return 1;
        QThread::msleep(250);
    }

    QWebEngineView view;
    view.resize(1440, 920);
    view.setMinimumSize(900, 600);
    view.setWindowTitle("Tavrel");
    view.load(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    view.show();
    return app.exec();
}
