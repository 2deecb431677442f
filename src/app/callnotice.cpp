// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/callnotice.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace vorela {

namespace {
// Shows one desktop notification at a time over the session bus and turns its buttons into the
// OnAnswer and OnDecline callbacks. Show sends the request and returns; id_ is filled in only when
// the reply arrives, and the signal handlers act only on that id. generation_ covers the time in
// between, so that a late reply can tell that its notice is no longer wanted.
constexpr const char* Service = "org.freedesktop.Notifications";
constexpr const char* Path = "/org/freedesktop/Notifications";
constexpr const char* Interface = "org.freedesktop.Notifications";
constexpr const char* AnswerKey = "answer";
constexpr const char* DeclineKey = "decline";
// A timeout of 0: the notice stays until it is answered or taken back.
constexpr int ExpireNever = 0;
} // namespace

CallNotice::CallNotice() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // True only when both subscriptions succeed; otherwise Show does nothing, as a notice whose
    // buttons go unheard would be of no use.
    connected_ = bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                             SLOT(ActionInvoked(uint, QString))) &&
                 bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                             SLOT(Closed(uint, uint)));
}

CallNotice::~CallNotice() {
    Withdraw();
}

void CallNotice::Show(const QString& summary, const QString& body) {
    if (!connected_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* daemon = bus.interface();
    if (!daemon || !daemon->isServiceRegistered(QString::fromLatin1(Service)).value()) return;

    QDBusMessage notify = QDBusMessage::createMethodCall(Service, Path, Interface, "Notify");
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(2)); // critical: stays
    hints.insert(QStringLiteral("category"), QStringLiteral("call.incoming"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.vorela.Vorela"));
    // The second argument names the notice to replace; 0, when none is shown, asks for a new one.
    notify << QStringLiteral("Vorela") << static_cast<uint>(id_) << QStringLiteral("vorela")
           << summary << body
           << QStringList{QString::fromLatin1(AnswerKey), QStringLiteral("Answer"),
                          QString::fromLatin1(DeclineKey), QStringLiteral("Decline")}
           << hints << ExpireNever;
    // For example, Show makes this 1 and Withdraw makes it 2; a reply that then brings id 7 finds
    // 1 against 2 and closes notice 7.
    const std::uint64_t generation = ++generation_;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* call) {
                QDBusPendingReply<uint> reply = *call;
                // The watcher is still emitting its signal here, so it may not be deleted at once.
                call->deleteLater();
                if (reply.isError()) return;
                id_ = reply.value();
                // Withdrawn meanwhile: take it back now that it has an id.
                if (generation != generation_) Withdraw();
            });
}

void CallNotice::Withdraw() {
    ++generation_;
    if (!id_) return;
    const uint id = id_;
    // Cleared before the request goes out, so the server's closing signal finds nothing left to
    // match.
    id_ = 0;
    QDBusMessage close =
        QDBusMessage::createMethodCall(Service, Path, Interface, "CloseNotification");
    close << id;
    QDBusConnection::sessionBus().asyncCall(close);
}

void CallNotice::ActionInvoked(uint id, const QString& key) {
    // The signal may concern another program's notification, so a foreign id is ignored.
    if (!id_ || id != id_) return;
    // Forgotten before the callbacks run: a Withdraw made from inside one then sends no close
    // request, and a second signal for the same notice is dropped.
    id_ = 0;
    ++generation_;
    if (key == QLatin1String(AnswerKey) && OnAnswer) OnAnswer();
    if (key == QLatin1String(DeclineKey) && OnDecline) OnDecline();
}

void CallNotice::Closed(uint id, uint) {
    // Closed by the person or the server: the window's box still waits.
    if (id_ && id == id_) id_ = 0;
}

} // namespace vorela
