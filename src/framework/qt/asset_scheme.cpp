#include "framework/qt/asset_scheme.h"

#include <QBuffer>
#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "framework/asset_protocol.h"

namespace tavrel {

void register_asset_scheme(const std::string& scheme) {
    QWebEngineUrlScheme entry(QByteArray::fromStdString(scheme));
    entry.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A secure origin of its own; module scripts need it to take part in CORS.
    entry.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(entry);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QByteArray method = job->requestMethod();
    if (method != "GET" && method != "HEAD") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const std::string path = job->requestUrl().path(QUrl::FullyDecoded).toStdString();
    AssetAnswer answer = answer_asset_request(table_, path.empty() ? "/" : path);
    if (!answer.found) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // This engine takes no response headers from a scheme of the application's
    // own, so an HTML page carries its policy in the document.
    if (!answer.content_security_policy.empty())
        answer.body = with_policy_element(answer.body, answer.content_security_policy);
    auto* buffer = new QBuffer(job);
    buffer->setData(reinterpret_cast<const char*>(answer.body.data()), qsizetype(answer.body.size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(answer.content_type), buffer);
}

}  // namespace tavrel
