#pragma once
// The asset protocol on Qt WebEngine: the application's own URL scheme,
// answered from the embedded asset table.

#include <QWebEngineUrlSchemeHandler>

#include <string>

#include "context/asset_table.h"

namespace tavrel {

// Makes the scheme known to the web engine; before the Qt application exists.
void register_asset_scheme(const std::string& scheme);

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    AssetSchemeHandler(EmbeddedAssetTable table, QObject* parent) : QWebEngineUrlSchemeHandler(parent), table_(table) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    EmbeddedAssetTable table_;
};

}  // namespace tavrel
