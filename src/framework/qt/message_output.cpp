#include "framework/message_output.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <string>

#include "platform/std_stream.h"

namespace tavrel {
namespace {

// The toolkit's own handler writes with a blocking call, and a stalled
// reader then holds whichever thread printed, the event loop included.
void write_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
    text.append('\n');
    (void)platform::write_std_stream_now(platform::StdStream::error, std::string_view(text.constData(), text.size()));
}

}  // namespace

void install_message_output() { qInstallMessageHandler(write_message); }

void print_error_line(std::string_view line) {
    std::string text = "[tavrel] ";
    text += line;
    text += '\n';
    (void)platform::write_std_stream_now(platform::StdStream::error, text);
}

}  // namespace tavrel
