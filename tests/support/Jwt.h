#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace zv::test {

// An unsigned token "header.payload.signature" whose payload is `payload`, base64url without
// padding as issuers write it.
inline QString makeJwt(const QJsonObject& payload) {
  const auto b64 = [](const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  };
  return QString::fromLatin1(b64(R"({"alg":"HS256","typ":"JWT"})") + '.' +
                             b64(QJsonDocument(payload).toJson(QJsonDocument::Compact)) + ".c2ln");
}

}  // namespace zv::test
