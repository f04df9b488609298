#ifndef SSLHELPER_H
#define SSLHELPER_H

#include <QByteArray>
#include <QObject>
#include <QString>

// Makes the device's own half of its identity for enrolment: an RSA private
// key encrypted under a pass phrase, and a certificate signing request for
// it. Keeps no state between calls, so any thread may use it. The pass
// phrase and the key are never logged.
class SslHelper : public QObject
{
    Q_OBJECT

public:
    explicit SslHelper(QObject *parent = nullptr);

    // A new key as encrypted PEM in `out`; 0 on success, otherwise non-zero
    // and `out` as it was.
    int genPrivateKeyToBytes(int bits, const char *passphrase, QByteArray &out) const;

    // A new key written to `path`, owner-only, replacing the old one in one
    // step: after a failure the file is as it was.
    bool genPrivateKeyToFile(int bits, const QString &path, const char *passphrase) const;

    // The PEM request for `user` (as the only subject entry, CN), signed
    // with the key in `keyPath`; empty with `ok` false when none was made.
    QByteArray genCSRToBytes(bool &ok, const QString &keyPath, const char *passphrase, const QString &user) const;

    // For a key sealed with a cipher OpenSSL 3 keeps in its legacy provider
    // (DES-CBC, as older devices wrote theirs): the key unencrypted as PEM
    // in `plain`, for Qt, and the same key sealed anew under AES-256-CBC with
    // the same pass phrase in `resealed`. False when `pem` holds no RSA key
    // the pass phrase opens that way.
    bool openLegacyKey(const QByteArray &pem, const char *passphrase, QByteArray &plain, QByteArray &resealed) const;
};

#endif // SSLHELPER_H
