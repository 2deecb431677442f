// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop's notice of a call that waits for the person: a notification over the session
// bus (org.freedesktop.Notifications) with the actions "Answer" and "Decline", where a
// notification server runs. Without a session bus or a server nothing is shown and nothing
// fails: the window's own box still asks. The bus is asked without waiting, so a slow server
// delays nothing.
#pragma once

#include <cstdint>
#include <functional>

#include <QObject>
#include <QString>

namespace vorela {

class CallNotice : public QObject {
    Q_OBJECT

public:
    CallNotice();
    ~CallNotice() override;

    // Shows (or replaces) the notice; a no-op where no notification server runs.
    void Show(const QString& summary, const QString& body);
    // Takes the notice back, if one is shown.
    void Withdraw();
    // The id of the notice shown now, 0 for none.
    std::uint32_t Id() const { return id_; }

    std::function<void()> OnAnswer;
    std::function<void()> OnDecline;

private Q_SLOTS:
    void ActionInvoked(uint id, const QString& key);
    void Closed(uint id, uint reason);

private:
    bool connected_ = false;
    std::uint32_t id_ = 0;
    std::uint64_t generation_ = 0; // a notice withdrawn before the server named its id
};

} // namespace vorela
