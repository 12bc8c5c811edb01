#include "framework/message_output.h"

#include <QByteArray>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QString>
#include <QtGlobal>

#include <string>

#include "platform/env.h"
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

// Whether the user set logging rules of their own, in any place the toolkit
// reads them from.
bool user_logging_rules() {
    if (platform::env_lookup("QT_LOGGING_RULES").exists() || platform::env_lookup("QT_LOGGING_CONF").exists())
        return true;
    if (!QStandardPaths::locateAll(QStandardPaths::GenericConfigLocation, "QtProject/qtlogging.ini").isEmpty())
        return true;
    return QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::DataPath) + "/qtlogging.ini");
}

}  // namespace

void install_message_output() {
    qInstallMessageHandler(write_message);
    // At every start the web engine prints, as information, a screenful of
    // its GL and start settings and, without a sandbox, a line saying so;
    // the App Host's lines and real failures would drown in them. That line
    // has no category, so the toolkit's uncategorised information goes with
    // it (the shell prints none of its own that way). Rules the user set
    // decide alone: ours would override theirs.
    if (!user_logging_rules()) QLoggingCategory::setFilterRules("qt.webenginecontext.info=false\ndefault.info=false");
}

}  // namespace tavrel
