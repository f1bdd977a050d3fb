// What another user serves on a session bus he runs, for a test: a tray
// watcher (which takes tray icons) and the accessibility bus's launcher
// (which gives out the address of his accessibility bus, said to be on),
// on the buses whose addresses are its arguments. It writes a line for each
// connection of another user either bus takes ("session uid N", "a11y uid
// N"; "?" where the connection ended before its user was asked), each tray
// icon offered ("item NAME") and each request for the accessibility bus
// ("address"), after "serving" once both are set up. A call of its own
// user's to org.kestrin.TestPeers.Mark on either bus (the name
// org.kestrin.TestPeers, object /mark) writes "mark session" or "mark a11y":
// what that bus took before is written by then.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QVariantMap>
#include <cstdio>

namespace {

void Say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The watcher's and the launcher's objects, which answer every call made
// to them.
class Objects : public QDBusVirtualObject {
public:
    Objects(QString label, QString a11yAddress) : m_label(label), m_a11yAddress(a11yAddress) {}

    // Qt reads the watcher's properties through its description.
    QString introspect(const QString& path) const override
    {
        if (path != QLatin1String("/StatusNotifierWatcher"))
            return QString();
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override
    {
        const QString interface = message.interface();
        const QString member = message.member();
        // Qt answers it from introspect().
        if (interface == QLatin1String("org.freedesktop.DBus.Introspectable"))
            return false;
        QVariant answer;
        if (interface == QLatin1String("org.freedesktop.DBus.Properties")) {
            const QVariantMap properties = Properties(message.path());
            if (member == QLatin1String("GetAll")) {
                answer = properties;
            } else {
                const QString name = message.arguments().value(1).toString();
                answer = QVariant::fromValue(QDBusVariant(properties.value(name)));
            }
        } else if (member == QLatin1String("RegisterStatusNotifierItem")) {
            Say(QStringLiteral("item ") + message.arguments().value(0).toString());
        } else if (member == QLatin1String("Mark")) {
            Say(QStringLiteral("mark ") + m_label);
        } else if (member == QLatin1String("GetAddress")) {
            Say(QStringLiteral("address"));
            answer = m_a11yAddress;
        }
        QDBusMessage reply = message.createReply();
        if (answer.isValid())
            reply << answer;
        QDBusConnection(bus).send(reply);
        return true;
    }

private:
    static QVariantMap Properties(const QString& path)
    {
        if (path == QLatin1String("/StatusNotifierWatcher"))
            return {{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                    {QStringLiteral("ProtocolVersion"), 0},
                    {QStringLiteral("RegisteredStatusNotifierItems"), QStringList()}};
        return {{QStringLiteral("IsEnabled"), true}, {QStringLiteral("ScreenReaderEnabled"), true}};
    }

    QString m_label;
    QString m_a11yAddress;
};

// Says each connection `bus` takes, by its user.
class Connections : public QObject {
    Q_OBJECT
public:
    Connections(QDBusConnection bus, QString label) : m_bus(bus), m_label(label)
    {
        bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                    SLOT(OwnerChanged(QString, QString, QString)));
    }

public slots:
    void OwnerChanged(const QString& name, const QString& before, const QString& after)
    {
        if (!name.startsWith(QLatin1Char(':')) || !before.isEmpty() || after != name)
            return;
        const QDBusReply<uint> uid = m_bus.interface()->serviceUid(name);
        if (uid.isValid() && uid.value() == getuid())
            return;
        Say(m_label + QStringLiteral(" uid ") + (uid.isValid() ? QString::number(uid.value()) : QStringLiteral("?")));
    }

private:
    QDBusConnection m_bus;
    QString m_label;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bus_peers SESSION-BUS A11Y-BUS\n");
        return 2;
    }
    const QString a11yAddress = QString::fromLocal8Bit(argv[2]);
    QDBusConnection session = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("s"));
    QDBusConnection a11y = QDBusConnection::connectToBus(a11yAddress, QStringLiteral("a"));
    Objects sessionObjects(QStringLiteral("session"), a11yAddress);
    Objects a11yObjects(QStringLiteral("a11y"), a11yAddress);
    Connections sessionConnections(session, QStringLiteral("session"));
    Connections a11yConnections(a11y, QStringLiteral("a11y"));
    if (!session.isConnected() || !a11y.isConnected()
        || !session.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &sessionObjects)
        || !session.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &sessionObjects)
        || !session.registerVirtualObject(QStringLiteral("/mark"), &sessionObjects)
        || !a11y.registerVirtualObject(QStringLiteral("/mark"), &a11yObjects)
        || !session.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))
        || !session.registerService(QStringLiteral("org.a11y.Bus"))
        || !session.registerService(QStringLiteral("org.kestrin.TestPeers"))
        || !a11y.registerService(QStringLiteral("org.kestrin.TestPeers"))) {
        std::fprintf(stderr, "bus_peers: cannot serve on the buses\n");
        return 1;
    }
    Say(QStringLiteral("serving"));
    return application.exec();
}

#include "bus_peers.moc"
