// Opening links with the system's programs. The application registers it;
// nothing in the program calls it.
#include <QDesktopServices>
#include <QUrl>

#include "framework/plugins.h"
#include "framework/qt/qt_plugins.h"

namespace tavrel {
namespace {

class ShellPlugin final : public Plugin {
public:
    std::string name() const override { return "shell"; }
    Result<void> initialize(PluginHost&) override { return {}; }

    // Web and mail links only: anything else could start a local program.
    Result<void> open(const std::string& address) {
        const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
        const QString scheme = url.scheme();
        if (!url.isValid() || (scheme != "https" && scheme != "http" && scheme != "mailto"))
            return make_error("only http, https and mailto links are opened");
        if (!QDesktopServices::openUrl(url)) return make_error("no program opens " + address);
        return {};
    }
};

}  // namespace

std::unique_ptr<Plugin> make_qt_shell_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace tavrel
