// The web console's client for shell tests of the real service: opens the
// console's WebSocket, asks for the published objects, connects to signals of
// "backend", runs the given invocations and then listens, one line on stdout
// for each event as it comes:
//
//   open | refused TEXT | closed CODE
//   property OBJECT.NAME JSON     every property after init, then each update
//   signal OBJECT.NAME JSONARGS   every emission
//   result NAME JSON              each --invoke, in order
//   messages COUNT                last: text messages received in all
//
// Exit status 0 when it opened and stayed open, 1 when refused or closed
// before the end, 2 on bad usage. The steps run in this order: init, signals,
// --invoke, --set-settings, --stall, then listening until --seconds or --until.
#include "webchannelclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

namespace {

const QString kBackend = QStringLiteral("backend");
const QString kDefaultSignals = QStringLiteral("stateChanged,shareAdded,shareRemoved,storageIdChanged,log");
constexpr int kHandshakeMs = 60000;
constexpr int kReplyMs = 60000;
constexpr int kCloseMs = 3000;

enum ExitStatus { Opened = 0, RefusedOrClosed = 1, BadUsage = 2 };

struct Options
{
    QUrl url;
    QByteArray cookie;
    QString origin;
    bool insecure = false;
    QStringList signalNames;
    int seconds = 5;
    QRegularExpression until;
    QList<QPair<QString, QJsonArray>> invocations;
    QJsonObject settings;
    bool setSettings = false;
    int stallSeconds = 0;
};

QString compact(const QJsonValue &value)
{
    // QJsonDocument takes only arrays and objects: wrap and cut the brackets off.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

bool parseSeconds(const QString &text, int *seconds)
{
    bool ok = false;
    *seconds = text.toInt(&ok);
    return ok && *seconds >= 0;
}

bool parseInvocation(const QString &text, QPair<QString, QJsonArray> *invocation)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    const QJsonDocument args = QJsonDocument::fromJson(text.mid(colon + 1).toUtf8());
    if (!args.isArray())
        return false;
    *invocation = {text.left(colon), args.array()};
    return true;
}

bool parseOptions(const QStringList &arguments, Options *options)
{
    QCommandLineParser parser;
    const QCommandLineOption url(QStringLiteral("url"), QStringLiteral("ws:// or wss:// URL"), QStringLiteral("U"));
    const QCommandLineOption cookie(QStringLiteral("cookie"), QStringLiteral("Cookie header"), QStringLiteral("C"));
    const QCommandLineOption origin(QStringLiteral("origin"), QStringLiteral("Origin header"), QStringLiteral("O"));
    const QCommandLineOption insecure(QStringLiteral("insecure"), QStringLiteral("ignore TLS errors"));
    const QCommandLineOption signalList(QStringLiteral("signals"), QStringLiteral("signals of backend"),
                                        QStringLiteral("a,b"), kDefaultSignals);
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("how long to listen"),
                                     QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption until(QStringLiteral("until"), QStringLiteral("stop once a line matches"),
                                   QStringLiteral("REGEX"));
    const QCommandLineOption invoke(QStringLiteral("invoke"), QStringLiteral("invoke a method of backend"),
                                    QStringLiteral("name:JSONARRAY"));
    const QCommandLineOption settings(QStringLiteral("set-settings"), QStringLiteral("set backend's settings"),
                                      QStringLiteral("JSONOBJECT"));
    const QCommandLineOption stall(QStringLiteral("stall"), QStringLiteral("read nothing for N seconds"),
                                   QStringLiteral("N"));
    parser.addOptions({url, cookie, origin, insecure, signalList, seconds, until, invoke, settings, stall});
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return false;
    }

    options->url = QUrl(parser.value(url), QUrl::StrictMode);
    if (!options->url.isValid() || !QStringList{QStringLiteral("ws"), QStringLiteral("wss")}.contains(options->url.scheme()))
        return false;
    options->cookie = parser.value(cookie).toUtf8();
    options->origin = parser.value(origin);
    options->insecure = parser.isSet(insecure);
    options->signalNames = parser.value(signalList).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (!parseSeconds(parser.value(seconds), &options->seconds))
        return false;
    if (parser.isSet(stall) && !parseSeconds(parser.value(stall), &options->stallSeconds))
        return false;
    if (parser.isSet(until)) {
        options->until.setPattern(parser.value(until));
        if (!options->until.isValid())
            return false;
    }
    for (const QString &text : parser.values(invoke)) {
        QPair<QString, QJsonArray> invocation;
        if (!parseInvocation(text, &invocation))
            return false;
        options->invocations.append(invocation);
    }
    if (parser.isSet(settings)) {
        const QJsonDocument document = QJsonDocument::fromJson(parser.value(settings).toUtf8());
        if (!document.isObject())
            return false;
        options->settings = document.object();
        options->setSettings = true;
    }
    return true;
}

// Writes each line at once, so that a shell test waiting on it sees it while
// the client still runs, and tells whether --until has matched.
class Printer
{
public:
    explicit Printer(const QRegularExpression &until) : m_until(until) {}

    void line(const QString &text)
    {
        const QByteArray bytes = text.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
        if (!m_until.pattern().isEmpty() && m_until.match(text).hasMatch())
            m_matched = true;
    }
    bool matched() const { return m_matched; }

private:
    QRegularExpression m_until;
    bool m_matched = false;
};

// The settings are a property of backend where it has one, else its setter.
bool setSettings(WebChannelClient *client, const QJsonObject &settings, Printer *out)
{
    if (client->hasProperty(kBackend, QStringLiteral("settings")))
        return client->setProperty(kBackend, QStringLiteral("settings"), settings);
    bool ok = false;
    const QJsonValue result = client->invoke(kBackend, QStringLiteral("setSettings"), QJsonArray{settings}, &ok, kReplyMs);
    if (ok)
        out->line(QStringLiteral("result setSettings ") + compact(result));
    return ok;
}

void invokeAll(WebChannelClient *client, const Options &options, Printer *out)
{
    for (const auto &invocation : options.invocations) {
        bool ok = false;
        const QJsonValue result = client->invoke(kBackend, invocation.first, invocation.second, &ok, kReplyMs);
        if (ok)
            out->line(QStringLiteral("result %1 %2").arg(invocation.first, compact(result)));
        else
            std::fprintf(stderr, "consoleclient: no result for %s\n", qPrintable(invocation.first));
    }
}

void connectSignals(WebChannelClient *client, const QStringList &names)
{
    for (const QString &name : names) {
        if (!client->connectToSignal(kBackend, name))
            std::fprintf(stderr, "consoleclient: backend has no signal %s\n", qPrintable(name));
    }
}

void printProperties(const WebChannelClient &client, Printer *out)
{
    for (const QString &object : client.objects()) {
        for (const QString &name : client.properties(object))
            out->line(QStringLiteral("property %1.%2 %3").arg(object, name, compact(client.property(object, name))));
    }
}

// Everything after the opening handshake; false when init had no answer.
bool talk(WebChannelClient *client, const Options &options, Printer *out)
{
    client->setEmissionObserver([out](const QString &object, const QString &signal, const QJsonArray &args) {
        out->line(QStringLiteral("signal %1.%2 %3").arg(object, signal, compact(args)));
    });
    if (!client->init(kReplyMs)) {
        std::fprintf(stderr, "consoleclient: no answer to init\n");
        return false;
    }
    printProperties(*client, out);
    client->setPropertyObserver([out](const QString &object, const QString &name, const QJsonValue &value) {
        out->line(QStringLiteral("property %1.%2 %3").arg(object, name, compact(value)));
    });
    connectSignals(client, options.signalNames);
    invokeAll(client, options, out);
    if (options.setSettings && !setSettings(client, options.settings, out))
        std::fprintf(stderr, "consoleclient: backend takes no settings\n");
    // Blocks the thread so that nothing is read and the server's sends back up.
    if (options.stallSeconds > 0)
        QThread::sleep(static_cast<unsigned long>(options.stallSeconds));
    // Time running out is the usual end of listening, not a failure.
    client->waitFor([client, out] { return out->matched() || !client->isOpen(); }, options.seconds * 1000);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parseOptions(app.arguments(), &options)) {
        std::fprintf(stderr,
                     "usage: consoleclient --url U [--cookie C] [--origin O] [--insecure] [--signals a,b]"
                     " [--seconds N] [--until REGEX] [--invoke name:JSONARRAY]... [--set-settings JSONOBJECT]"
                     " [--stall N]\n");
        return BadUsage;
    }

    WebChannelClient client;
    client.setIgnoreSslErrors(options.insecure);
    Printer out(options.until);
    if (!client.open(options.url, options.cookie, options.origin, kHandshakeMs)) {
        out.line(QStringLiteral("refused ") + client.lastError().simplified());
        out.line(QStringLiteral("messages %1").arg(client.messageCount()));
        return RefusedOrClosed;
    }
    out.line(QStringLiteral("open"));
    const bool talked = talk(&client, options, &out);
    if (client.isOpen()) {
        client.close();
        if (!client.waitClosed(kCloseMs))
            std::fprintf(stderr, "consoleclient: no answer to the close frame\n");
        out.line(QStringLiteral("messages %1").arg(client.messageCount()));
        return talked ? Opened : RefusedOrClosed;
    }
    out.line(QStringLiteral("closed %1").arg(client.closeCode()));
    out.line(QStringLiteral("messages %1").arg(client.messageCount()));
    return RefusedOrClosed;
}
